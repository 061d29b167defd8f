// One large message fetched with UID FETCH BODY.PEEK[] over TLS from a real
// server on loopback, four ways, each run in a fresh process of its own:
//   client-memory  imap::Client, the literal held in the response;
//   client-file    imap::Client, the literal through a body sink into a file
//                  in the app cache folder;
//   bare-memory    a blocking OpenSSL client reading the literal into one
//                  string of the announced size;
//   bare-file      the same client writing it to a file as it comes.
// Each child connects, logs in and selects first, then takes its idle
// baseline (resident set now, peak reset through /proc/self/clear_refs),
// times the fetch alone, and reports the time, the peak resident set over
// the baseline and a digest of the bytes. See bench/README.md.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "desktop/files/cache_dir.h"
#include "mail/imap/client.h"
#include "net/tls.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace imap = qdx::mail::imap;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ends the process with _Exit, so no destructors or exit handlers run and it can be called from
// inside a coroutine. In a child the status 1 is what makes child() in the parent stop the whole
// benchmark.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "literal_bench: %s\n", what.c_str());
  std::_Exit(1);
}

struct Options {
  // No option sets mailbox and child() does not pass it on, so parent and child agree on the name
  // only because both use this default.
  std::string host, tls_host, user, pass, mailbox = "literal-bench";
  std::uint16_t port = 0;
  // Counts of 1,048,576 bytes: the seeded message is exactly mib << 20 bytes long, headers
  // included.
  std::size_t mib = 50;
  int runs = 5;
  std::string mode;  // set in a child
};

// ---- the message and its digest ----

// Text lines of 76 characters, the same bytes on every run (a 64-bit LCG).
std::string make_message(std::size_t size) {
  std::string m = "From: bench@example.org\r\nTo: bob@example.org\r\nSubject: literal bench\r\n"
                  "Message-ID: <literal-bench@example.org>\r\nContent-Type: text/plain\r\n\r\n";
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  // The 78 is one line with its CRLF and the 2 is the CRLF added at the end, so a full line goes
  // in only while both still fit.
  while (m.size() + 78 + 2 <= size) {
    for (int i = 0; i < 76; ++i) {
      // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus. With such a
      // modulus the low bits repeat quickly, so the next line picks the character from the high
      // bits.
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // sizeof counts the terminating NUL, and taking 1 off keeps it out of the text.
      m += kAlphabet[(x >> 33) % (sizeof kAlphabet - 1)];
    }
    m += "\r\n";
  }
  // Fills what is left with 'x' so the result has exactly the asked size. For 1 MiB, 139 header
  // bytes and 13,441 lines make 1,048,537 bytes; 37 fill bytes and the last CRLF bring that to
  // 1,048,576. The size must be larger than the headers, or this would cut them.
  m.resize(size - 2, 'x');
  return m + "\r\n";
}

// FNV-1a, fed in pieces.
struct Digest {
  // The state carries over between add() calls, so the result depends on the bytes and their order
  // but not on where the pieces are split. That lets a file read in blocks be compared with a
  // message hashed in one go.
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::uint64_t n = 0;
  void add(std::string_view b) {
    // Taken as unsigned char so that a byte above 127 is not sign-extended into the upper bits of
    // h.
    for (unsigned char c : b) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    n += b.size();
  }
};

// ---- memory ----

std::uint64_t status_kib(const char* key) {
  // The key is given with its colon, as in "VmRSS:". strtoull then skips the blanks after it and
  // stops at the unit. A key that is not found gives 0.
  std::ifstream f("/proc/self/status");
  std::string line;
  std::size_t klen = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, klen, key) == 0) return std::strtoull(line.c_str() + klen, nullptr, 10);
  return 0;
}

// The resident set now, with the peak reset to it.
std::uint64_t baseline_kib() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream buffers the "5", so it reaches the kernel only here. Reading the status before this
  // would leave the earlier peak, from connecting and logging in, in VmHWM.
  clear.close();
  return status_kib("VmRSS:");
}

