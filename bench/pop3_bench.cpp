// "pop3list" on a 5,000-message mailbox of a real server on loopback, set
// against a bare blocking OpenSSL client that sends the same commands (LIST
// and UIDL) on an open, logged-in connection and only splits the answers
// into lines: the wire floor. A second baseline is the same bare client
// doing the whole session (connect, TLS, greeting, CAPA, USER/PASS, LIST,
// UIDL, QUIT), as the route does for every call. Pairs alternate route and
// bare client; figures are medians of each and the ratio of the medians.
// See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "mail/api/engine.h"
#include "mail/api/mail_call.h"
#include "runtime/runtime_asio.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Leaves through _Exit, so no destructor or atexit handler runs while the runtime's threads may
// still be working. _Exit need not flush stdio, hence the flush by hand that keeps figures already
// printed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pop3_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the mean of
// the middle two: 1, 2, 4, 10 gives 3. No values give 0, which the ratios in main check for.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class BarePop3 {
 public:
  // Returns only with TLS up and the greeting read; every failure ends the process, so no caller
  // meets a half-open client.
  BarePop3(SSL_CTX* ctx, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) die("resolve " + host);
    // Tries the resolved addresses in order until one connects, so a name with both IPv6 and IPv4
    // addresses works when the server listens on just one.
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (s >= 0 && ::connect(s, a->ai_addr, a->ai_addrlen) == 0)
        fd_ = s;
      else if (s >= 0)
        ::close(s);
    }
    freeaddrinfo(found);
    if (fd_ < 0) die("connect " + host);
    int one = 1;
    // Commands are tiny; without this, Nagle's algorithm could hold one back until earlier data is
    // acknowledged, and the wait would count as wire time.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    // Adds the host name to the certificate check that main turns on with SSL_VERIFY_PEER. It has
    // to be set before SSL_connect, as does the server name above.
    SSL_set1_host(ssl_.get(), host.c_str());
    if (SSL_connect(ssl_.get()) != 1) die("TLS handshake with " + host);
    if (!line() || line_.rfind("+OK", 0) != 0) die("no greeting");
  }
  ~BarePop3() {
    // The SSL object goes first because it still refers to the socket. SSL_set_fd does not hand
    // over ownership, so the descriptor is closed here.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  BarePop3(const BarePop3&) = delete;
  BarePop3& operator=(const BarePop3&) = delete;

  // Reads the status line only. After LIST, UIDL or CAPA the caller must drain the rest with
  // multiline(), or the next command would take a leftover line for its reply. False means either
  // a refusal or a broken connection.
  bool command(const std::string& text) {
    std::string wire = text + "\r\n";
    for (std::string_view rest = wire; !rest.empty();) {
      int n = SSL_write(ssl_.get(), rest.data(), static_cast<int>(rest.size()));
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return line() && line_.rfind("+OK", 0) == 0;
  }
  // The lines of a multi-line answer up to the lone ".".
  std::size_t multiline() {
    std::size_t n = 0;
    for (;;) {
      if (!line()) die("answer cut off");
      if (line_ == ".") return n;
      ++n;
    }
  }

 private:
  // Cuts the next line out of buf_ and reads more only when no full line is left, since one read
  // may bring many lines or part of one. With "+OK\r\n1 120\r\n" buffered, the first call yields
  // "+OK" and sets pos_ to 5, the second yields "1 120" and sets it to 12.
  bool line() {
    for (;;) {
      std::size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        line_.assign(buf_, pos_, end - pos_);
        pos_ = end + 2;
        // Erasing moves everything behind it, so consumed bytes are dropped once per MiB rather
        // than after every line.
        if (pos_ > (1u << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return true;
      }
      char chunk[65536];
      int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string buf_, line_;
  std::size_t pos_ = 0;
};

// Expects a logged-in connection with no unread answer. The counts prove that the baseline fetched
// the same listing as the route.
void bare_list(BarePop3& bare, std::size_t want) {
  if (!bare.command("LIST")) die("LIST refused");
  if (bare.multiline() != want) die("LIST: wrong count");
  if (!bare.command("UIDL")) die("UIDL refused");
  if (bare.multiline() != want) die("UIDL: wrong count");
}

void bare_session(SSL_CTX* ctx, const std::string& host, std::uint16_t port, const std::string& user,
                  const std::string& pass, std::size_t want) {
  // The destructor runs before this function returns, so closing the connection is part of the
  // session time.
  BarePop3 bare(ctx, host, port);
  if (!bare.command("CAPA")) die("CAPA refused");
  bare.multiline();
  if (!bare.command("USER " + user) || !bare.command("PASS " + pass)) die("login refused");
  bare_list(bare, want);
  bare.command("QUIT");
}

std::shared_ptr<qdx::mail::Engine> g_engine;

Json route(const qdx::mail::Account& account, const std::string& name) {
  // The coroutine uses this closure and the references it captured. Both are locals that outlive
  // it because get() below blocks until it has finished; returning the future instead would leave
  // them dangling.
  auto work = [&]() -> asio::awaitable<std::optional<Json>> {
    auto r = co_await qdx::mail::run_mail_route(g_engine, name, Json::object(), account);
    if (!r) {
      std::fprintf(stderr, "route %s: %s\n", name.c_str(), r.error().message.c_str());
      co_return std::nullopt;
    }
    co_return std::move(*r);
  };
  auto r = asio::co_spawn(qdx::rt::next_executor(), work(), asio::use_future).get();
  if (!r) die("route " + name + " failed");
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "localhost", user, pass;
  std::uint16_t port = 0;
  int pairs = 15;
  std::size_t count = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host")
      host = v;
    else if (k == "--port")
      port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--user")
      user = v;
    else if (k == "--pass")
      pass = v;
    else if (k == "--pairs")
      pairs = std::stoi(v);
    else if (k == "--count")
      count = std::stoul(v);
    else
      die("unknown option " + k);
  }
  if (!port || user.empty()) die("usage: pop3_bench --host H --port P --user U --pass W [--pairs N] [--count N]");

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Connected and logged in before any timing starts, and kept open through all rounds. The server
  // must therefore allow further sessions on the same mailbox at the same time.
  BarePop3 open(ctx.get(), host, port);
  if (!open.command("USER " + user) || !open.command("PASS " + pass)) die("login refused");

  g_engine = std::make_shared<qdx::mail::Engine>();
  qdx::mail::Account account;
  account.user = user;
  account.pass = pass;
  account.imap = {host, 993, true};
  account.smtp = {host, 465, true};
  account.pop = qdx::mail::ServerSettings{host, port, true};

  std::vector<double> routes, bares, sessions;
  // One warm round first: Dovecot's index caches, the first TLS set-up.
  for (int i = -1; i < pairs; ++i) {
    auto t0 = Clock::now();
    Json answer = route(account, "pop3list");
    double r = ms_since(t0);
    if (answer.at("messages").size() != count) die("pop3list: wrong count");
    // Restarting the clock here keeps the count check out of both figures.
    t0 = Clock::now();
    bare_list(open, count);
    double b = ms_since(t0);
    t0 = Clock::now();
    bare_session(ctx.get(), host, port, user, pass, count);
    double s = ms_since(t0);
    // Round -1 is the warm one and is dropped: 15 pairs run 16 rounds and keep 15.
    if (i >= 0) routes.push_back(r), bares.push_back(b), sessions.push_back(s);
  }
  const double r = median(routes), b = median(bares), s = median(sessions);
  std::printf("== pop3list of %zu messages, %d pairs, same run\n", count, pairs);
  std::printf("  route (own session per call)            %9.2f ms\n", r);
  std::printf("  bare LIST+UIDL on an open connection    %9.2f ms   ratio %.3f\n", b, b > 0 ? r / b : 0.0);
  std::printf("  bare whole session (TLS, login, QUIT)   %9.2f ms   ratio %.3f\n", s, s > 0 ? r / s : 0.0);
  open.command("QUIT");
  return 0;
}
