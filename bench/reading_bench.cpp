// The reading routes at their sizes against a real Dovecot on loopback,
// each set against a bare blocking OpenSSL client that sends the same IMAP
// commands and only keeps the bytes it receives:
//   1. "body" of a 25 MiB message (a text part and a big attachment),
//      "raw" of a message of exactly 26,214,400 bytes, "attachment" of a
//      base64 part that fills a message of that size, and "body" and
//      "attachment" of a 200 MiB message: time from the caller and peak RSS
//      over the idle process, as a multiple of the message;
//   2. MIME decoding throughput of our decoders (quoted-printable, lenient
//      base64, the in-place base64 of attachment) against OpenSSL's base64
//      and GMime's decoders on the same bytes.
// The engine runs in this process on the shared runtime. See bench/README.md.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmime/gmime.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/base64.h"
#include "base/json_text.h"
#include "bench_support.h"
#include "mail/api/engine.h"
#include "mail/api/mail_call.h"
#include "mail/mime/attachments.h"
#include "mail/mime/charset.h"
#include "mail/mime/message.h"
#include "mail/mime/transfer_encoding.h"
#include "mail/routes/reading.h"
#include "runtime/runtime_asio.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using Json = nlohmann::json;
namespace mail = qdx::mail;
using namespace qdx::bench;

// ---- memory ----

// kB from /proc/self/status.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// Freed memory back to the system, the peak reset to now: what the next
// step adds on top is its own.
long idle_baseline_kb() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS");
}

long peak_over_kb(long baseline) { return status_kb("VmHWM") - baseline; }

// ---- messages ----

std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

std::string base64_lines(std::string_view bytes) {
  std::string b64 = qdx::base64_encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(b64, i, 76);
  }
  return out;
}

// A multipart message with a short text and one base64 attachment, padded
// so that the whole message has exactly `total` bytes.
std::string message_with_attachment(std::size_t total, unsigned seed) {
  const std::string head =
      "From: Bench <bench@example.test>\r\nSubject: Gross\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Anbei die Datei.\r\n--m\r\nContent-Type: application/octet-stream; name=\"gross.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string tail = "\r\n--m--\r\n";
  // 57 bytes make one line of 76 characters and CR LF; a header line of
  // padding in front makes the size exact (it needs at least 9 bytes).
  std::size_t bytes = (total - head.size() - tail.size()) / 78 * 57;
  for (;; bytes -= 57) {
    std::string body = base64_lines(pattern(bytes, seed));
    std::size_t size = head.size() + body.size() + tail.size();
    if (size > total) continue;
    std::size_t pad = total - size;
    if (pad != 0 && pad < 9) continue;
    std::string msg = pad ? "X-Pad: " + std::string(pad - 9, 'p') + "\r\n" : std::string();
    msg += head + body + tail;
    if (msg.size() != total) die("message size");
    return msg;
  }
}

// ---- the engine ----

std::shared_ptr<mail::Engine> g_engine;

using Answer = qdx::Result<Json, mail::MailError>;

// co_spawn's future needs a default-constructible value.
struct Outcome {
  std::optional<Json> value;
  std::string error;
};

asio::awaitable<Outcome> one_route(std::string route, Json body, mail::Account account) {
  auto r = co_await mail::run_mail_route(g_engine, std::move(route), std::move(body), std::move(account));
  if (!r) co_return Outcome{std::nullopt, r.error().message};
  co_return Outcome{std::move(*r), {}};
}

Outcome route(const mail::Account& account, const std::string& name, Json body) {
  auto where = g_engine->sessions.executor_for(account);
  return asio::co_spawn(where, one_route(name, std::move(body), account), asio::use_future).get();
}

// ---- part 1 ----

// --huge-mib: the tests' smoke run takes one just past the limit.
std::size_t g_huge_mib = 200;

struct Case {
  std::string label;
  std::string route;
  Json body;
  std::vector<std::string> bare_commands;
  std::size_t message_bytes;
};

struct Figures {
  std::vector<double> ms, kb;
};