// ---- the bare client ----

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Takes the errors off OpenSSL's queue for this thread, oldest first, and leaves it empty, so a
// second call straight after gives the fallback text.
std::string ssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Makes an IMAP quoted string: a"b becomes "a\"b". A quoted string cannot carry CR or LF, so the
// input must have neither.
std::string imap_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Blocking socket, OpenSSL directly, the engine's protocol range and root
// store (SSL_CERT_FILE); reads in 16 KiB pieces, one TLS record each.
class Bare {
 public:
  explicit Bare(const Options& o) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx_.get()) != 1)
      die("bare TLS settings: " + ssl_errors());
    // With SSL_VERIFY_PEER a certificate that does not check out makes SSL_connect fail, so the
    // handshake below ends the run.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &found) != 0 || !found)
      die("bare: cannot resolve " + o.host);
    // Uses the first address found and does not try the others.
    fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int rc = fd_ < 0 ? -1 : ::connect(fd_, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (rc != 0) die(std::string("bare connect: ") + std::strerror(errno));
    int one = 1;
    // Sends small commands at once instead of holding them back to be merged, so that delay does
    // not get into the timed fetch.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_.reset(SSL_new(ctx_.get()));
    // The name for SNI and the name the certificate is checked against must both be set before
    // SSL_connect. They come from tls_host, so the socket can go to a loopback address while the
    // certificate carries another name.
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_set_tlsext_host_name(ssl_.get(), o.tls_host.c_str()) != 1 ||
        SSL_set1_host(ssl_.get(), o.tls_host.c_str()) != 1 || SSL_connect(ssl_.get()) != 1)
      die("bare TLS handshake: " + ssl_errors());
  }
  ~Bare() {
    // The SSL object goes first because it still refers to the socket. SSL_set_fd leaves ownership
    // of the descriptor here, so it is closed by hand afterwards.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  void write(std::string_view b) {
    // An empty view never reaches SSL_write, whose behaviour for zero bytes is undefined.
    while (!b.empty()) {
      int n = SSL_write(ssl_.get(), b.data(), static_cast<int>(b.size()));
      if (n <= 0) die("bare write: " + ssl_errors());
      b.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // At least one more byte in buf_.
  void fill() {
    char chunk[16384];
    int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) die("bare read: connection ended");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  std::string line() {
    // Each search starts at the front of buf_, so a CR at the end of one read and its LF at the
    // start of the next are still found together. Whatever follows the line stays in buf_ for the
    // next caller.
    std::size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) fill();
    std::string l = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return l;
  }

  // Lines up to the tagged completion, which must be OK.
  void complete(const std::string& tag) {
    for (;;) {
      std::string l = line();
      // The space is part of the match, so waiting for "b1" does not stop at "b10 OK". A matching
      // line has at least tag.size() + 1 characters, which keeps the next compare in range.
      if (l.compare(0, tag.size() + 1, tag + " ") != 0) continue;
      if (l.compare(tag.size() + 1, 2, "OK") != 0) die("bare: " + l);
      return;
    }
  }

  // Sends one command and waits for its completion, so there is never a second one in flight. The
  // text may hold a literal of its own, as in seed(); the CRLF added here then ends the command
  // after it.
  void command(const std::string& text) {
    std::string tag = "b" + std::to_string(++tag_);
    write(tag + " " + text + "\r\n");
    complete(tag);
  }

  // UID FETCH uid BODY.PEEK[]: the literal's bytes go to `take` as they
  // arrive (straight from the read buffer), then the rest of the answer.
  template <class Take>
  std::uint64_t fetch(std::uint32_t uid, Take&& take) {
    std::string tag = "b" + std::to_string(++tag_);
    write(tag + " UID FETCH " + std::to_string(uid) + " BODY.PEEK[]\r\n");
    // The first line after the request must be the one announcing the literal. From "* 1 FETCH
    // (UID 1 BODY[] {52428800}" the last brace gives a size of 52,428,800.
    std::string head = line();
    std::size_t open = head.rfind('{');
    if (open == std::string::npos || head.back() != '}') die("bare: no literal in " + head);
    std::uint64_t size = std::strtoull(head.c_str() + open + 1, nullptr, 10);
    // `take` learns the size before its first add(), so it can reserve space for the whole
    // literal.
    take.start(size);
    std::uint64_t left = size;
    while (left > 0) {
      if (buf_.empty()) {
        // Straight into the taker; buf_ stays for what follows the literal.
        char chunk[16384];
        int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
        if (n <= 0) die("bare read: connection ended in the literal");
        // A read can run past the literal. With 100 bytes left and 150 read, 100 go to `take` and
        // 50 into buf_, where complete() finds the end of the answer.
        std::size_t mine = std::min<std::uint64_t>(left, static_cast<std::size_t>(n));
        take.add(std::string_view(chunk, mine));
        left -= mine;
        buf_.append(chunk + mine, static_cast<std::size_t>(n) - mine);
      } else {
        // The read that brought the announcing line usually brought the first bytes of the literal
        // too. They are handed over here before any direct read, which keeps the bytes in order.
        std::size_t mine = std::min<std::uint64_t>(left, buf_.size());
        take.add(std::string_view(buf_.data(), mine));
        buf_.erase(0, mine);
        left -= mine;
      }
    }
    complete(tag);
    return size;
  }

 private:
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  std::string buf_;
  unsigned tag_ = 0;
};

