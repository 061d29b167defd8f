// The IMAP session layer against a real server on loopback, set against a
// bare blocking OpenSSL client that does the least the same step needs:
//   1. a pooled route with one NOOP, as its caller feels it, against one
//      NOOP on an open TLS connection;
//   2. opening a session against a bare connect, TLS and LOGIN;
//   3. watched accounts that stay quiet: the process's wake-ups against a
//      bare process idling on the same IMAP IDLEs;
//   4. the IDLE push: from an APPEND's tagged OK in another session to the
//      "mail-imap-push" event, less the bare idler's own EXISTS.
// The engine runs in this process on the shared runtime; with --qdx-call
// the same is also driven through the qdx-call pipe. See bench/README.md.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "app/command_table.h"
#include "mail/api/engine.h"
#include "mail/api/mail_call.h"
#include "mail/session/session.h"
#include "mail/idle/watcher.h"
#include "mail/routes/frame.h"
#include "runtime/runtime_asio.h"
#include "shell/api/answer.h"
#include "shell/api/app.h"
#include "shell/api/state.h"
#include "support/fake_app.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Runs engine calls and a plain blocking client in turn against one server, keeps the samples in
// microseconds from one steady clock, and prints quantiles and ratios. The main thread drives the
// chosen parts one after another: it hands coroutines to a runtime loop and blocks for the answer,
// which is why the loops can write into its vectors without a lock. Events that arrive on other
// threads are stamped there and queued under a mutex for the main thread to take. Started with
// --bare-idle, the same binary is the baseline child of part 3 and obeys "go" and "stop" on its
// standard input. A failed connection, login or route ends the process through die.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using qdx::mail::Account;

// The result is signed: if b was stamped before a, it comes out negative. push_runs depends on
// that, since an event can arrive before the tagged OK has been read.
double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Flushing stdout first keeps the tables printed so far, because _Exit flushes nothing itself.
// _Exit also skips destructors and exit handlers, so this can be called from any thread while
// loops, readers and children are still running.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mail_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// ---- figures ----

struct Series {
  std::string label;
  // Samples stay in microseconds in the order they were taken; print_table scales them only for
  // display, and keep_raw uses the position as the run number.
  std::vector<double> us;
};

// Takes the vector by value because it sorts, and the caller's run order must survive for the raw
// file. An empty series gives 0, so a ratio that has one as its divisor is not a finite number.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  // Adding 0.999999 and truncating rounds the rank up: 2000 samples at 0.99 give rank 1980, and 5
  // samples at 0.5 give 3.499999 and so rank 3. The clamp turns the rank 0 that q = 0 produces
  // into 1, which is how quantile(v, 0.0) yields the minimum.
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}
// With an even count this is the lower of the two middle values, not their average: for 1, 2, 3, 4
// the rank is 2 and the result is 2.
double median(const std::vector<double>& v) { return quantile(v, 0.5); }
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Null unless --raw was given; main opens it before the first part and closes it after the last.
std::FILE* raw_file = nullptr;

void keep_raw(const char* section, const Series& s) {
  if (!raw_file) return;
  for (std::size_t i = 0; i < s.us.size(); ++i)
    std::fprintf(raw_file, "%s\t%s\t%zu\t%.1f\n", section, s.label.c_str(), i, s.us[i]);
}

// scale: 1 for µs, 1000 for ms.
void print_table(const char* section, const std::vector<const Series*>& rows, double scale, const char* unit) {
  std::printf("  %-56s %6s %9s %9s %9s %9s %9s\n", "", "n", "median", "p90", "p99", "min", "mean");
  for (const Series* s : rows) {
    std::printf("  %-56s %6zu %9.3f %9.3f %9.3f %9.3f %9.3f  %s\n", s->label.c_str(), s->us.size(),
                median(s->us) / scale, quantile(s->us, 0.9) / scale, quantile(s->us, 0.99) / scale,
                quantile(s->us, 0.0) / scale, mean(s->us) / scale, unit);
    // The raw samples are written here, so a series reaches the raw file only if it is also
    // printed in a table.
    keep_raw(section, *s);
  }
}

// ---- the bare client: blocking socket, OpenSSL directly ----

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, so each descriptor
// is closed once; the moved-from object is left at -1 and its destructor does nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far has to be closed before it is overwritten, or it would leak.
      // The self-assignment check keeps this reset from closing the very descriptor that is about
      // to be kept.
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string ssl_errors() {
  std::string out;
  char buf[256];
  // ERR_get_error removes each entry it returns, so the loop empties this thread's queue and a
  // later failure is not reported with leftovers from this one.
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// The same protocol range, suites, groups and root store (SSL_CERT_FILE) as
// the engine's client configuration, so that both shake hands alike.
std::unique_ptr<SSL_CTX, CtxFree> make_bare_context() {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) die("SSL_CTX_new: " + ssl_errors());
  SSL_CTX* c = ctx.get();
  // Each setter returns 1 on success and the chain stops at the first that fails, so the error
  // queue read below belongs to that call. The suites for TLS 1.3 and the list for TLS 1.2 go
  // through two separate OpenSSL calls, and changing one leaves the other as it was.
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                                        "TLS_CHACHA20_POLY1305_SHA256") == 1 &&
            SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                       "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
            SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") == 1 && SSL_CTX_set_default_verify_paths(c) == 1;
  if (!ok) die("TLS settings: " + ssl_errors());
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // With SSL_VERIFY_PEER a certificate that does not verify makes SSL_connect fail, so connect
  // needs no check of its own afterwards.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::string imap_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

class BareImap {
 public:
  // TCP, TLS handshake with the certificate checked for the address; with
  // `starttls` after the plain greeting and STARTTLS (the greeting is then
  // read already).
  static std::optional<BareImap> connect(SSL_CTX* ctx, const std::string& host, std::uint16_t port,
                                         std::string& error, bool starttls = false) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      error = gai_strerror(rc);
      return std::nullopt;
    }
    // The list is taken into ownership only after getaddrinfo succeeded, since it fills in a
    // result only then. It must outlive the loop below, which walks its nodes.
    std::unique_ptr<addrinfo, AddrFree> list(found);
    Fd fd;
    for (addrinfo* a = found; a; a = a->ai_next) {
      // SOCK_CLOEXEC keeps the socket out of the child processes this bench spawns, which would
      // otherwise hold the connection open after it is closed here.
      Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      if (s.get() < 0) continue;
      if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
        fd = std::move(s);
        break;
      }
    }
    if (fd.get() < 0) {
      error = std::string("connect: ") + std::strerror(errno);
      return std::nullopt;
    }
    int one = 1;
    // Commands are small writes that wait for an answer. Without TCP_NODELAY the kernel could hold
    // one back to merge it with later data, and that delay would be counted as round-trip time.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The plain-text exchange has to finish before OpenSSL gets the socket, because the next bytes
    // on it must be the handshake.
    if (starttls && !plain_starttls(fd.get(), error)) return std::nullopt;

    BareImap c;
    c.fd_ = std::move(fd);
    c.ssl_.reset(SSL_new(ctx));
    // SSL_set_fd does not hand over ownership of the socket: freeing the SSL object leaves it
    // open, and fd_ closes it.
    if (!c.ssl_ || SSL_set_fd(c.ssl_.get(), c.fd_.get()) != 1) {
      error = ssl_errors();
      return std::nullopt;
    }
    // Only a buffer for inet_pton, whose parsed result is not used; in6_addr has 16 bytes and so
    // also has room for the 4 of an IPv4 address.
    in6_addr any{};
    bool literal = inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
    bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl_.get()), host.c_str()) == 1
                         : SSL_set_tlsext_host_name(c.ssl_.get(), host.c_str()) == 1 &&
                               SSL_set1_host(c.ssl_.get(), host.c_str()) == 1;
    if (!named || SSL_connect(c.ssl_.get()) != 1) {
      error = "TLS handshake: " + ssl_errors();
      return std::nullopt;
    }
    return c;
  }

  // SSL_write may take only part of the data, so the view is advanced by what was accepted until
  // nothing is left. After false, part of a command may already be on the wire and the connection
  // cannot be used for another one.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response line without CRLF. The responses read here carry no literals.
  std::optional<std::string> read_line() {
    // Bytes read past a line's end wait in buf_ for the next call. With "* 1 EXISTS\r\nb2 O" in
    // the buffer, the first line is returned and "b2 O" stays until the rest arrives. End of
    // stream or an error gives an empty result, even if an unfinished line is still buffered.
    for (;;) {
      std::size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      char chunk[16384];
      int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // "TAG text" and everything up to its tagged completion, which is returned.
  std::optional<std::string> command(std::string_view text, std::string_view literal = {}) {
    // Tags count up per connection as b1, b2 and so on, which keeps them distinct from the fixed
    // tags s1 and i1 used for STARTTLS and IDLE.
    std::string tag = "b" + std::to_string(++tag_);
    std::string wire = tag + " " + std::string(text) + "\r\n";
    // A literal follows the command line at once, and the CRLF after it ends the command. Both go
    // out in the same write as the command itself.
    if (!literal.empty()) {
      wire += literal;
      wire += "\r\n";
    }
    if (!write_all(wire)) return std::nullopt;
    return completion(tag);
  }

  bool command_ok(std::string_view text, std::string_view literal = {}) {
    auto done = command(text, literal);
    if (!done) return false;
    // The search always finds a space, because completion returns only lines in which the tag is
    // followed by one. For "b3 OK done" the space is at 2 and the two characters from 3 on are
    // compared.
    std::size_t space = done->find(' ');
    return done->compare(space + 1, 2, "OK") == 0;
  }

  // Must be called once, directly after a TLS connect and before any command. Only "* OK" counts,
  // so a server that greets with BYE or PREAUTH is treated as a failure. After a STARTTLS connect
  // the greeting is already gone and calling this would block.
  bool greeting() {
    auto line = read_line();
    return line && line->rfind("* OK", 0) == 0;
  }

  bool login(const std::string& user, const std::string& pass) {
    return command_ok("LOGIN " + imap_quote(user) + " " + imap_quote(pass));
  }

  // APPEND with a LITERAL+ literal: one write, no continuation round trip.
  bool append(std::string_view mailbox, std::string_view message) {
    return command_ok("APPEND " + imap_quote(mailbox) + " {" + std::to_string(message.size()) + "+}", message);
  }

  // Ends a read blocked in another thread; the connection is spent.
  void shut_down() { ::shutdown(fd_.get(), SHUT_RDWR); }
  int fd() const { return fd_.get(); }
  // Bytes read and not yet taken as lines, or buffered inside TLS.
  bool has_buffered() const { return !buf_.empty() || SSL_pending(ssl_.get()) > 0; }

  std::string protocol() const { return SSL_get_version(ssl_.get()); }
  std::string cipher() const { return SSL_get_cipher_name(ssl_.get()); }

 private:
  BareImap() = default;

  // Greeting and STARTTLS in plain text, a byte at a time so that nothing
  // after the OK is read.
  static bool plain_starttls(int fd, std::string& error) {
    auto line = [fd]() -> std::optional<std::string> {
      std::string out;
      char c;
      // recv with one byte is slow, but whatever this plain read took beyond the server's OK would
      // be missing from the TLS handshake that follows.
      while (::recv(fd, &c, 1, 0) == 1) {
        out += c;
        if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) return out.substr(0, out.size() - 2);
      }
      return std::nullopt;
    };
    auto greeting = line();
    const char cmd[] = "s1 STARTTLS\r\n";
    // sizeof cmd counts the terminating zero byte, which must not be sent, hence the minus one.
    // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE.
    if (!greeting || ::send(fd, cmd, sizeof cmd - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof cmd - 1)) {
      error = "plain greeting or STARTTLS failed";
      return false;
    }
    for (;;) {
      auto l = line();
      if (!l) break;
      // Untagged lines before the reply are skipped. A tagged reply other than OK and a closed
      // connection both end in the same "refused" error.
      if (l->rfind("s1 ", 0) == 0) {
        if (l->rfind("s1 OK", 0) == 0) return true;
        break;
      }
    }
    error = "STARTTLS refused";
    return false;
  }

  std::optional<std::string> completion(const std::string& tag) {
    for (;;) {
      auto line = read_line();
      if (!line) return std::nullopt;
      // The space after the tag is part of the match, so that b1 does not match the completion of
      // b12. Untagged lines read on the way are dropped, which means an EXISTS that arrives during
      // a command is lost to the caller.
      if (line->size() > tag.size() && line->compare(0, tag.size(), tag) == 0 && (*line)[tag.size()] == ' ')
        return line;
    }
  }

  Fd fd_;                               // closed after the SSL object is freed
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string buf_;
  unsigned tag_ = 0;
};