void bench_routes(SSL_CTX* ctx, const std::string& host, std::uint16_t port, const mail::Account& account,
                  int runs) {
  std::vector<Case> cases = {
      {"body of a 25 MiB message", "body", {{"path", "INBOX"}, {"uid", 1}}, {"UID FETCH 1 (UID BODY.PEEK[])"}, 0},
      {"raw at 26,214,400 bytes", "raw", {{"path", "INBOX"}, {"uid", 2}},
       {"UID FETCH 2 (UID RFC822.SIZE)", "UID FETCH 2 (UID BODY.PEEK[])"}, 0},
      {"attachment filling 26,214,400 bytes", "attachment", {{"path", "INBOX"}, {"uid", 3}, {"part", "2"}},
       {"UID FETCH 3 (UID BODYSTRUCTURE BODY.PEEK[2])"}, 0},
  };
  cases[0].message_bytes = cases[1].message_bytes = cases[2].message_bytes = mail::kMaxRawMessageBytes;
  // Past any literal the decoder holds itself: the body section goes to the
  // client's sink.
  const std::size_t huge = g_huge_mib << 20;
  const std::string mib = std::to_string(g_huge_mib);
  cases.push_back({"body of a " + mib + " MiB message", "body", {{"path", "INBOX"}, {"uid", 4}},
                   {"UID FETCH 4 (UID BODY.PEEK[])"}, huge});
  cases.push_back({"attachment of a " + mib + " MiB message", "attachment", {{"path", "INBOX"}, {"uid", 4}, {"part", "2"}},
                   {"UID FETCH 4 (UID BODYSTRUCTURE BODY.PEEK[2])"}, huge});

  BareImap bare(ctx, host, port);
  if (!bare.command("LOGIN " + imap_quote(account.user) + " " + imap_quote(account.pass)) ||
      !bare.command("SELECT \"INBOX\""))
    die("bare client: LOGIN or SELECT refused");

  std::printf("\n== 1. Reading routes at their sizes (%d runs each, bare and route in turn)\n", runs);
  std::printf("  %-40s %10s %10s %7s %12s %12s %8s\n", "", "bare ms", "route ms", "ratio", "bare peak", "route peak",
              "x msg");
  for (const Case& c : cases) {
    // Pool a session with INBOX selected, and let every buffer grow once.
    Outcome warm = route(account, c.route, c.body);
    if (!warm.value) die(c.route + ": " + warm.error);
    warm = {};
    Figures b, r, dumped;
    for (int i = 0; i < runs; ++i) {
      long base = idle_baseline_kb();
      auto t0 = Clock::now();
      {
        std::vector<std::string> literals;
        for (const auto& cmd : c.bare_commands)
          if (!bare.command(cmd, &literals)) die("bare client: " + cmd + " failed");
      }
      auto t1 = Clock::now();
      b.ms.push_back(ms_between(t0, t1));
      b.kb.push_back(static_cast<double>(peak_over_kb(base)));

      base = idle_baseline_kb();
      t0 = Clock::now();
      Outcome o = route(account, c.route, c.body);
      t1 = Clock::now();
      if (!o.value) die(c.route + ": " + o.error);
      r.ms.push_back(ms_between(t0, t1));
      r.kb.push_back(static_cast<double>(peak_over_kb(base)));
      // The answer as the dispatcher writes it for the web view.
      auto t2 = Clock::now();
      std::string text = qdx::write_json_text(std::move(*o.value));
      auto t3 = Clock::now();
      dumped.ms.push_back(ms_between(t0, t1) + ms_between(t2, t3));
      dumped.kb.push_back(static_cast<double>(peak_over_kb(base)));
    }
    double msg_kb = static_cast<double>(c.message_bytes) / 1024.0;
    std::printf("  %-40s %10.1f %10.1f %7.2f %10.1fMB %10.1fMB %8.2f\n", c.label.c_str(), median(b.ms), median(r.ms),
                median(r.ms) / median(b.ms), median(b.kb) / 1024, median(r.kb) / 1024, median(r.kb) / msg_kb);
    std::printf("  %-40s %10s %10.1f %7.2f %10s %10.1fMB %8.2f\n", "  ... and the answer written as JSON text", "",
                median(dumped.ms), median(dumped.ms) / median(b.ms), "", median(dumped.kb) / 1024,
                median(dumped.kb) / msg_kb);
  }
  std::printf("  peak: the highest RSS during the step less the idle process's RSS before it; x msg: route peak\n"
              "  over the message's bytes (26,214,400, or 209,715,200 for the 200 MiB message).\n");
}

// ---- part 2 ----

// One decoder over the same input, best of `rounds`, in MB/s of input.
double throughput(const std::function<std::size_t()>& run, std::size_t input_bytes, int rounds) {
  double best = 1e300;
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    sink += run();
    auto t1 = Clock::now();
    best = std::min(best, ms_between(t0, t1));
  }
  if (sink == 0) die("a decoder produced nothing");
  return static_cast<double>(input_bytes) / 1e6 / (best / 1e3);
}