// ---- the children ----

struct Outcome {
  double ms = 0;
  std::uint64_t peak_over_kib = 0;
  Digest digest;
};

fs::path cache_file() { return qdx::desktop::files::app_cache_dir("literal-bench") / "message.eml"; }

int open_cache_file() {
  // O_TRUNC matters because the file runs share one path: a longer file left from before would
  // otherwise keep its tail and spoil the digest.
  int fd = ::open(cache_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot open " + cache_file().string());
  return fd;
}

void write_fd(int fd, std::string_view b) {
  // write() may take only part of the data, so the rest is offered again until nothing is left.
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n <= 0) die("write to the cache file failed");
    b.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The file's bytes, read back in pieces after the timing.
Digest digest_of_file() {
  Digest d;
  std::ifstream f(cache_file(), std::ios::binary);
  // This 1 MiB buffer stays out of the figures because callers read VmHWM before they call this
  // function. The last, short piece makes read() fail, and the gcount() test in the loop still
  // lets it be added.
  std::vector<char> buf(1 << 20);
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0)
    d.add(std::string_view(buf.data(), static_cast<std::size_t>(f.gcount())));
  return d;
}

Outcome run_bare(const Options& o, bool to_file) {
  Bare b(o);
  b.line();  // greeting
  b.command("LOGIN " + imap_quote(o.user) + " " + imap_quote(o.pass));
  b.command("EXAMINE " + imap_quote(o.mailbox));
  Outcome out;
  // Everything the connection needs is allocated by now, so the peak measured against this value
  // belongs to the fetch alone.
  std::uint64_t base = baseline_kib();
  auto t0 = Clock::now();
  // In both branches the clock is read first, then VmHWM, and only then are the bytes hashed, so
  // neither figure includes the check. Opening and closing the file do count as part of the time,
  // as in run_client().
  if (to_file) {
    struct ToFile {
      int fd;
      void start(std::uint64_t) {}
      void add(std::string_view s) { write_fd(fd, s); }
    } take{open_cache_file()};
    b.fetch(1, take);
    ::close(take.fd);
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.peak_over_kib = status_kib("VmHWM:") - base;
    out.digest = digest_of_file();
  } else {
    struct ToMemory {
      std::string s;
      // One allocation of the full size. Without it the string would grow by copying, and old and
      // new buffers held together would raise the peak well above the message size.
      void start(std::uint64_t n) { s.reserve(n); }
      void add(std::string_view b) { s.append(b); }
    } take;
    b.fetch(1, take);
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.peak_over_kib = status_kib("VmHWM:") - base;
    out.digest.add(take.s);
  }
  return out;
}