// A logged-in bare session or death: the benchmark cannot go on without it.
BareImap bare_session(SSL_CTX* ctx, const std::string& host, std::uint16_t port, const std::string& user,
                      const std::string& pass) {
  std::string error;
  auto c = BareImap::connect(ctx, host, port, error);
  if (!c) die("bare client: " + error);
  if (!c->greeting()) die("bare client: no greeting");
  if (!c->login(user, pass)) die("bare client: LOGIN refused for " + user);
  // The move takes the session out of the optional; BareImap owns its socket and its SSL object
  // and so cannot be copied.
  return std::move(*c);
}

// A bare session that sits in IDLE on INBOX for the whole part, stamping
// every EXISTS: the server's own delay from a change to its report.
class BareIdler {
 public:
  explicit BareIdler(BareImap session) : c_(std::move(session)) {
    // EXAMINE opens the mailbox read-only. Its own EXISTS line is consumed by command_ok before
    // the reader thread exists, so it is not stamped as a change.
    if (!c_.command_ok("EXAMINE INBOX")) die("bare EXAMINE failed");
    if (!c_.write_all("i1 IDLE\r\n")) die("bare IDLE failed");
    for (;;) {
      auto line = c_.read_line();
      if (!line) die("bare IDLE: connection closed");
      // The "+" line is the server's agreement to IDLE. Only after it does the reader thread
      // start, so once the constructor returns a change will be seen, and from then on that thread
      // alone reads the connection.
      if (line->rfind("+", 0) == 0) break;
    }
    reader_ = std::thread([this] { read_loop(); });
  }
  BareIdler(const BareIdler&) = delete;
  BareIdler& operator=(const BareIdler&) = delete;
  ~BareIdler() {
    // The reader sits in a blocking read with no timeout, so the socket is shut down first to make
    // that read return; joining without it would hang. The descriptor itself stays open until c_
    // is destroyed, after the thread has ended.
    c_.shut_down();
    reader_.join();
  }

  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Hands out the oldest stamp not yet taken, or nothing once the limit has passed. A stamp that
  // came in before the call is returned at once, so callers use clear between runs to drop late
  // ones.
  std::optional<Clock::time_point> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !seen_.empty(); })) return std::nullopt;
    auto t = seen_.front();
    seen_.pop_front();
    return t;
  }

 private:
  void read_loop() {
    for (;;) {
      auto line = c_.read_line();
      // The time is taken before the lock, so waiting for the mutex does not add to the measured
      // delay.
      auto at = Clock::now();
      if (!line) return;
      // " EXISTS" is 7 characters long, so the size check keeps size() - 7 from wrapping around on
      // a short line. "* 1 EXISTS" has 10 characters and passes; keep-alive lines such as "* OK
      // Still here" fail the comparison and are skipped.
      if (line->size() < 9 || line->compare(line->size() - 7, 7, " EXISTS") != 0) continue;
      std::lock_guard lock(mu_);
      seen_.push_back(at);
      cv_.notify_all();
    }
  }

  BareImap c_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Clock::time_point> seen_;
};

// ---- the hand-over floor ----

// The least a caller outside the runtime pays to have a job run on another
// thread and its answer back: the floor under a route from the caller,
// which crosses to the account's loop and back once. Two ways of doing it.

// A thread waiting on a condition variable.
class CvHandOver {
 public:
  CvHandOver() : worker_([this] { serve(); }) {}
  CvHandOver(const CvHandOver&) = delete;
  CvHandOver& operator=(const CvHandOver&) = delete;
  ~CvHandOver() {
    {
      // The flag is set under the lock so that the worker cannot test it, find it false and then
      // miss the notification before it starts waiting.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    to_worker_.notify_one();
    worker_.join();
  }

  // Each side notifies after it has let go of the lock, so that the thread
  // it wakes does not wake only to wait for the lock.
  bool run(const std::function<bool()>& job) {
    // Publishes a pointer to the caller's function rather than a copy. That holds because run does
    // not return before done_ is set, and it allows only one caller at a time: a second would
    // overwrite job_ and done_.
    std::unique_lock lock(mu_);
    job_ = &job;
    done_ = false;
    lock.unlock();
    to_worker_.notify_one();
    lock.lock();
    to_caller_.wait(lock, [&] { return done_; });
    return result_;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The wait tests job_ itself, so a job handed over while the worker was still finishing the
      // last one is found even though its notification hit nobody.
      to_worker_.wait(lock, [&] { return job_ || stop_; });
      if (stop_) return;
      // Clearing job_ as it is taken makes the wait's condition false again; otherwise the same
      // job would run a second time.
      const std::function<bool()>* job = std::exchange(job_, nullptr);
      // The job runs without the lock. Holding it would make the caller, which takes the lock
      // again right after its notify, block on the mutex instead of sleeping on to_caller_.
      lock.unlock();
      bool ok = (*job)();
      lock.lock();
      result_ = ok;
      done_ = true;
      lock.unlock();
      to_caller_.notify_one();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable to_worker_;
  std::condition_variable to_caller_;
  const std::function<bool()>* job_ = nullptr;
  bool done_ = false;
  bool result_ = false;
  bool stop_ = false;
  // Declared last on purpose: members are initialised in this order, and the thread starts in the
  // initialiser and uses the mutex, both conditions and the flags right away.
  std::thread worker_;
};

// An io_context run by one thread, as each of the runtime's loops is; the
// answer comes back on a future, as on_loop's does.
class IoHandOver {
 public:
  IoHandOver() : thread_([this] { io_.run(); }) {}
  IoHandOver(const IoHandOver&) = delete;
  IoHandOver& operator=(const IoHandOver&) = delete;
  ~IoHandOver() {
    // Dropping the guard lets io_.run() return once its queue is empty, which the join needs. With
    // the guard still in place the thread would wait for work forever.
    guard_.reset();
    thread_.join();
  }

  bool run(const std::function<bool()>& job) {
    std::promise<bool> done;
    std::future<bool> answer = done.get_future();
    // The handler refers to done and job on this stack frame, which stays alive because get()
    // below blocks until the handler has set the value.
    asio::post(io_, [&] { done.set_value(job()); });
    return answer.get();
  }

 private:
  asio::io_context io_{1};
  // Without this guard run() would return as soon as it found no work, possibly before the first
  // post, and later jobs would never be executed.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  // Must stay after io_ and guard_, since the thread enters io_.run() as soon as it is
  // constructed.
  std::thread thread_;
};

// ---- the engine in this process ----

// The engine of the bench's application (its managed state), set in main.
std::shared_ptr<qdx::mail::Engine> g_engine;

// co_spawn's future needs a value it can default-construct.
using Failure = std::optional<std::string>;

// Runs `work` on `where` and waits for it here: a caller outside the
// runtime, as the GUI thread is. The coroutine is made here and started
// from this thread.
template <class T>
T on_loop(qdx::rt::Executor where, asio::awaitable<T> work) {
  // get() blocks the calling thread and rethrows what the coroutine threw. Calling this from the
  // thread that serves `where` would deadlock, as that thread would be waiting for work only it
  // can do.
  return asio::co_spawn(where, std::move(work), asio::use_future).get();
}

// The hand-over mail_call makes: a task posted to the loop starts the
// route there (`make` runs on the loop), and the answer comes back on a
// future.
template <class Make>
auto posted_to_loop(qdx::rt::Executor where, Make make) {
  using T = typename decltype(make())::value_type;
  std::promise<T> done;
  std::future<T> answer = done.get_future();
  // Everything is captured by reference, which is sound only because answer.get() keeps this frame
  // alive until the completion handler has set the promise.
  asio::post(where, [&] {
    asio::co_spawn(where, make(), [&done](std::exception_ptr e, T v) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(v));
    });
  });
  return answer.get();
}

