// The synchronisation routes against a real server on loopback, each set
// against a bare blocking OpenSSL client that sends the same IMAP commands
// on an open connection and reads their answers without parsing them
// (literals skipped by their length): the wire floor.
//   1. the first "delta" of a 10,000-message folder (500 summaries);
//   2. an unchanged "delta" with its token: time, and the commands it sends
//      after SELECT as Dovecot's rawlog shows them (without step 1, one
//      first delta makes the token and the pairs time only this);
//   3. a full "msgids" and a full "sizes" scan, page by page.
// Pairs alternate route and bare client; figures are medians of each and
// the ratio of the medians. See bench/README.md.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "mail/api/engine.h"
#include "mail/api/mail_call.h"
#include "runtime/runtime_asio.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Uids = std::vector<std::uint32_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the bare client ----

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class BareImap {
 public:
  BareImap(SSL_CTX* ctx, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) die("resolve " + host);
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (s >= 0 && ::connect(s, a->ai_addr, a->ai_addrlen) == 0) fd_ = s;
      else if (s >= 0) ::close(s);
    }
    freeaddrinfo(found);
    if (fd_ < 0) die("connect " + host);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
    if (SSL_connect(ssl_.get()) != 1) die("TLS handshake with " + host);
    if (!line() || line_.rfind("* OK", 0) != 0) die("no greeting");
  }
  ~BareImap() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  BareImap(const BareImap&) = delete;
  BareImap& operator=(const BareImap&) = delete;

  // Sends "TAG text" and reads up to its completion; the untagged lines
  // without their literals go to `untagged` when given.
  bool command(const std::string& text, std::vector<std::string>* untagged = nullptr) {
    std::string tag = "b" + std::to_string(++tag_);
    std::string wire = tag + " " + text + "\r\n";
    for (std::string_view rest = wire; !rest.empty();) {
      int n = SSL_write(ssl_.get(), rest.data(), static_cast<int>(rest.size()));
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
      if (!response()) return false;
      if (line_.size() > tag.size() && line_.compare(0, tag.size(), tag) == 0 && line_[tag.size()] == ' ')
        return line_.compare(tag.size() + 1, 2, "OK") == 0;
      if (untagged) untagged->push_back(line_);
    }
  }

 private:
  bool fill() {
    char chunk[65536];
    int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // One line into line_, without CRLF.
  bool line() {
    for (;;) {
      std::size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        line_.assign(buf_, pos_, end - pos_);
        pos_ = end + 2;
        if (pos_ > (1u << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return true;
      }
      if (!fill()) return false;
    }
  }
  // One response: its lines joined, each literal skipped by its length.
  bool response() {
    std::string whole;
    for (;;) {
      if (!line()) return false;
      whole += line_;
      std::size_t open = line_.size() && line_.back() == '}' ? line_.rfind('{') : std::string::npos;
      if (open == std::string::npos) break;
      std::size_t n = std::strtoull(line_.c_str() + open + 1, nullptr, 10);
      while (buf_.size() - pos_ < n)
        if (!fill()) return false;
      pos_ += n;
    }
    line_ = std::move(whole);
    return true;
  }

  int fd_ = -1;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string buf_, line_;
  std::size_t pos_ = 0;
  unsigned tag_ = 0;
};

std::string uid_set(Uids uids) {
  std::sort(uids.begin(), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

Uids search_uids(const std::vector<std::string>& lines) {
  Uids out;
  for (const auto& l : lines) {
    if (l.rfind("* SEARCH", 0) != 0) continue;
    const char* p = l.c_str() + 8;
    while (*p) {
      char* end = nullptr;
      unsigned long v = std::strtoul(p, &end, 10);
      if (end == p) break;
      out.push_back(static_cast<std::uint32_t>(v));
      p = end;
    }
  }
  return out;
}

const std::string kSummaryItems =
    "(UID FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO CC DATE MESSAGE-ID "
    "REFERENCES IN-REPLY-TO LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST LIST-ID PRECEDENCE AUTO-SUBMITTED FEEDBACK-ID "
    "RETURN-PATH X-CSA-COMPLAINTS X-MAILER AUTHENTICATION-RESULTS REPLY-TO X-SPAM-FLAG X-SPAM-STATUS X-SPAM "
    "X-SPAM-SCORE X-MS-EXCHANGE-ORGANIZATION-SCL X-FOREFRONT-ANTISPAM-REPORT X-MICROSOFT-ANTISPAM)])";

void must(bool ok, const char* what) {
  if (!ok) die(std::string("bare client: ") + what);
}

// The first delta's commands: the 500 highest UIDs in batches of 100, each
// with its preview fetch (the seeded messages are single text parts).
void bare_first_delta(BareImap& c) {
  must(c.command("SELECT \"INBOX\" (CONDSTORE)"), "SELECT");
  std::vector<std::string> lines;
  must(c.command("UID SEARCH UNDELETED", &lines), "SEARCH");
  Uids uids = search_uids(lines);
  std::sort(uids.rbegin(), uids.rend());
  if (uids.size() > 500) uids.resize(500);
  for (std::size_t i = 0; i < uids.size(); i += 100) {
    std::string set = uid_set(Uids(uids.begin() + static_cast<long>(i),
                                   uids.begin() + static_cast<long>(std::min(i + 100, uids.size()))));
    must(c.command("UID FETCH " + set + " " + kSummaryItems), "summary FETCH");
    must(c.command("UID FETCH " + set + " (UID BODY.PEEK[1]<0.2048>)"), "preview FETCH");
  }
}

void bare_unchanged_delta(BareImap& c) {
  must(c.command("SELECT \"INBOX\" (CONDSTORE)"), "SELECT");
  must(c.command("UID SEARCH UNDELETED"), "SEARCH");
}

// Page by page up to the empty one, as the web interface walks it.
void bare_scan(BareImap& c, const std::string& items) {
  std::uint32_t after = 0;
  for (;;) {
    must(c.command("SELECT \"INBOX\" (CONDSTORE)"), "SELECT");
    std::vector<std::string> lines;
    must(c.command("UID SEARCH ALL", &lines), "SEARCH");
    Uids uids = search_uids(lines);
    Uids page;
    for (auto u : uids)
      if (u > after && page.size() < 2000) page.push_back(u);
    if (page.empty()) return;
    must(c.command("UID FETCH " + uid_set(page) + " " + items), "FETCH");
    if (page.size() < 2000) return;
    after = page.back();
  }
}

// ---- the engine ----

std::shared_ptr<qdx::mail::Engine> g_engine;

Json route(const qdx::mail::Account& account, const std::string& name, Json body) {
  auto work = [&]() -> asio::awaitable<std::optional<Json>> {
    auto r = co_await qdx::mail::run_mail_route(g_engine, name, std::move(body), account);
    if (!r) {
      std::fprintf(stderr, "route %s: %s\n", name.c_str(), r.error().message.c_str());
      co_return std::nullopt;
    }
    co_return std::move(*r);
  };
  auto r = asio::co_spawn(g_engine->sessions.executor_for(account), work(), asio::use_future).get();
  if (!r) die("route " + name + " failed");
  return std::move(*r);
}

void route_scan(const qdx::mail::Account& account, const std::string& name) {
  Json after = 0;
  for (;;) {
    Json page = route(account, name, Json{{"path", "INBOX"}, {"after", after}});
    if (page.at("next").is_null()) return;
    after = page.at("next");
  }
}

// Lines of the rawlog command's output.
std::vector<std::string> rawlog(const std::string& cmd) {
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) die("rawlog: " + cmd);
  char buf[65536];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(std::move(l));
  }
  ::pclose(p);
  return out;
}

// kB from /proc/self/status.
long status_kb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char buf[256];
  long v = -1;
  std::size_t n = std::strlen(key);
  while (std::fgets(buf, sizeof buf, f))
    if (std::strncmp(buf, key, n) == 0 && buf[n] == ':') v = std::atol(buf + n + 1);
  std::fclose(f);
  return v;
}