// Does the same steps as run_bare() through imap::Client, as a coroutine on this one thread. The
// coroutine uses the locals here by reference, which holds because io.run() returns before they go
// out of scope.
Outcome run_client(const Options& o, bool to_file) {
  asio::io_context io(1);
  Outcome out;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::resolver resolver(io);
        auto found = co_await resolver.async_resolve(o.host, std::to_string(o.port), asio::use_awaitable);
        asio::ip::tcp::socket socket(io);
        co_await asio::async_connect(socket, found, asio::use_awaitable);
        auto tls = co_await qdx::net::tls_handshake(std::move(socket), o.tls_host, 10s);
        if (!tls) die("client TLS handshake failed");
        imap::Client c{imap::Stream(std::move(*tls))};
        auto greeting = co_await c.read_response(10s);
        if (!greeting) die("client: no greeting");
        auto login = co_await c.login(o.user, o.pass, 10s);
        if (!login) die("client: LOGIN failed");
        imap::Command examine("EXAMINE");
        examine.mailbox(o.mailbox);
        auto selected = co_await c.run_ok(std::move(examine), 10s);
        if (!selected) die("client: EXAMINE failed");

        // Same place in the sequence as in run_bare(): after the mailbox is selected and before
        // the clock starts, so the figures of both clients can be compared.
        std::uint64_t base = baseline_kib();
        auto t0 = Clock::now();
        if (to_file) {
          int fd = open_cache_file();
          // Writes each piece in full before returning, like write_fd(), but reports a failure as
          // an error code to the client instead of ending the process.
          imap::BodySink sink{[fd](const imap::SinkSection&, std::uint64_t, std::string_view b) -> std::error_code {
                                while (!b.empty()) {
                                  ssize_t n = ::write(fd, b.data(), b.size());
                                  if (n <= 0) return std::error_code(errno, std::generic_category());
                                  b.remove_prefix(static_cast<std::size_t>(n));
                                }
                                return {};
                              }};
          auto r = co_await c.run("UID FETCH 1 BODY.PEEK[]", 120s, std::move(sink));
          ::close(fd);
          if (!r || !r->ok()) die("client: FETCH into the sink failed");
          out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          out.peak_over_kib = status_kib("VmHWM:") - base;
          // Compares the sink's count with the exact message size, so a literal that went only
          // partly through the sink, or around it, ends the run instead of giving a flattering
          // peak.
          if (r->sunk_bytes != o.mib << 20) die("client: the sink got " + std::to_string(r->sunk_bytes) + " bytes");
          out.digest = digest_of_file();
        } else {
          auto r = co_await c.run("UID FETCH 1 BODY.PEEK[]", 120s);
          if (!r || !r->ok() || r->responses.empty()) die("client: FETCH failed");
          // `r` still holds the whole literal when the peak is read. Hashing follows and walks
          // every section of the FETCH answers that has data.
          out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          out.peak_over_kib = status_kib("VmHWM:") - base;
          for (const auto& resp : r->responses)
            if (const auto* f = resp.get<imap::FetchData>())
              for (const auto& s : f->sections)
                if (s.data) out.digest.add(*s.data);
        }
        // Comes after all the measuring, and its result is ignored, so a failed logout does not
        // lose the run.
        auto bye = co_await c.logout(10s);
        (void)bye;
        done = true;
      },
      [](std::exception_ptr e) {
        // Resolve and connect errors are thrown under use_awaitable and arrive here as the
        // exception.
        if (e) die("client: exception");
      });
  io.run();
  if (!done) die("client: did not finish");
  return out;
}

// ---- the parent ----

void seed(const Options& o) {
  Bare b(o);
  b.line();
  b.command("LOGIN " + imap_quote(o.user) + " " + imap_quote(o.pass));
  // A mailbox of its own, holding exactly the one message as UID 1.
  std::string tag = "s1";
  // Sent with write() rather than command(), because on a first run the mailbox does not exist and
  // the server answers NO, which command() treats as fatal. The loop below reads up to the tagged
  // answer, whatever it says.
  b.write(tag + " DELETE " + imap_quote(o.mailbox) + "\r\n");
  for (std::string l = b.line(); l.compare(0, 3, "s1 ") != 0; l = b.line()) {
  }
  b.command("CREATE " + imap_quote(o.mailbox));
  std::string m = make_message(o.mib << 20);
  // The "+" after the size marks a non-synchronizing literal: the message follows at once, without
  // waiting for the server's go-ahead. The server has to support that extension.
  b.command("APPEND " + imap_quote(o.mailbox) + " {" + std::to_string(m.size()) + "+}\r\n" + m);
}

struct Figures {
  // One entry per counted round; the same index in both vectors is the same run.
  std::vector<double> ms;
  std::vector<double> peak_mib;
};