std::string quoted_printable(std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    bool plain = (c >= 33 && c <= 126 && c != '=') || c == ' ';
    std::size_t need = plain ? 1 : 3;
    if (col + need > 75) {
      out += "=\r\n";
      col = 0;
    }
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    col += need;
  }
  return out;
}

std::size_t gmime_decode(std::string_view in, GMimeContentEncoding encoding) {
  std::string out(in.size(), '\0');
  int state = 0;
  guint32 save = 0;
  std::size_t n = 0;
  if (encoding == GMIME_CONTENT_ENCODING_BASE64)
    n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                           reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  else
    n = g_mime_encoding_quoted_decode_step(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                           reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  return n;
}

std::size_t openssl_decode(std::string_view in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(ctx);
  int n = 0, m = 0;
  if (EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) < 0)
    die("OpenSSL could not decode");
  EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_ENCODE_CTX_free(ctx);
  return static_cast<std::size_t>(n + m);
}

std::size_t openssl_encode(std::string_view in) {
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  return static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                  reinterpret_cast<const unsigned char*>(in.data()),
                                                  static_cast<int>(in.size())));
}

// The three base64 decoders on the same lines, interleaved round by round
// with the order turning, so that a busy machine slows them alike: best
// and median MB/s, the spread (slowest to fastest round), and the ratios
// of ours to each within every round (median and spread).
void bench_base64(const std::string& b64, int rounds) {
  struct Decoder {
    const char* name;
    const char* who;
    std::function<std::size_t()> run;
    std::vector<double> mbs;
  };
  Decoder d[] = {
      {"decode_base64_lenient", "ours", [&] { return qdx::mail::mime::decode_base64_lenient(b64).size(); }, {}},
      {"OpenSSL EVP_DecodeUpdate", "OpenSSL", [&] { return openssl_decode(b64); }, {}},
      {"GMime g_mime_encoding_base64_decode_step", "GMime", [&] { return gmime_decode(b64, GMIME_CONTENT_ENCODING_BASE64); }, {}},
  };
  std::size_t sink = 0;
  for (Decoder& x : d) sink += x.run();  // a first round, not counted
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < 3; ++k) {
      Decoder& x = d[(r + k) % 3];
      auto t0 = Clock::now();
      sink += x.run();
      x.mbs.push_back(static_cast<double>(b64.size()) / 1e3 / ms_since(t0));
    }
  if (sink == 0) die("a decoder produced nothing");
  std::printf("  base64, %.1f MB in lines of 76, %d rounds interleaved (MB/s: best, median, slowest-fastest):\n",
              static_cast<double>(b64.size()) / 1e6, rounds);
  for (Decoder& x : d)
    std::printf("    %-44s %6.0f %6.0f   %4.0f-%4.0f\n", x.name, quantile(x.mbs, 1), median(x.mbs), quantile(x.mbs, 0),
                quantile(x.mbs, 1));
  for (int k = 1; k < 3; ++k) {
    std::vector<double> ratio;
    for (int r = 0; r < rounds; ++r) ratio.push_back(d[0].mbs[r] / d[k].mbs[r]);
    std::printf("    ours / %-7s best %.2f, median of the rounds' ratios %.2f (%.2f-%.2f)\n", d[k].who,
                quantile(d[0].mbs, 1) / quantile(d[k].mbs, 1), median(ratio), quantile(ratio, 0), quantile(ratio, 1));
  }
}