// Stands in for the route table: one NOOP on the leased session, so that
// the route costs one server round trip on top of the engine's own work.
asio::awaitable<qdx::Result<Json, qdx::mail::MailError>> noop_op(qdx::mail::SessionLease& lease, const Json&,
                                                                  const Account&) {
  auto done = co_await qdx::mail::with_command_deadline(lease, qdx::mail::imap::Command("NOOP"));
  if (!done) co_return qdx::err(qdx::mail::imap_error_to_mail_error(done.error()));
  co_return Json(true);
}
// Passed straight to run_imap_route, not looked up by name, so the figure for this route contains
// no route lookup.
const qdx::mail::ImapRoute kNoopRoute{"noop", true, noop_op};

// The account is taken by value so that the coroutine frame holds its own copy for as long as the
// route is suspended.
asio::awaitable<Failure> one_noop_route(Account account) {
  auto r = co_await qdx::mail::run_imap_route(g_engine->sessions, kNoopRoute, Json::object(), account);
  if (!r) co_return "route with one NOOP: " + r.error().message;
  co_return std::nullopt;
}

asio::awaitable<Failure> one_route(std::string route, Account account) {
  auto r = co_await qdx::mail::run_mail_route(g_engine, route, Json::object(), account);
  if (!r) co_return "route " + route + ": " + r.error().message;
  co_return std::nullopt;
}

// Timed inside the coroutine on the account's loop: the engine's own work
// without the caller's two hops.
asio::awaitable<Failure> noop_route_batch(Account account, int n, std::vector<double>* out) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = co_await qdx::mail::run_imap_route(g_engine->sessions, kNoopRoute, Json::object(), account);
    auto t1 = Clock::now();
    if (!r) co_return "route with one NOOP: " + r.error().message;
    if (out) out->push_back(us_between(t0, t1));
  }
  co_return std::nullopt;
}

// The IMAP client alone on a leased session: the route runner left out.
asio::awaitable<Failure> client_noop_batch(Account account, int n, std::vector<double>* out) {
  // One lease serves the whole batch, so taking and returning a session is outside the timed
  // section, unlike in noop_route_batch, where every sample includes whatever the route runner
  // does about it.
  auto leased = co_await qdx::mail::acquire_session(g_engine->sessions, account);
  if (!leased) co_return "acquire_session: " + leased.error().message;
  qdx::mail::SessionLease lease = std::move(leased).value();
  Failure failed;
  // A failure ends the loop instead of returning, so the lease is handed back below on that path
  // too.
  for (int i = 0; i < n && !failed; ++i) {
    auto t0 = Clock::now();
    auto done = co_await lease.session.client->run("NOOP", g_engine->sessions.limits().command);
    auto t1 = Clock::now();
    // Two things can go wrong: the run gives no response at all, or the server answers with
    // something other than OK.
    if (!done || !done->ok()) failed = "client NOOP failed";
    if (out) out->push_back(us_between(t0, t1));
  }
  co_await qdx::mail::release_session(std::move(lease));
  co_return failed;
}

// Either error is empty and us holds the time, or error is set and us is meaningless.
struct Timed {
  double us = 0;
  Failure error;
};

asio::awaitable<Timed> timed_open(Account account) {
  auto t0 = Clock::now();
  auto opened = co_await qdx::mail::open_session(account, g_engine->sessions.limits());
  auto t1 = Clock::now();
  if (!opened) co_return Timed{0, opened.error().message};
  // The second clock reading was taken before this, so closing the session is not part of the
  // opening time.
  opened->client->close();
  co_return Timed{us_between(t0, t1), std::nullopt};
}

asio::awaitable<int> forget(Account account) {
  co_await qdx::mail::forget_sessions(g_engine->sessions, account);
  // The 0 carries no meaning; it only gives on_loop something to return.
  co_return 0;
}

// The events of the in-process watchers, stamped on arrival.
class PushClock {
 public:
  void stamp(std::string_view event) {
    // The time is taken first, before the name check and the lock, so neither is counted as push
    // latency. Stamps come from whichever thread delivers the event, while next runs on the
    // bench's main thread.
    auto now = Clock::now();
    if (event != "mail-imap-push") return;
    std::lock_guard lock(mu_);
    pushes_.push_back(now);
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mu_);
    pushes_.clear();
  }
  std::optional<Clock::time_point> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !pushes_.empty(); })) return std::nullopt;
    auto t = pushes_.front();
    pushes_.pop_front();
    return t;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Clock::time_point> pushes_;
};

// mail_call through the dispatcher, timed from the call to its answer
// (taken on the runtime thread that answers).
std::optional<double> dispatch_once(const std::shared_ptr<qdx::test::FakeApp>& app, const Json& payload) {
  // The callback holds its own share of the promise, so the promise lives as long as the callback
  // does, even if that is kept after this function has returned.
  auto answered = std::make_shared<std::promise<std::pair<Clock::time_point, bool>>>();
  auto answer = answered->get_future();
  qdx::shell::Invocation inv;
  inv.name = "mail_call";
  inv.payload = payload;
  inv.app = app;
  inv.respond = [answered](qdx::shell::Answer a) {
    answered->set_value({Clock::now(), a.kind == qdx::shell::Answer::Kind::Ok});
  };
  // The payload was copied into the invocation before this reading, so the copy is not part of the
  // measured time; parsing and answering are.
  auto t0 = Clock::now();
  if (!qdx::dispatch_command(inv)) die("dispatcher does not know mail_call");
  auto [t1, ok] = answer.get();
  // An answer of another kind than Ok yields no time, which keeps a quick refusal from passing as
  // a fast call.
  if (!ok) return std::nullopt;
  return us_between(t0, t1);
}

// Context switches, voluntary and not, of this process: every time one of
// its threads was woken, or pushed off its core. The process's figures
// come from getrusage, which keeps those of threads that have ended
// (GLib's pool threads end when idle): summing the live threads of
// /proc/self/task can go down between two readings.
struct Switches {
  std::uint64_t all = 0;
  std::uint64_t involuntary = 0;  // of all: pushed off a core rather than woken
  std::uint64_t loops = 0;        // of all: the runtime's loop threads ("qdx-loop"), which never end
  double cpu_us = 0;              // user and system time of the whole process
};

Switches own_switches() {
  Switches out;
  rusage usage{};
  // Taken before the walk through /proc, so between two readings only the first one's walk falls
  // into the difference of the process totals. That cost is spread over the calls of a block.
  if (getrusage(RUSAGE_SELF, &usage) != 0) die("getrusage failed");
  out.all = static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
  out.involuntary = static_cast<std::uint64_t>(usage.ru_nivcsw);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  out.cpu_us = us(usage.ru_utime) + us(usage.ru_stime);
  DIR* dir = opendir("/proc/self/task");
  if (!dir) die("cannot read /proc/self/task");
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; the other entries are thread ids. A thread that ends before its status
    // file is opened yields no lines and adds nothing.
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream status(base + "/status");
    std::string line, name;
    std::uint64_t n = 0;
    while (std::getline(status, line)) {
      auto value = [&](const char* key) -> std::optional<std::uint64_t> {
        std::size_t k = std::strlen(key);
        // The key must match from the start of the line. "nonvoluntary_ctxt_switches:" therefore
        // does not also match the shorter "voluntary_ctxt_switches:", and each of the two lines is
        // added once.
        if (line.compare(0, k, key) != 0) return std::nullopt;
        return std::strtoull(line.c_str() + k, nullptr, 10);
      };
      // The kernel puts a tab after "Name:", which stays in the string; the test below searches
      // for "qdx-loop" inside it and does not compare for equality.
      if (line.rfind("Name:", 0) == 0) name = line.substr(5);
      if (auto v = value("voluntary_ctxt_switches:")) n += *v;
      if (auto v = value("nonvoluntary_ctxt_switches:")) n += *v;
    }
    if (name.find("qdx-loop") != std::string::npos) out.loops += n;
  }
  closedir(dir);
  return out;
}