// Sorts its own copy. For an even count it gives the upper of the two middle values: of 4 values,
// the third smallest. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs this program again with --mode and reads its one-line report from a pipe. The exec gives
// the child a new address space, so the parent's copies of the message do not count in its
// resident set.
Outcome child(const std::string& self, const Options& o, const std::string& mode) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::string port = std::to_string(o.port), mib = std::to_string(o.mib);
    ::execl(self.c_str(), self.c_str(), "--mode", mode.c_str(), "--host", o.host.c_str(), "--tls-host",
            o.tls_host.c_str(), "--port", port.c_str(), "--user", o.user.c_str(), "--pass", o.pass.c_str(),
            "--mib", mib.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. The parent sees a status other than 0 and stops.
    std::_Exit(127);
  }
  ::close(pipefd[1]);
  // The parent has closed its own write end by now; otherwise read() would never report the end.
  // Reading to the end before waitpid also means the child cannot block on a full pipe.
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(mode + " run failed");
  Outcome out;
  unsigned long long peak = 0, h = 0, n = 0;
  // The order and the formats must match the printf at the end of the child branch in main(), with
  // the hash in hexadecimal.
  if (std::sscanf(text.c_str(), "%lf %llu %llx %llu", &out.ms, &peak, &h, &n) != 4) die(mode + ": bad report");
  out.peak_over_kib = peak;
  out.digest.h = h;
  out.digest.n = n;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--tls-host") o.tls_host = v;
    else if (k == "--port") o.port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--user") o.user = v;
    else if (k == "--pass") o.pass = v;
    else if (k == "--mib") o.mib = std::stoul(v);
    else if (k == "--runs") o.runs = std::stoi(v);
    else if (k == "--mode") o.mode = v;
    else die("unknown option " + k);
  }
  if (o.host.empty() || o.port == 0 || o.user.empty()) die("needs --host --tls-host --port --user --pass");
  // Happens before any child starts, so children are always given a name that is already filled
  // in.
  if (o.tls_host.empty()) o.tls_host = o.host;

  // A child's standard output is the pipe to the parent, so nothing but the report may be printed
  // there.
  if (!o.mode.empty()) {
    Outcome r = o.mode == "client-memory" ? run_client(o, false)
                : o.mode == "client-file" ? run_client(o, true)
                : o.mode == "bare-memory" ? run_bare(o, false)
                : o.mode == "bare-file"   ? run_bare(o, true)
                                          : (die("unknown mode " + o.mode), Outcome{});
    std::error_code ec;
    // The digest is already taken, so the file can go. The form with an error code does not throw,
    // and the memory modes simply have no file to remove.
    fs::remove(cache_file(), ec);
    std::printf("%.3f %llu %llx %llu\n", r.ms, static_cast<unsigned long long>(r.peak_over_kib),
                static_cast<unsigned long long>(r.digest.h), static_cast<unsigned long long>(r.digest.n));
    return 0;
  }

  seed(o);
  Digest want;
  // The message comes out the same each time it is made, so the expected digest needs no copy from
  // the server.
  want.add(make_message(o.mib << 20));
  const std::vector<std::string> modes = {"bare-memory", "client-memory", "bare-file", "client-file"};
  std::map<std::string, Figures> figs;
  // The real path of the running program, so that children run the same binary even if it was
  // started through PATH or a link.
  std::string self = fs::canonical("/proc/self/exe").string();
  // One warm-up round (the server's caches), then rounds in a rotating order.
  for (int round = -1; round < o.runs; ++round) {
    for (std::size_t k = 0; k < modes.size(); ++k) {
      // Each counted round starts one mode later: round 0 with bare-memory, round 1 with
      // client-memory, and round 4 with bare-memory again. max() keeps the warm-up's -1 from
      // turning into a huge unsigned number.
      const std::string& mode = modes[(k + static_cast<std::size_t>(std::max(round, 0))) % modes.size()];
      Outcome r = child(self, o, mode);
      if (r.digest.h != want.h || r.digest.n != want.n) die(mode + ": the bytes differ from the message");
      // The warm-up has had its bytes checked like the others; only its figures are dropped.
      if (round < 0) continue;
      figs[mode].ms.push_back(r.ms);
      figs[mode].peak_mib.push_back(static_cast<double>(r.peak_over_kib) / 1024.0);
    }
  }
  const double size_mib = static_cast<double>(o.mib);
  std::printf("message: %zu MiB (%zu bytes), %d runs of each, fresh process per run\n", o.mib, o.mib << 20, o.runs);
  std::printf("  %-14s %12s %12s %14s %16s\n", "", "median ms", "min ms", "peak over MiB", "peak / message");
  for (const std::string& m : modes) {
    const Figures& f = figs[m];
    std::printf("  %-14s %12.1f %12.1f %14.1f %16.3f\n", m.c_str(), median(f.ms),
                *std::min_element(f.ms.begin(), f.ms.end()), median(f.peak_mib), median(f.peak_mib) / size_mib);
  }
  // Ratios of the medians over all rounds, not medians of per-round ratios. Above 1 means the
  // client took longer than the bare one.
  double mem_ratio = median(figs["client-memory"].ms) / median(figs["bare-memory"].ms);
  double file_ratio = median(figs["client-file"].ms) / median(figs["bare-file"].ms);
  // A value of 1 means the peak rose by exactly the size of the message: 55 MiB over the baseline
  // for a 50 MiB message gives 1.1. The target is only printed, and the exit status does not
  // depend on it.
  double peak = median(figs["client-memory"].peak_mib) / size_mib;
  std::printf("HEADLINE into memory: peak RSS over baseline / message %.3f [target <= 1.3]; "
              "time client / bare %.3f\n",
              peak, mem_ratio);
  std::printf("HEADLINE into a file through the sink: peak RSS over baseline %.1f MiB (bare %.1f MiB); "
              "time client / bare %.3f\n",
              median(figs["client-file"].peak_mib), median(figs["bare-file"].peak_mib), file_ratio);
  return 0;
}