void bench_decoders(int rounds) {
  g_mime_init();
  const std::size_t n = 32u << 20;
  std::string bytes = pattern(n, 9);
  std::string b64 = base64_lines(bytes);
  // Mostly text, as mail is: one byte in eight outside printable ASCII.
  std::string text = pattern(n, 10);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i % 8) text[i] = static_cast<char>('a' + static_cast<unsigned char>(text[i]) % 26);
  std::string qp = quoted_printable(text);
  if (qdx::mail::mime::decode_base64_lenient(b64) != bytes) die("base64 round trip");
  if (qdx::mail::mime::decode_quoted_printable(qp) != text) die("quoted-printable round trip");

  std::printf("\n== 2. MIME decoding throughput, MB/s of encoded input (best of %d)\n", rounds);
  bench_base64(b64, rounds);
  double inplace = throughput(
      [&] {
        bool undecodable = false;
        return qdx::mail::mime::part_content_base64(b64, "base64", undecodable).size();
      },
      b64.size(), rounds);
  double ossl_both = throughput([&] { return openssl_decode(b64) + openssl_encode(bytes); }, b64.size(), rounds);
  std::printf("    %-52s %9.0f   vs OpenSSL decode+encode %.0f: %.2f\n",
              "part_content_base64 (attachment's answer, in place)", inplace, ossl_both, inplace / ossl_both);
  std::printf("  quoted-printable, %.1f MB:\n", static_cast<double>(qp.size()) / 1e6);
  double qours = throughput([&] { return qdx::mail::mime::decode_quoted_printable(qp).size(); }, qp.size(), rounds);
  double qgm = throughput([&] { return gmime_decode(qp, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE); }, qp.size(), rounds);
  std::printf("    %-52s %9.0f\n    %-52s %9.0f   ours/GMime %.2f\n", "decode_quoted_printable", qours,
              "GMime g_mime_encoding_quoted_decode_step", qgm, qours / qgm);

  // Charsets: ours (WHATWG tables) against GMime's iconv wrapper, text to
  // UTF-8. Mostly ASCII, as mail text is.
  struct CharsetCase {
    const char* label;  // ours
    const char* theirs;  // GMime's name for the same table
    std::string bytes;
  };
  std::string latin = text;  // one byte in eight in 0x80..0xFF
  for (std::size_t i = 0; i < latin.size(); i += 8) latin[i] = static_cast<char>(0xA0 | (latin[i] & 0x1F));
  std::string utf8;
  utf8.reserve(n + n / 4);
  for (std::size_t i = 0; utf8.size() < n; ++i) utf8 += (i % 8) ? std::string(1, text[i % text.size()]) : "\xc3\xa4";
  std::string sjis;
  sjis.reserve(n);
  for (std::size_t i = 0; sjis.size() < n; ++i) {
    if (i % 4) {
      sjis += static_cast<char>('a' + i % 26);
    } else {
      sjis += static_cast<char>(0x89 + i % 0x0F);  // kanji rows, all assigned
      sjis += static_cast<char>(0x40 + i % 0x3F);
    }
  }
  const CharsetCase charsets[] = {
      {"iso-8859-1 (windows-1252)", "windows-1252", latin},
      {"utf-8 (checked, replaced)", "UTF-8", utf8},
      {"shift_jis", "Shift_JIS", sjis},
  };
  std::printf("  charset to UTF-8, %.1f MB each:\n", static_cast<double>(n) / 1e6);
  for (const CharsetCase& c : charsets) {
    std::string label(c.label, std::strcspn(c.label, " "));
    std::string once = qdx::mail::mime::decode_charset(c.bytes, label);
    iconv_t cd = g_mime_iconv_open("UTF-8", c.theirs);
    if (cd == reinterpret_cast<iconv_t>(-1)) die(std::string("GMime has no ") + c.theirs);
    char* theirs_once = g_mime_iconv_strndup(cd, c.bytes.data(), c.bytes.size());
    if (!theirs_once) die(std::string("GMime could not convert ") + c.theirs);
    bool same = once == theirs_once;
    g_free(theirs_once);
    double ours_cs = throughput([&] { return qdx::mail::mime::decode_charset(c.bytes, label).size(); }, c.bytes.size(),
                                rounds);
    double gm_cs = throughput(
        [&] {
          char* out = g_mime_iconv_strndup(cd, c.bytes.data(), c.bytes.size());
          std::size_t len = out ? std::strlen(out) : 0;
          g_free(out);
          return len;
        },
        c.bytes.size(), rounds);
    g_mime_iconv_close(cd);
    std::printf("    %-30s ours %7.0f   GMime g_mime_iconv_strndup %7.0f   ours/GMime %.2f%s\n", c.label, ours_cs,
                gm_cs, ours_cs / gm_cs, same ? "" : "   (outputs differ)");
  }
}