// ---- a child on two pipes: qdx-call, the bare idler ----

class LineChild {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  explicit LineChild(std::vector<std::string> args) {
    int in[2], out[2];
    // With O_CLOEXEC the child keeps only the two ends that are duplicated onto its descriptors 0
    // and 1. If it also inherited the writing end of its own input, closing ours would not give it
    // an end of file and the destructor would wait in vain.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe2 failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    // argv points into the strings of args, which is a parameter by value because posix_spawn
    // wants writable char pointers. The strings must not change until the spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = Fd(in[1]);
    from_child_ = Fd(out[0]);
    // posix_spawn returns its error number directly and does not report through errno. The path is
    // used as given, without a search through PATH.
    if (rc != 0) die("cannot start " + args[0] + ": " + std::strerror(rc));
    reader_ = std::thread([this] { read_loop(); });
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // End of input ends the child once it is done; a child that hangs is
  // stopped by its PID.
  ~LineChild() {
    to_child_.reset();
    int status = 0;
    bool reaped = false;
    // Polls up to 200 times at 25 ms, about 5 seconds, before the child is killed. Either way it
    // is reaped, so no zombie remains.
    for (int i = 0; i < 200 && !reaped; ++i) {
      reaped = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!reaped) {
      std::fprintf(stderr, "mail_bench: a child did not end after its input; stopping it\n");
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // Joined only after the child has ended, because that is when its output reaches end of file
    // and the reader's blocking read returns.
    reader_.join();
  }

  Clock::time_point send(const std::string& line) {
    std::string wire = line + "\n";
    // Stamped before the write, so a round trip includes the time the line spends in the pipe on
    // its way to the child.
    auto t = Clock::now();
    std::string_view rest = wire;
    while (!rest.empty()) {
      ssize_t n = ::write(to_child_.get(), rest.data(), rest.size());
      // A child that has gone shows up here as an error return because main ignores SIGPIPE; with
      // the default action the write would kill the bench.
      if (n <= 0) die("a child's input is closed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return t;
  }

  // Takes the first line that starts with prefix (older lines of other kinds stay).
  std::optional<Line> take(std::string_view prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Line> got;
    // The condition does the work as well as the test: under the lock it moves the matching line
    // out and erases it, leaving the others in order. It is checked before any waiting, so a limit
    // of 0 just looks once. At end of output it returns true with nothing taken, which spares
    // callers the full timeout.
    cv_.wait_for(lock, limit, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->text.compare(0, prefix.size(), prefix) == 0) {
          got = std::move(*it);
          lines_.erase(it);
          return true;
        }
      }
      return eof_;
    });
    return got;
  }

  // Sends "#ID NAME JSON" and waits for its answer line.
  std::optional<Line> call(const std::string& name, const Json& payload, std::chrono::milliseconds limit,
                           Clock::time_point* sent = nullptr) {
    std::string id = std::to_string(++next_id_);
    auto t = send("#" + id + " " + name + " " + payload.dump());
    if (sent) *sent = t;
    // The quotes and the comma belong to the prefix: the answer to id 1 must not be mistaken for
    // that to id 12. Lines with events stay queued for a later take.
    return take("{\"id\":\"" + id + "\",", limit);
  }

