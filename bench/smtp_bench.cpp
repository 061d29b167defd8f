// Sending one large mail with attachments over SMTP (implicit TLS, AUTH
// PLAIN) to the aiosmtpd peer, set against curl uploading the same bytes
// to the same peer. Each send runs in a child process of its own, so that
// wall time and peak RSS (wait4) are the send's alone.
//
//   smtp_bench gen FILE MIB            write a mail of about MIB MiB
//   smtp_bench send FILE PORT          one send with our client
//   smtp_bench run FILE PORT CA PAIRS  PAIRS alternating pairs; prints medians
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/base64.h"
#include "mail/mime/builder.h"
#include "mail/smtp/client.h"
#include "runtime/hop.h"
#include "runtime/runtime_asio.h"

namespace {

using namespace qdx;

// Straight into one string of the file's size: a stringstream would hold
// a second copy for a moment, and the peak would count it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// Incompressible but the same every run: xorshift bytes.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

int gen(const std::string& path, double mib) {
  mail::OutgoingMail m;
  m.to = {{"Bob", "bob@example.test"}};
  m.subject = "Große Anhänge";
  m.body = "Hallo Bob,\n\nanbei die Dateien.\n\nGrüße\nAlice\n";
  // Base64 with line ends is 4/3 * 78/76 of the raw size.
  std::size_t raw = static_cast<std::size_t>(mib * 1024 * 1024 * 3 / 4 * 76 / 78);
  const char* names[] = {"bericht.pdf", "fotos.zip", "daten.bin"};
  for (int i = 0; i < 3; ++i)
    m.attachments.push_back({names[i], std::nullopt, base64_encode(noise(raw / 3, std::uint64_t(i) + 1)), std::nullopt});
  mail::Account a;
  a.user = "alice@example.test";
  a.name = "Alice";
  auto built = mail::build_mime_message(m, a, false);
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return 1;
  }
  std::string bytes = mail::serialize_message(*built);
  if (!bytes.ends_with("\r\n")) bytes += "\r\n";
  std::ofstream(path, std::ios::binary) << bytes;
  std::printf("%zu\n", bytes.size());
  return 0;
}

int send(const std::string& path, int port) {
  std::string message = read_file(path);
  mail::Account a;
  a.user = "alice@example.test";
  a.pass = "secret1";
  a.smtp = {"localhost", static_cast<std::uint16_t>(port), true};
  auto config = mail::smtp::build_smtp_transport(a);
  if (!config) return 1;
  mail::smtp::Envelope env{"alice@example.test", {"bob@example.test"}};
  auto done = asio::co_spawn(qdx::rt::next_executor(), qdx::rt::detail::as_optional(mail::smtp::send_message(*config, env, message)),
                             asio::use_future);
  auto r = *done.get();
  if (!r) {
    std::fprintf(stderr, "send failed: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

Run child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.max_rss_kib = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const char* self, const std::string& path, int port, const std::string& ca, int pairs) {
  std::size_t size = read_file(path).size();
  std::vector<std::string> curl = {"curl", "-s", "--cacert", ca, "--url", "smtps://localhost:" + std::to_string(port),
                                   "--user", "alice@example.test:secret1", "--mail-from", "alice@example.test",
                                   "--mail-rcpt", "bob@example.test", "--upload-file", path};
  std::vector<std::string> ours = {self, "send", path, std::to_string(port)};
  std::vector<double> ct, ot, ratio;
  std::vector<long> crss, orss;
  for (int i = 0; i < pairs + 1; ++i) {
    bool curl_first = i % 2 == 0;
    Run a = child(curl_first ? curl : ours);
    Run b = child(curl_first ? ours : curl);
    const Run& c = curl_first ? a : b;
    const Run& o = curl_first ? b : a;
    if (!c.ok || !o.ok) {
      std::fprintf(stderr, "run %d failed (curl %d, ours %d)\n", i, c.ok, o.ok);
      return 1;
    }
    if (i == 0) continue;  // warm-up pair
    ct.push_back(c.seconds);
    ot.push_back(o.seconds);
    ratio.push_back(o.seconds / c.seconds);
    crss.push_back(c.max_rss_kib);
    orss.push_back(o.max_rss_kib);
  }
  double mail_mib = double(size) / (1024 * 1024);
  double over = (median(orss) - median(crss)) / 1024.0;
  std::printf("mail: %zu bytes (%.1f MiB), %d pairs\n", size, mail_mib, pairs);
  std::printf("time: ours %.3f s, curl %.3f s, ratio (median of pairs) %.2f (target <= 1.2)\n", median(ot),
              median(ct), median(ratio));
  std::printf("peak RSS: ours %.1f MiB, curl %.1f MiB, over curl %.1f MiB = %.2f x the mail (target <= 2)\n",
              median(orss) / 1024.0, median(crss) / 1024.0, over, over / mail_mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return gen(argv[2], std::stod(argv[3]));
  if (mode == "send" && argc == 4) return send(argv[2], std::stoi(argv[3]));
  if (mode == "run" && argc == 6) return run(argv[0], argv[2], std::stoi(argv[3]), argv[4], std::stoi(argv[5]));
  std::fprintf(stderr, "usage: smtp_bench gen FILE MIB | send FILE PORT | run FILE PORT CA PAIRS\n");
  return 2;
}