// The work of the routes on bytes already received, to tell it from the
// transfer: the same messages as part 1, in memory.
void bench_own_work(int rounds) {
  std::string msg = message_with_attachment(mail::kMaxRawMessageBytes, 1);
  std::size_t start = msg.find("base64\r\n\r\n") + 10;
  std::size_t end = msg.rfind("\r\n--m--");
  std::string section = msg.substr(start, end - start);
  auto best = [&](const std::function<void()>& f) {
    double b = 1e300;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      f();
      b = std::min(b, ms_between(t0, Clock::now()));
    }
    return b;
  };
  std::printf("\n== 3. The routes' own work on a message of 26,214,400 bytes in memory (best of %d)\n", rounds);
  double parse = best([&] {
    auto b = qdx::mail::mime::parse_message(msg);
    if (b.content.empty()) die("no text");
  });
  long base = idle_baseline_kb();
  auto body = qdx::mail::mime::parse_message(msg);
  long parse_kb = peak_over_kb(base);
  std::printf("  %-52s %8.1f ms, peak %.1f MB over the message\n", "parse_message (body)", parse,
              static_cast<double>(parse_kb) / 1024);
  double fast = best([&] { (void)qdx::mail::mime::encode_base64_content(msg); });
  double enc = best([&] { (void)qdx::base64_encode(msg); });
  double ossl = best([&] { (void)openssl_encode(msg); });
  std::printf("  %-52s %8.1f ms\n  %-52s %8.1f ms\n  %-52s %8.1f ms\n",
              "encode_base64_content of the message (raw)", fast, "base64_encode (libsodium) of the same", enc,
              "OpenSSL EVP_EncodeBlock of the same", ossl);
  double part = best([&] {
    bool undecodable = false;
    (void)qdx::mail::mime::part_content_base64(section, "base64", undecodable);
  });
  double copy = best([&] { std::string c = section; });
  std::printf("  %-52s %8.1f ms (a plain copy of the section: %.1f ms)\n",
              "part_content_base64 of the attachment (attachment)", part, copy);
}

struct Options {
  std::string host, user, pass, seed_cmd;
  std::uint16_t port = 0;
  int runs = 5;
  int rounds = 5;
  bool decoders_only = false;
  bool base64_only = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + a);
      return argv[++i];
    };
    if (a == "--host") o.host = next();
    else if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--user") o.user = next();
    else if (a == "--pass") o.pass = next();
    else if (a == "--seed") o.seed_cmd = next();
    else if (a == "--runs") o.runs = std::stoi(next());
    else if (a == "--rounds") o.rounds = std::stoi(next());
    else if (a == "--decoders-only") o.decoders_only = true;
    else if (a == "--huge-mib") g_huge_mib = std::max<std::size_t>(26, std::stoul(next()));
    else if (a == "--base64-only") o.base64_only = true;
    else die("unknown option " + a);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  g_name = "reading_bench";
  Options o = parse(argc, argv);
  // Large blocks straight from and back to the system, so that the RSS
  // figures show what each step holds, not what malloc kept from before.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (o.base64_only) {
    g_mime_init();
    std::string bytes = pattern(32u << 20, 9), b64 = base64_lines(bytes);
    if (qdx::mail::mime::decode_base64_lenient(b64) != bytes) die("base64 round trip");
    bench_base64(b64, o.rounds);
    return 0;
  }
  bench_decoders(o.rounds);
  bench_own_work(o.rounds);
  if (o.decoders_only) return 0;
  if (o.host.empty() || !o.port || o.user.empty() || o.seed_cmd.empty()) die("needs --host --port --user --pass --seed");

  // The four messages, seeded as UIDs 1 to 4 of INBOX.
  {
    Json seeding{{"folders",
               {{{"path", "INBOX"},
                 {"messages",
                  {{{"raw_base64", qdx::base64_encode(message_with_attachment(mail::kMaxRawMessageBytes, 1))}},
                   {{"size", mail::kMaxRawMessageBytes}},
                   {{"raw_base64", qdx::base64_encode(message_with_attachment(mail::kMaxRawMessageBytes, 2))}},
                   {{"raw_base64", qdx::base64_encode(message_with_attachment(g_huge_mib << 20, 3))}}}}}}}};
    char path[] = "/tmp/reading-bench-seed-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) die("no temporary file");
    std::string text = seeding.dump();
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("cannot write the seeding list");
    close(fd);
    int rc = std::system((o.seed_cmd + " " + path + " >/dev/null").c_str());
    unlink(path);
    if (rc != 0) die("seeding failed");
  }

  g_engine = std::make_shared<mail::Engine>();
  mail::Account account;
  account.user = o.user;
  account.pass = o.pass;
  account.imap = {o.host, o.port, true};
  account.smtp = {o.host, 465, true};

  SslCtx ctx = bare_context();
  bench_routes(ctx.get(), o.host, o.port, account, o.runs);
  std::fflush(stdout);
  // The runtime's threads are not joined: leave without static destructors.
  std::_Exit(0);
}