 private:
  void read_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(from_child_.get(), chunk, sizeof chunk);
      // One time per read, shared by all the lines that arrived in it. It is taken before the
      // lock, so a main thread searching the queue does not push it back.
      auto at = Clock::now();
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      std::lock_guard lock(mu_);
      while ((end = buf.find('\n')) != std::string::npos) {
        lines_.push_back({at, buf.substr(0, end)});
        buf.erase(0, end + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    // Set once the child has closed its output. It wakes a waiting take, which would otherwise
    // sleep until its limit; an unfinished last line is dropped.
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  Fd to_child_;
  Fd from_child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  bool eof_ = false;
  unsigned next_id_ = 0;
};

// ---- settings ----

struct Login {
  std::string user;
  std::string pass;
};

struct Options {
  std::string host = "127.0.0.1";
  std::string alt_host;        // another name of the same server (the certificate's)
  std::uint16_t port = 0;      // IMAP over TLS from the first byte
  std::uint16_t starttls_port = 0;
  std::vector<Login> logins;   // the first serves every part; all are opened in part 2
  int calls = 2000;
  // Calls per turn in part 1. No option sets it; parse lowers it to the number of calls when that
  // is smaller.
  int block = 100;
  int opens = 30;
  int pushes = 20;
  int pipe_calls = 500;
  int watchers = 10;
  int quiet_seconds = 60;
  // A set of digits, not a sequence: main looks for each digit in turn, so "41" runs part 1 before
  // part 4.
  std::string parts = "1234";  // which parts run
  std::string qdx_call;
  std::string raw;
};

void usage() {
  std::fprintf(stderr,
               "usage: mail_bench --port PORT --account USER:PASS [--account USER:PASS ...]\n"
               "                  [--host 127.0.0.1] [--alt-host localhost] [--starttls-port PORT]\n"
               "                  [--calls 2000] [--opens 30] [--pushes 20] [--watchers 10] [--quiet 60]\n"
               "                  [--parts 1234]\n"
               "                  [--qdx-call PATH [--pipe-calls 500]] [--raw FILE]\n"
               "The server must offer IMAP over TLS from the first byte; SSL_CERT_FILE names its CA.\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so arguments come in pairs and a flag at the very end is an
    // error.
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    auto number = [&](int min) {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // *end is nonzero if anything follows the digits, so "12x" is refused. An empty value parses
      // as 0 without leftovers and fails on the minimum, which is 1 in each use below.
      if (!end || *end || n < min || n > 1000000) usage();
      return static_cast<int>(n);
    };
    if (a == "--host") o.host = v;
    else if (a == "--alt-host") o.alt_host = v;
    else if (a == "--port") o.port = static_cast<std::uint16_t>(number(1));
    else if (a == "--starttls-port") o.starttls_port = static_cast<std::uint16_t>(number(1));
    else if (a == "--account") {
      // Splits at the first colon, so a password may contain colons itself: "u:a:b" is user u with
      // password a:b. An empty user is refused, an empty password is not.
      auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0) usage();
      o.logins.push_back({v.substr(0, colon), v.substr(colon + 1)});
    } else if (a == "--calls") o.calls = number(1);
    else if (a == "--opens") o.opens = number(1);
    else if (a == "--pushes") o.pushes = number(1);
    else if (a == "--pipe-calls") o.pipe_calls = number(1);
    else if (a == "--watchers") o.watchers = number(1);
    else if (a == "--quiet") o.quiet_seconds = number(1);
    else if (a == "--parts") o.parts = v;
    else if (a == "--qdx-call") o.qdx_call = v;
    else if (a == "--raw") o.raw = v;
    else usage();
  }
  if (o.port == 0 || o.logins.empty()) usage();
  // Keeps a block from being larger than the run: with --calls 40 there is one block of 40.
  o.block = std::min(o.block, o.calls);
  return o;
}

Account make_account(const Options& o, const Login& l) {
  Account a;
  a.user = l.user;
  a.pass = l.pass;
  a.imap = {o.host, o.port, true};
  a.smtp = {o.host, 465, true};
  return a;
}

Json account_json(const Account& a) {
  return Json{{"user", a.user},
              {"pass", a.pass},
              {"imap", {{"host", a.imap.host}, {"port", a.imap.port}, {"secure", a.imap.secure}}},
              {"smtp", {{"host", a.smtp.host}, {"port", a.smtp.port}, {"secure", true}}}};
}

std::string test_message(int n) {
  // The Message-ID combines the running number and the process id, as in push-3-4242, so messages
  // differ within a run and from those that earlier runs left in the mailbox.
  return "From: bench@example.test\r\nTo: bench@example.test\r\nSubject: push " + std::to_string(n) +
         "\r\nMessage-ID: <push-" + std::to_string(n) + "-" + std::to_string(::getpid()) +
         "@example.test>\r\n\r\nHallo\r\n";
}

// ---- the parts ----

void bench_routes(const Options& o, SSL_CTX* ctx, const std::shared_ptr<qdx::test::FakeApp>& app, LineChild* pipe) {
  const Login& login = o.logins.front();
  Account account = make_account(o, login);
  std::printf("\n== 1. Pooled route latency (%s, %d calls each, in blocks of %d taken in turn)\n",
              login.user.c_str(), o.calls, o.block);

  BareImap bare = bare_session(ctx, o.host, o.port, login.user, login.pass);
  std::printf("  bare client: %s, %s\n", bare.protocol().c_str(), bare.cipher().c_str());
  // Where the account's sessions live, as mail_call finds it.
  const qdx::rt::Executor home = g_engine->sessions.executor_for(account);

  Json payload_caps{{"route", "capabilities"}, {"body", Json::object()}, {"account", account_json(account)}};

  Series noop{"bare client: NOOP round trip (open TLS connection)", {}};
  Series route_noop{"run_imap_route with one NOOP, from the caller", {}};
  Series route_spawned{"the same, co_spawn from the caller's thread", {}};
  Series route_inside{"run_imap_route with one NOOP, timed on its loop", {}};
  Series client_noop{"imap::Client::run NOOP on a leased session, on its loop", {}};
  Series caps{"run_mail_route \"capabilities\" (no command), from the caller", {}};
  Series dispatched{"mail_call \"capabilities\" via dispatch_command", {}};
  Series floor_cv{"floor: bare NOOP on a thread, condition variable", {}};
  Series floor_io{"floor: bare NOOP on an io_context thread, future", {}};
  Series empty_cv{"floor: empty job on a thread, condition variable", {}};
  Series empty_io{"floor: empty job on an io_context thread, future", {}};
  std::vector<double> block_ratios;  // NOOP route / bare NOOP, medians per block
  // NOOP route over the floors and capabilities over the empty hand-overs,
  // medians per block.
  std::vector<double> block_cv, block_io, block_caps_cv, block_caps_io;

  // Like the other batch lambdas, it stops the bench at the first failure, and a null `out` means
  // the calls are made but not recorded.
  auto bare_noops = [&](int n, std::vector<double>* out) {
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      bool ok = bare.command_ok("NOOP");
      auto t1 = Clock::now();
      if (!ok) die("bare NOOP failed");
      if (out) out->push_back(us_between(t0, t1));
    }
  };
  // As a caller outside the runtime feels it: hand the route to the
  // account's loop, wait for the answer here.
  auto noop_routes = [&](int n, std::vector<double>* out) {
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      Failure failed = posted_to_loop(home, [&] { return one_noop_route(account); });
      auto t1 = Clock::now();
      if (failed) die(*failed);
      if (out) out->push_back(us_between(t0, t1));
    }
  };
  auto spawned_routes = [&](int n, std::vector<double>* out) {
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      Failure failed = on_loop(home, one_noop_route(account));
      auto t1 = Clock::now();
      if (failed) die(*failed);
      if (out) out->push_back(us_between(t0, t1));
    }
  };
  auto caps_routes = [&](int n, std::vector<double>* out) {
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      Failure failed = posted_to_loop(home, [&] { return one_route("capabilities", account); });
      auto t1 = Clock::now();
      if (failed) die(*failed);
      if (out) out->push_back(us_between(t0, t1));
    }
  };
  auto inside_routes = [&](int n, std::vector<double>* out) {
    if (auto failed = on_loop(home, noop_route_batch(account, n, out))) die(*failed);
  };
  auto client_noops = [&](int n, std::vector<double>* out) {
    if (auto failed = on_loop(home, client_noop_batch(account, n, out))) die(*failed);
  };
  CvHandOver cv_thread;
  IoHandOver io_thread;
  // This runs on the floor's own thread but uses the same connection as bare_noops. That works
  // because the main thread waits inside run() meanwhile, so only one thread touches the SSL
  // object at a time.
  const std::function<bool()> bare_noop_job = [&] { return bare.command_ok("NOOP"); };
  const std::function<bool()> empty_job = [] { return true; };
  // A template over the hand-over type: both classes offer the same run(), and the job is a
  // ready-made std::function, so building one is not timed.
  auto handed = [&](auto& to, const std::function<bool()>& job, int n, std::vector<double>* out) {
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      bool ok = to.run(job);
      auto t1 = Clock::now();
      if (!ok) die("bare NOOP on the floor's thread failed");
      if (out) out->push_back(us_between(t0, t1));
    }
  };
  auto dispatches = [&](int n, std::vector<double>* out) {
    for (int i = 0; i < n; ++i) {
      auto t = dispatch_once(app, payload_caps);
      if (!t) die("mail_call via the dispatcher failed");
      if (out) out->push_back(*t);
    }
  };

  // Warm-up: opens the pooled session, fills caches, wakes the loops.
  const int warm = std::min(100, o.calls);
  bare_noops(warm, nullptr);
  noop_routes(warm, nullptr);
  spawned_routes(warm, nullptr);
  caps_routes(warm, nullptr);
  inside_routes(warm, nullptr);
  client_noops(warm, nullptr);
  dispatches(warm, nullptr);
  handed(cv_thread, bare_noop_job, warm, nullptr);
  handed(io_thread, bare_noop_job, warm, nullptr);
  handed(cv_thread, empty_job, warm, nullptr);
  handed(io_thread, empty_job, warm, nullptr);

  // Context switches of this process per call of each kind: how often a
  // thread had to be woken for it.
  std::map<const Series*, std::pair<std::uint64_t, std::uint64_t>> switches;  // all, involuntary
  // Keyed by the address of the Series, like the switch counts, so the Series objects must stay
  // where they are until the figures are printed.
  std::map<const Series*, double> cpu_us;  // of the process, all its threads
  // Adds one batch's differences to the totals of its kind, which are divided by the number of
  // calls when printed. Twenty blocks of 100 calls with 400 switches each add up to 8000, and over
  // 2000 calls that prints as 4.00.
  auto counted = [&](const Series* kind, auto&& batch) {
    Switches before = own_switches();
    batch();
    Switches after = own_switches();
    switches[kind].first += after.all - before.all;
    switches[kind].second += after.involuntary - before.involuntary;
    cpu_us[kind] += after.cpu_us - before.cpu_us;
  };
  // The last block may be shorter: 250 calls in blocks of 100 run as 100, 100 and 50. Its medians
  // count as much as any other block's in the per-block figures.
  for (int done = 0, round = 0; done < o.calls; done += o.block, ++round) {
    int n = std::min(o.block, o.calls - done);
    // The NOOP kinds and then the kinds without I/O, each group in an
    // order that turns every block, so that no kind always follows the same one.
    std::vector<double> b, r, rs, fc, fi, c, ec, ei;
    std::vector<std::function<void()>> with_noop{
        [&] { counted(&noop, [&] { bare_noops(n, &b); }); },
        [&] { counted(&floor_cv, [&] { handed(cv_thread, bare_noop_job, n, &fc); }); },
        [&] { counted(&route_noop, [&] { noop_routes(n, &r); }); },
        [&] { counted(&floor_io, [&] { handed(io_thread, bare_noop_job, n, &fi); }); },
        [&] { counted(&route_spawned, [&] { spawned_routes(n, &rs); }); },
    };
    std::vector<std::function<void()>> without{
        [&] { counted(&caps, [&] { caps_routes(n, &c); }); },
        [&] { counted(&empty_cv, [&] { handed(cv_thread, empty_job, n, &ec); }); },
        [&] { counted(&empty_io, [&] { handed(io_thread, empty_job, n, &ei); }); },
    };
    // Round 0 starts with the bare NOOP, round 1 with the condition-variable floor, and round 5
    // with the bare NOOP again. The bodies write into this block's local vectors, whatever the
    // order.
    for (std::size_t k = 0; k < with_noop.size(); ++k) with_noop[(k + round) % with_noop.size()]();
    // Both medians come from the same block, taken moments apart, so a slow drift of the machine
    // or the server affects both and largely cancels in the ratio. The block's samples are kept
    // apart until these ratios are done and only then added to the full series.
    block_ratios.push_back(median(r) / median(b));
    block_cv.push_back(median(r) / median(fc));
    block_io.push_back(median(r) / median(fi));
    counted(&route_inside, [&] { inside_routes(n, &route_inside.us); });
    counted(&client_noop, [&] { client_noops(n, &client_noop.us); });
    for (std::size_t k = 0; k < without.size(); ++k) without[(k + round) % without.size()]();
    block_caps_cv.push_back(median(c) / median(ec));
    block_caps_io.push_back(median(c) / median(ei));
    counted(&dispatched, [&] { dispatches(n, &dispatched.us); });
    using Kept = std::pair<Series*, std::vector<double>*>;
    for (auto [to, from] : {Kept{&noop, &b}, Kept{&route_noop, &r}, Kept{&route_spawned, &rs}, Kept{&floor_cv, &fc},
                            Kept{&floor_io, &fi}, Kept{&caps, &c}, Kept{&empty_cv, &ec}, Kept{&empty_io, &ei}})
      to->us.insert(to->us.end(), from->begin(), from->end());
  }

  std::vector<const Series*> rows{&noop,         &floor_cv,     &floor_io,    &route_noop, &route_spawned,
                                  &route_inside, &client_noop,  &caps,        &empty_cv,   &empty_io,
                                  &dispatched};

  // Both series are declared outside the branch because rows keeps pointers to them until
  // print_table has run.
  Series pipe_unknown{"qdx-call pipe: unknown command (pipe only)", {}};
  Series pipe_caps{"qdx-call pipe: mail_call \"capabilities\"", {}};
  if (pipe) {
    auto pipe_calls = [&](const char* name, const Json& payload, int n, std::vector<double>* out) {
      for (int i = 0; i < n; ++i) {
        Clock::time_point sent;
        auto line = pipe->call(name, payload, std::chrono::milliseconds(30000), &sent);
        if (!line) die(std::string("no answer from qdx-call to ") + name);
        // The unknown command serves as the pipe's own round trip, so any answer to it will do;
        // only the real call has to contain an "ok" field.
        bool unknown = std::string_view(name) == "no_such_command";
        if (!unknown && line->text.find("\"ok\":") == std::string::npos)
          die("qdx-call mail_call failed: " + line->text);
        if (out) out->push_back(us_between(sent, line->at));
      }
    };
    // Never more than the in-process calls. The two kinds alternate block by block, so that they
    // see the same conditions.
    int n = std::min(o.pipe_calls, o.calls);
    pipe_calls("no_such_command", Json::object(), warm, nullptr);
    pipe_calls("mail_call", payload_caps, warm, nullptr);
    for (int done = 0; done < n; done += o.block) {
      int k = std::min(o.block, n - done);
      pipe_calls("no_such_command", Json::object(), k, &pipe_unknown.us);
      pipe_calls("mail_call", payload_caps, k, &pipe_caps.us);
    }
    rows.push_back(&pipe_unknown);
    rows.push_back(&pipe_caps);
  }
  print_table("route", rows, 1.0, "µs");
  // The dispatched series has to stay last: the loops below end the output line when they reach
  // it. A new kind also needs a name in kind_name, which otherwise calls it "dispatched".
  const std::initializer_list<const Series*> kinds{&noop,        &floor_cv,    &floor_io, &route_noop,
                                                    &route_spawned, &route_inside, &client_noop, &caps,
                                                    &empty_cv,    &empty_io,    &dispatched};
  auto kind_name = [&](const Series* kind) {
    return kind == &noop            ? "bare"
           : kind == &floor_cv      ? "floor cv"
           : kind == &floor_io      ? "floor io_context"
           : kind == &route_noop    ? "route from the caller"
           : kind == &route_spawned ? "co_spawn from the caller"
           : kind == &route_inside  ? "route on its loop"
           : kind == &client_noop   ? "client alone"
           : kind == &caps          ? "capabilities"
           : kind == &empty_cv      ? "empty cv"
           : kind == &empty_io      ? "empty io_context"
                                    : "dispatched";
  };
  std::printf("  context switches of the process per call (of them involuntary):\n   ");
  for (const Series* kind : kinds)
    std::printf(" %s %.2f (%.2f)%s", kind_name(kind), static_cast<double>(switches[kind].first) / o.calls,
                static_cast<double>(switches[kind].second) / o.calls, kind == &dispatched ? "\n" : ",");
  // The work a call costs the machine, Dovecot's left out: a route that
  // only waits longer shows here as no more than its floor.
  std::printf("  CPU time of the process per call, µs (user and system, all threads):\n   ");
  for (const Series* kind : kinds)
    std::printf(" %s %.1f%s", kind_name(kind), cpu_us[kind] / o.calls, kind == &dispatched ? "\n" : ",");
  std::printf("    the route from the caller over the condition variable's floor: %+.1f µs\n",
              (cpu_us[&route_noop] - cpu_us[&floor_cv]) / o.calls);

  double bare_median = median(noop.us);
  // The stricter of the two floors is the one the route is held to.
  double floor_median = std::min(median(floor_cv.us), median(floor_io.us));
  // With a route median of 112 µs and floors of 100 and 105 µs this prints 1.120, since the lower
  // floor is the divisor. The ratio uses the medians of all samples; the minimum, median and
  // maximum per block follow below.
  std::printf("  HEADLINE NOOP route from the caller / hand-over floor: ratio of medians %.3f  [target <= 1.1]\n",
              median(route_noop.us) / floor_median);
  std::printf("    against the condition variable %.3f (per block min %.3f, median %.3f, max %.3f),\n",
              median(route_noop.us) / median(floor_cv.us), quantile(block_cv, 0.0), median(block_cv),
              quantile(block_cv, 1.0));
  std::printf("    against the io_context %.3f (per block min %.3f, median %.3f, max %.3f);\n",
              median(route_noop.us) / median(floor_io.us), quantile(block_io, 0.0), median(block_io),
              quantile(block_io, 1.0));
  std::printf("    the floors over the bare NOOP: condition variable %.3f, io_context %.3f\n",
              median(floor_cv.us) / bare_median, median(floor_io.us) / bare_median);
  std::printf("    the route started by co_spawn from the caller's thread instead: %.3f over the floor\n",
              median(route_spawned.us) / floor_median);
  std::printf("  capabilities from the caller / empty hand-over: condition variable %.3f (per block %.3f..%.3f), "
              "io_context %.3f (per block %.3f..%.3f); over the faster %+.1f µs\n",
              median(caps.us) / median(empty_cv.us), quantile(block_caps_cv, 0.0), quantile(block_caps_cv, 1.0),
              median(caps.us) / median(empty_io.us), quantile(block_caps_io, 0.0), quantile(block_caps_io, 1.0),
              median(caps.us) - std::min(median(empty_cv.us), median(empty_io.us)));
  std::printf("  NOOP route from the caller / bare NOOP: ratio of medians %.3f\n",
              median(route_noop.us) / bare_median);
  std::printf("    per block of %d: ratio of medians min %.3f, median %.3f, max %.3f\n", o.block,
              quantile(block_ratios, 0.0), median(block_ratios), quantile(block_ratios, 1.0));
  std::printf("    spread p10..p90: route %.0f..%.0f µs, bare %.0f..%.0f µs; ratio of p90s %.3f\n",
              quantile(route_noop.us, 0.1), quantile(route_noop.us, 0.9), quantile(noop.us, 0.1),
              quantile(noop.us, 0.9), quantile(route_noop.us, 0.9) / quantile(noop.us, 0.9));
  std::printf("  the same route timed on its loop / bare NOOP: ratio of medians %.3f (no hand-over to the caller)\n",
              median(route_inside.us) / bare_median);
  std::printf("  cost over the bare NOOP, medians: from the caller %+.1f µs, on the loop %+.1f µs, "
              "client alone %+.1f µs\n",
              median(route_noop.us) - bare_median, median(route_inside.us) - bare_median,
              median(client_noop.us) - bare_median);
  std::printf("  engine without a command (capabilities from the caller): median %.1f µs, p90 %.1f µs\n",
              median(caps.us), quantile(caps.us, 0.9));
  // Both kinds ask for the same capabilities route, so the difference is what the dispatcher and
  // the JSON payload add to it.
  std::printf("  dispatcher + JSON on top: median %+.1f µs\n", median(dispatched.us) - median(caps.us));
  if (pipe)
    std::printf("  qdx-call pipe, mail_call over its own bare round trip: median %+.1f µs\n",
                median(pipe_caps.us) - median(pipe_unknown.us));

  // Lets go of the account's pooled sessions, so that the later parts do not run beside
  // connections left open by this one.
  on_loop(home, forget(account));
}