// Freed memory back to the system, the peak reset to now: what the next
// step adds on top is its own.
long idle_baseline_kb() {
  malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return status_kb("VmRSS");
}

long peak_over_kb(long baseline) { return status_kb("VmHWM") - baseline; }

struct Pair {
  std::string label;
  std::vector<double> route, bare;
  std::vector<double> route_kb, bare_kb;  // peak RSS over the idle process
};

double process_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The process's CPU time of each step, by the vector its wall time goes
// to: on a busy machine the program's own work, apart from the server's.
std::map<const std::vector<double>*, std::vector<double>> g_cpu_ms;

// Times and peak RSS of one step; `ms` and `kb` get the figures.
template <class F>
void measure(F&& step, std::vector<double>& ms, std::vector<double>& kb) {
  long base = idle_baseline_kb();
  double cpu0 = process_cpu_ms();
  auto t0 = Clock::now();
  step();
  ms.push_back(ms_since(t0));
  g_cpu_ms[&ms].push_back(process_cpu_ms() - cpu0);
  kb.push_back(static_cast<double>(peak_over_kb(base)));
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void report(const Pair& p, const char* target) {
  double r = median(p.route), b = median(p.bare);
  std::printf("  %-40s route %9.2f ms   bare %9.2f ms   ratio %.3f  %s\n", p.label.c_str(), r, b, b > 0 ? r / b : 0.0,
              target);
  // The spread: quartiles of each side and of the pairs' own ratios.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < p.route.size() && i < p.bare.size(); ++i)
    if (p.bare[i] > 0) ratios.push_back(p.route[i] / p.bare[i]);
  std::printf("  %-40s route %.2f-%.2f   bare %.2f-%.2f   pair ratios %.3f-%.3f (quartiles of %zu)\n", "",
              quantile(p.route, 0.25), quantile(p.route, 0.75), quantile(p.bare, 0.25), quantile(p.bare, 0.75),
              quantile(ratios, 0.25), quantile(ratios, 0.75), ratios.size());
  std::printf("  %-40s route %8.2f ms   bare %8.2f ms   process CPU (user + system), medians\n", "",
              median(g_cpu_ms[&p.route]), median(g_cpu_ms[&p.bare]));
  std::printf("  %-40s route %8.1f MB    bare %8.1f MB    peak RSS over the idle process\n", "",
              median(p.route_kb) / 1024, median(p.bare_kb) / 1024);
}

std::string thousands(long n) {
  std::string s = std::to_string(n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "localhost", user, pass, rawlog_cmd;
  std::uint16_t port = 0;
  int pairs = 15;
  long count = 10000;  // messages seeded
  std::string only;    // comma-separated steps: first, same, ids, sizes; empty: all
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") host = v;
    else if (k == "--port") port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--user") user = v;
    else if (k == "--pass") pass = v;
    else if (k == "--rawlog") rawlog_cmd = v;
    else if (k == "--pairs") pairs = std::stoi(v);
    else if (k == "--count") count = std::stol(v);
    else if (k == "--steps") only = v;
    else die("unknown option " + k);
  }
  if (!port || user.empty()) die("usage: sync_bench --host H --port P --user U --pass W --rawlog CMD [--pairs N] [--count N] [--steps a,b]");

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  BareImap bare(ctx.get(), host, port);
  std::string login = "LOGIN \"" + user + "\" \"" + pass + "\"";
  must(bare.command(login), "LOGIN");

  g_engine = std::make_shared<qdx::mail::Engine>();
  qdx::mail::Account account;
  account.user = user;
  account.pass = pass;
  account.imap = {host, port, true};
  account.smtp = {host, 465, true};
  route(account, "capabilities", Json::object());  // a pooled, logged-in session

  auto wanted = [&](const char* step) { return only.empty() || ("," + only + ",").find(std::string(",") + step + ",") != std::string::npos; };
  const long pages = count / 2000 + 1;
  std::printf("== sync routes against the bare client, %d pairs, same run\n", pairs);
  Pair first{"first delta, " + thousands(count) + " messages", {}, {}, {}, {}};
  Pair same{"unchanged delta, " + thousands(count) + " (CONDSTORE)", {}, {}, {}, {}};
  Pair ids{"msgids, whole folder (" + thousands(pages) + " pages)", {}, {}, {}, {}};
  Pair sizes{"sizes, whole folder (" + thousands(pages) + " pages)", {}, {}, {}, {}};
  std::string token;
  std::vector<double> drop_ms, drop_kb;
  // One warm pair of the deltas first: Dovecot's caches, the engine's first
  // GMime use. A scan of the whole folder warms itself.
  const bool first_wanted = wanted("first");
  for (int i = -1; i < pairs; ++i) {
    if (first_wanted || i < 0) {
      auto& rms = i >= 0 ? first.route : drop_ms;
      auto& rkb = i >= 0 ? first.route_kb : drop_kb;
      measure([&] {
        Json answer = route(account, "delta", Json{{"path", "INBOX"}});
        if (answer.at("upserted").size() != static_cast<std::size_t>(std::min(count, 500L)))
          die("the first delta did not answer the newest 500 summaries");
        token = answer.at("token").get<std::string>();
      }, rms, rkb);
      if (first_wanted)
        measure([&] { bare_first_delta(bare); }, i >= 0 ? first.bare : drop_ms, i >= 0 ? first.bare_kb : drop_kb);
    }

    if (wanted("same")) {
      measure([&] {
        Json unchanged = route(account, "delta", Json{{"path", "INBOX"}, {"token", token}});
        if (!unchanged.at("upserted").empty()) die("an unchanged delta answered summaries");
      }, i >= 0 ? same.route : drop_ms, i >= 0 ? same.route_kb : drop_kb);
      measure([&] { bare_unchanged_delta(bare); }, i >= 0 ? same.bare : drop_ms, i >= 0 ? same.bare_kb : drop_kb);
    }
    if (i < 0) continue;
    if (wanted("ids")) {
      measure([&] { route_scan(account, "msgids"); }, ids.route, ids.route_kb);
      measure([&] { bare_scan(bare, "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"); }, ids.bare, ids.bare_kb);
    }
    if (wanted("sizes")) {
      measure([&] { route_scan(account, "sizes"); }, sizes.route, sizes.route_kb);
      measure([&] { bare_scan(bare, "(UID RFC822.SIZE)"); }, sizes.bare, sizes.bare_kb);
    }
  }
  if (first_wanted) report(first, "[target <= 1.3]");
  if (wanted("same")) report(same, "[target <= 1.2]");
  if (wanted("ids")) report(ids, "[target <= 1.3]");
  if (wanted("sizes")) report(sizes, "[target <= 1.3]");

  if (!rawlog_cmd.empty()) {
    // The log is written connection by connection: the route's lines are
    // one block inserted where the two outputs first differ.
    auto old_lines = rawlog(rawlog_cmd);
    route(account, "delta", Json{{"path", "INBOX"}, {"token", token}});
    auto lines = rawlog(rawlog_cmd);
    std::size_t at = 0;
    while (at < old_lines.size() && at < lines.size() && old_lines[at] == lines[at]) ++at;
    std::size_t added = lines.size() >= old_lines.size() ? lines.size() - old_lines.size() : 0;
    std::vector<std::string> sent(lines.begin() + static_cast<long>(at), lines.begin() + static_cast<long>(at + added));
    std::size_t after_select = 0;
    bool selected = false;
    for (const auto& l : sent) {
      if (selected) ++after_select;
      if (l.find(" SELECT ") != std::string::npos) selected = true;
    }
    std::printf("  unchanged delta: %zu commands after SELECT  [target <= 2]\n", after_select);
    for (const auto& l : sent) std::printf("    %s\n", l.c_str());
  }
  return 0;
}