void bench_opens(const Options& o, SSL_CTX* ctx) {
  std::printf("\n== 2. Opening a session (%d runs each, taken in turn, 3 warm-up runs each)\n", o.opens);
  for (const Login& login : o.logins) {
    Account account = make_account(o, login);
    Series engine{"open_session (TCP+TLS+greeting+LOGIN+CAPABILITY)", {}};
    Series bare_login{"bare client: TCP+TLS+greeting+LOGIN", {}};
    Series bare_caps{"bare client: TCP+TLS+greeting+LOGIN+CAPABILITY", {}};

    auto engine_open = [&](std::vector<double>* out) {
      // The time is taken inside the coroutine, so the hand-over from this thread is not part of
      // it, whichever executor the runtime gives out.
      Timed t = on_loop(qdx::rt::next_executor(), timed_open(account));
      if (t.error) die("open_session: " + *t.error);
      if (out) out->push_back(t.us);
    };
    auto bare_open = [&](bool with_caps, std::vector<double>* out) {
      std::string error;
      auto t0 = Clock::now();
      auto c = BareImap::connect(ctx, o.host, o.port, error);
      if (!c) die("bare connect: " + error);
      if (!c->greeting() || !c->login(login.user, login.pass)) die("bare login failed for " + login.user);
      // CAPABILITY is asked for separately so that one of the two bare series makes the same
      // exchanges as the engine's open, while the other shows the cost without it.
      if (with_caps && !c->command_ok("CAPABILITY")) die("bare CAPABILITY failed");
      auto t1 = Clock::now();
      if (out) out->push_back(us_between(t0, t1));
      // Closed without LOGOUT, as the engine's session is.
    };

    for (int i = 0; i < 3; ++i) {
      engine_open(nullptr);
      bare_open(false, nullptr);
      bare_open(true, nullptr);
    }
    // Each of the three orders comes up every third run, so 30 runs give 10 of each.
    for (int i = 0; i < o.opens; ++i) {
      // The order turns each run, so that no kind always follows the same one.
      switch (i % 3) {
        case 0:
          engine_open(&engine.us);
          bare_open(false, &bare_login.us);
          bare_open(true, &bare_caps.us);
          break;
        case 1:
          bare_open(false, &bare_login.us);
          bare_open(true, &bare_caps.us);
          engine_open(&engine.us);
          break;
        default:
          bare_open(true, &bare_caps.us);
          engine_open(&engine.us);
          bare_open(false, &bare_login.us);
          break;
      }
    }
    std::printf(" %s\n", login.user.c_str());
    print_table(("open " + login.user).c_str(), {&engine, &bare_login, &bare_caps}, 1000.0, "ms");
    std::printf("  ratio of medians: open_session / bare LOGIN = %.2f, open_session / bare LOGIN+CAPABILITY = %.2f\n",
                median(engine.us) / median(bare_login.us), median(engine.us) / median(bare_caps.us));
  }
}

// ---- 3. quiet IDLE: wake-ups ----

// One IDLE connection as the watchers have it: account, server name, port.
struct IdleTarget {
  Login login;
  std::string host;
  std::uint16_t port = 0;
  // False means the port starts in plain text and is switched over with STARTTLS.
  bool secure = true;
};

// Distinct accounts (the watcher is per user, host and port): every login
// on both server names, over TLS and STARTTLS.
std::vector<IdleTarget> idle_targets(const Options& o) {
  // The nesting below fills TLS targets first. With 3 logins, two host names, both ports and 10
  // watchers, it takes 6 over TLS, then 3 over STARTTLS on the first host and 1 on the second.
  // With fewer combinations than watchers the list is simply shorter.
  std::vector<IdleTarget> out;
  std::vector<std::string> hosts{o.host};
  if (!o.alt_host.empty() && o.alt_host != o.host) hosts.push_back(o.alt_host);
  std::vector<std::pair<std::uint16_t, bool>> ports{{o.port, true}};
  if (o.starttls_port) ports.push_back({o.starttls_port, false});
  for (const auto& [port, secure] : ports)
    for (const std::string& host : hosts)
      for (const Login& l : o.logins)
        if (static_cast<int>(out.size()) < o.watchers) out.push_back({l, host, port, secure});
  return out;
}

// The baseline, in a process of its own so that its wake-ups are its own:
// the same IDLEs, one thread polling their sockets.
int bare_idle_main(const std::vector<IdleTarget>& targets) {
  // main branches off to this function before it sets its own signal handling, so the child has to
  // ignore SIGPIPE itself.
  signal(SIGPIPE, SIG_IGN);
  auto ctx = make_bare_context();
  std::vector<BareImap> conns;
  for (const IdleTarget& t : targets) {
    std::string error;
    auto c = BareImap::connect(ctx.get(), t.host, t.port, error, !t.secure);
    if (!c) die("bare idler: " + error);
    // On the STARTTLS path connect has already read the greeting; waiting for a second one would
    // block for good.
    if (t.secure && !c->greeting()) die("bare idler: no greeting");
    if (!c->login(t.login.user, t.login.pass)) die("bare idler: LOGIN refused");
    if (!c->command_ok("EXAMINE INBOX")) die("bare idler: EXAMINE failed");
    if (!c->write_all("i1 IDLE\r\n")) die("bare idler: IDLE failed");
    for (;;) {
      auto line = c->read_line();
      if (!line) die("bare idler: closed before IDLE's continuation");
      if (line->rfind("+", 0) == 0) break;
    }
    conns.push_back(std::move(*c));
  }
  std::printf("ready\n");
  // Standard output is a pipe here and so fully buffered; without the flush the parent would not
  // see "ready" and would give up after 30 seconds.
  std::fflush(stdout);
  std::uint64_t start = 0, lines = 0;
  std::string input;
  for (;;) {
    // Entry 0 is standard input, so the connection for entry i is conns[i - 1]. poll waits without
    // a timeout, which means the process wakes only for server data or a word from the parent.
    std::vector<pollfd> fds{{0, POLLIN, 0}};
    for (auto& c : conns) fds.push_back({c.fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // One TLS record can carry several lines. Those already decrypted or buffered no longer show
      // on the socket, so poll would not report them, and they have to be read now.
      do {
        if (!conns[i - 1].read_line()) die("bare idler: a connection closed");
        ++lines;
      } while (conns[i - 1].has_buffered());
    }
    if (!fds[0].revents) continue;
    char buf[64];
    ssize_t n = ::read(0, buf, sizeof buf);
    // End of input means the parent is gone or has let go of this child, and the idler ends
    // without a report.
    if (n <= 0) return 0;
    input.append(buf, static_cast<std::size_t>(n));
    // Input is collected across reads, so a word that arrives in two pieces is still found. The
    // text is not removed afterwards, which is why a nonzero start marks that counting has begun
    // and keeps it from being reset.
    if (input.find("go\n") != std::string::npos && !start) {
      start = own_switches().all;
      lines = 0;
    }
    if (input.find("stop\n") != std::string::npos) {
      std::uint64_t now = own_switches().all;
      std::printf("switches %llu lines %llu\n", static_cast<unsigned long long>(now - start),
                  static_cast<unsigned long long>(lines));
      std::fflush(stdout);
      return 0;
    }
  }
}

void bench_idle_quiet(const Options& o, const std::string& self) {
  std::vector<IdleTarget> targets = idle_targets(o);
  std::printf("\n== 3. Quiet IDLE (%zu watchers, %d s without changes): wake-ups\n", targets.size(),
              o.quiet_seconds);
  if (static_cast<int>(targets.size()) < o.watchers)
    std::printf("  only %zu distinct accounts from the logins given\n", targets.size());

  std::vector<std::string> args{self, "--bare-idle"};
  for (const IdleTarget& t : targets) {
    // Five arguments per target, in the order main reads them back for --bare-idle; the two places
    // must change together.
    args.insert(args.end(), {t.host, std::to_string(t.port), t.secure ? "tls" : "starttls", t.login.user,
                             t.login.pass});
  }
  LineChild bare(args);
  if (!bare.take("ready", std::chrono::milliseconds(30000))) die("the bare idler did not get ready");

  std::vector<std::string> ids;
  for (const IdleTarget& t : targets) {
    Account a;
    a.user = t.login.user;
    a.pass = t.login.pass;
    a.imap = {t.host, t.port, t.secure};
    a.smtp = {t.host, 465, true};
    // The callback does nothing, because part 3 wants no event handling in its figures; what was
    // sent is read from the watchers' own push counters afterwards.
    auto id = g_engine->watchers.watch(a, true, [](std::string_view, const Json&) {});
    if (!id) die("mail_watch: " + id.error().message);
    ids.push_back(*id);
  }
  auto all_waiting = [&] {
    for (const std::string& id : ids) {
      auto s = g_engine->watchers.state(id);
      if (!s || !s->idle_waiting) return false;
    }
    return true;
  };
  // Waits up to 3000 times 10 ms, about 30 seconds, and the check after it decides whether that
  // was enough. Starting the count earlier would charge connecting and logging in to the quiet
  // time.
  for (int i = 0; i < 3000 && !all_waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!all_waiting()) die("not every watcher reached its IDLE wait");
  // What the start-up left behind settles first.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  bare.send("go");
  // Read after "go" was written, and the second reading comes before "stop", so both pipe writes
  // stay out of the engine's figures.
  Switches before = own_switches();
  std::this_thread::sleep_for(std::chrono::seconds(o.quiet_seconds));
  Switches after = own_switches();
  bare.send("stop");
  auto report = bare.take("switches ", std::chrono::milliseconds(10000));
  if (!report) die("no report from the bare idler");
  unsigned long long bare_switches = 0, bare_lines = 0;
  std::sscanf(report->text.c_str(), "switches %llu lines %llu", &bare_switches, &bare_lines);

  std::uint64_t pushes = 0;
  for (const std::string& id : ids) pushes += g_engine->watchers.state(id)->pushes;
  std::uint64_t engine_all = after.all - before.all;
  std::uint64_t engine_loops = after.loops - before.loops;
  std::printf("  engine process, all threads: %llu context switches (runtime loops %llu; the rest is this\n"
              "    bench's main thread waking from its sleep)\n",
              static_cast<unsigned long long>(engine_all), static_cast<unsigned long long>(engine_loops));
  std::printf("  bare idler process: %llu context switches, %llu server lines read (keep-alives)\n", bare_switches,
              bare_lines);
  // Division by zero is possible on a very quiet server, where the bare idler may sleep through
  // the whole period; then the engine's count is printed alone.
  if (bare_switches)
    std::printf("  ratio engine / bare: all threads %.2f, loops only %.2f  [target <= 1.2]\n",
                static_cast<double>(engine_all) / static_cast<double>(bare_switches),
                static_cast<double>(engine_loops) / static_cast<double>(bare_switches));
  else
    std::printf("  ratio engine / bare: the bare idler never woke; engine woke %llu times\n",
                static_cast<unsigned long long>(engine_all));
  std::printf("  events sent meanwhile: %llu (none expected)\n", static_cast<unsigned long long>(pushes));

  for (const std::string& id : ids) g_engine->watchers.forget(id);
  // Waits up to about 10 seconds for the watcher tasks to end, since part 4 watches the first
  // login again and should not share the process with tasks that are still shutting down.
  for (int i = 0; i < 1000 && g_engine->watchers.live_tasks() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Between runs the watcher ends IDLE, pauses (idle_pause) and starts IDLE again.
std::chrono::milliseconds settle_time() {
  // The extra half second leaves time for the watcher to send IDLE again after its pause. An
  // APPEND made too early would measure the pause instead of the push.
  return qdx::mail::IdleLimits::standard().pause + std::chrono::milliseconds(500);
}

using NextEvent = std::function<std::optional<Clock::time_point>(std::chrono::milliseconds)>;

// APPENDs from the writer, each timed to the event and, in the same run, to
// the bare idler's EXISTS, so that the server's own delay can be taken off.
void push_runs(const char* section, const std::string& who, int runs, BareImap& writer, int& message,
               BareIdler& idler, const NextEvent& next_event, const std::function<void()>& drain) {
  Series from_ok{who + ": APPEND tagged OK -> event", {}};
  Series from_send{who + ": APPEND sent -> event", {}};
  Series bare{"bare IDLE client: APPEND tagged OK -> EXISTS", {}};
  Series extra{who + ": event - bare EXISTS (same run)", {}};
  int missed = 0;
  // Events left over from before would be taken as the answer to the first APPEND, so both queues
  // are emptied first and again after every run.
  drain();
  idler.clear();
  const auto limit = std::chrono::milliseconds(5000);
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!writer.append("INBOX", test_message(++message))) die("APPEND failed");
    auto t_ok = Clock::now();
    // Waiting for the two in sequence does not distort either time, because both were stamped by
    // other threads on arrival. If nothing comes, a run can take 5 seconds for each.
    auto t_ev = next_event(limit);
    auto t_bare = idler.next(limit);
    // Measured from the tagged OK, this can be below zero, as the server may notify the other
    // session before the writer has read its OK.
    if (t_bare) bare.us.push_back(us_between(t_ok, *t_bare));
    if (!t_ev) {
      ++missed;
    } else {
      from_ok.us.push_back(us_between(t_ok, *t_ev));
      from_send.us.push_back(us_between(t0, *t_ev));
      // Needs both stamps of the same run. An event at 3.0 ms and a bare EXISTS at 2.2 ms after
      // the OK give 0.8 ms, which is what the engine's path adds.
      if (t_bare) extra.us.push_back(us_between(*t_bare, *t_ev));
    }
    std::this_thread::sleep_for(settle_time());
    drain();
    idler.clear();
  }
  print_table(section, {&bare, &from_ok, &from_send, &extra}, 1000.0, "ms");
  if (missed) std::printf("  %d APPENDs brought no event within 5 s\n", missed);
}

void bench_push(const Options& o, SSL_CTX* ctx, PushClock& clock, LineChild* pipe) {
  const Login& login = o.logins.front();
  Account account = make_account(o, login);
  std::printf("\n== 4. IDLE push latency (%s, %d APPENDs from a second session, %lld ms apart)\n", login.user.c_str(),
              o.pushes, static_cast<long long>(settle_time().count()));
  BareImap writer = bare_session(ctx, o.host, o.port, login.user, login.pass);
  BareIdler idler(bare_session(ctx, o.host, o.port, login.user, login.pass));
  // Counts on through both push_runs calls, so the second set of messages does not reuse the
  // numbers of the first.
  int message = 0;

  // In this process: mail_watch and the App's emit.
  {
    auto sink = [&clock](std::string_view event, const Json&) { clock.stamp(event); };
    auto id = g_engine->watchers.watch(account, true, sink);
    if (!id) die("mail_watch: " + id.error().message);
    bool waiting = false;
    // Up to 500 checks 10 ms apart, about 5 seconds. An APPEND before the watcher waits in IDLE
    // would be timed against its start-up.
    for (int i = 0; i < 500 && !waiting; ++i) {
      auto s = g_engine->watchers.state(*id);
      waiting = s && s->idle_waiting;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!waiting) die("the watcher did not reach its IDLE wait");
    push_runs("push", "in-process", o.pushes, writer, message, idler,
              [&](std::chrono::milliseconds limit) { return clock.next(limit); }, [&] { clock.clear(); });
    // Ends the in-process watch before the qdx-call half begins, so that only one of the two
    // watches this account while it is measured.
    g_engine->watchers.watch(account, false, nullptr);
  }

  // Through qdx-call: the event is stamped when its line comes out of the pipe.
  if (pipe) {
    Json acct = account_json(account);
    auto on = pipe->call("mail_watch", Json{{"account", acct}, {"on", true}}, std::chrono::milliseconds(10000));
    if (!on || on->text.find("\"ok\":") == std::string::npos) die("qdx-call mail_watch failed");
    bool active = false;
    // The state of a watcher in the other process can only be asked for through the pipe, so this
    // searches the text of the mail_diagnose answer for an active idle entry, up to 200 times.
    for (int i = 0; i < 200 && !active; ++i) {
      auto d = pipe->call("mail_diagnose", Json{{"account", acct}}, std::chrono::milliseconds(10000));
      active = d && d->text.find("\"idle\":{\"active\":true") != std::string::npos;
      if (!active) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!active) die("the qdx-call watcher did not become active");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string event = "{\"event\":\"mail-imap-push\"";
    push_runs(
        "push qdx-call", "qdx-call", o.pushes, writer, message, idler,
        [&](std::chrono::milliseconds limit) -> std::optional<Clock::time_point> {
          auto line = pipe->take(event, limit);
          if (!line) return std::nullopt;
          return line->at;
        },
        [&] {
          // A limit of 0 takes only what is already queued, so the loop ends as soon as no push
          // line is left. Answers and other events in the queue are not touched.
          while (pipe->take(event, std::chrono::milliseconds(0))) {
          }
        });
    pipe->call("mail_watch", Json{{"account", acct}, {"on", false}}, std::chrono::milliseconds(10000));
    pipe->call("mail_forget", Json{{"account", acct}}, std::chrono::milliseconds(10000));
  }
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      // Skips the colon and the space after it. Systems whose cpuinfo has no "model name" line, as
      // is common on ARM, fall through to the fixed text.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

}  // namespace

int main(int argc, char** argv) {
  // The baseline idler of part 3, started by the bench itself.
  if (argc >= 2 && std::string_view(argv[1]) == "--bare-idle") {
    std::vector<IdleTarget> targets;
    // Targets come as groups of five: host, port, "tls" or "starttls", user, password. An
    // incomplete group at the end is ignored.
    for (int i = 2; i + 4 < argc; i += 5) {
      IdleTarget t{{argv[i + 3], argv[i + 4]}, argv[i],
                   static_cast<std::uint16_t>(std::atoi(argv[i + 1])), std::string_view(argv[i + 2]) == "tls"};
      targets.push_back(std::move(t));
    }
    return bare_idle_main(targets);
  }
  Options o = parse(argc, argv);
  // A peer that hangs up must be an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // The bare context loads OpenSSL's default verify paths, which honour this variable, and the
  // child of part 3 inherits it through environ. Checking here gives a clear message instead of a
  // failed handshake later.
  if (!std::getenv("SSL_CERT_FILE")) die("SSL_CERT_FILE must name the server's CA");
  if (!o.raw.empty()) {
    raw_file = std::fopen(o.raw.c_str(), "w");
    if (!raw_file) die("cannot write " + o.raw);
    std::fprintf(raw_file, "section\tseries\trun\tmicroseconds\n");
  }
  std::printf("mail_bench: %s:%u, %u hardware threads (%s), %s\n", o.host.c_str(), o.port,
              std::thread::hardware_concurrency(), cpu_model().c_str(), OpenSSL_version(OPENSSL_VERSION));

  auto ctx = make_bare_context();
  auto app = std::make_shared<qdx::test::FakeApp>();
  PushClock clock;
  // The lambda refers to clock, which is a local of main and stays alive to the end, because the
  // process leaves through _Exit and not by returning.
  app->on_emit = [&clock](std::string_view event, const Json&) { clock.stamp(event); };
  app->state().manage<qdx::mail::Engine>();
  g_engine = app->state().get<qdx::mail::Engine>();
  std::unique_ptr<LineChild> pipe;
  // Started once and kept for parts 1 and 4. It is a separate process, so its switches and CPU
  // time do not enter the figures that own_switches takes for this one.
  if (!o.qdx_call.empty()) pipe = std::make_unique<LineChild>(std::vector<std::string>{o.qdx_call});

  auto part = [&](char n) { return o.parts.find(n) != std::string::npos; };
  if (part('1')) bench_routes(o, ctx.get(), app, pipe.get());
  if (part('2')) bench_opens(o, ctx.get());
  // The kernel resolves this link to the running binary, so the child is this same program even if
  // it was started by a relative path or the file has since been moved.
  if (part('3')) bench_idle_quiet(o, "/proc/self/exe");
  if (part('4')) bench_push(o, ctx.get(), clock, pipe.get());

  pipe.reset();  // waits for qdx-call to end
  // The final _Exit flushes no streams and runs no destructors, so the raw file, standard output
  // and the qdx-call child each have to be dealt with by hand before it.
  if (raw_file) std::fclose(raw_file);
  std::fflush(stdout);
  // Runtime workers stay parked in the detached pool; leave without
  // running static destructors under them.
  std::_Exit(0);
}
