// What the route benchmarks share: figures (medians, quantiles), a fatal
// exit that leaves the runtime's threads alone, and the bare client, a
// blocking socket with OpenSSL used directly, which is the wire floor every
// route is set against.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qdx::bench {

using Clock = std::chrono::steady_clock;

// The benchmark's name in its messages; set first thing in main.
inline const char* g_name = "bench";

// The runtime's workers are not joined: leave without static destructors.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", g_name, what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
inline double ms_since(Clock::time_point t0) { return ms_between(t0, Clock::now()); }

// Nearest rank; q = 0 is the minimum, 1 the maximum.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}
inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

inline std::string ssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The engine's protocol floor and root store (SSL_CERT_FILE), so that both
// shake hands alike; the handshake is outside every timed call anyway.
inline SslCtx bare_context() {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    die("TLS context: " + ssl_errors());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

inline std::string imap_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Blocking TLS to an IMAP server: lines and literals, no parsing beyond
// what finds the tagged completion. What it reads it hands over as views
// into its buffer, valid until the next read.
class BareImap {
 public:
  BareImap(SSL_CTX* ctx, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
      die("bare client: cannot resolve " + host);
    fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    bool connected = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected) die("bare client: cannot connect to " + host);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_.reset(SSL_new(ctx));
    // The certificate is checked for the name or address, as the engine does.
    in6_addr any{};
    bool is_ip = inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
    X509_VERIFY_PARAM* param = ssl_ ? SSL_get0_param(ssl_.get()) : nullptr;
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 ||
        (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0)) != 1 ||
        SSL_connect(ssl_.get()) != 1)
      die("bare client: TLS handshake: " + ssl_errors());
    std::string_view greeting;
    if (!line(greeting) || !greeting.starts_with("* OK")) die("bare client: no greeting");
  }
  BareImap(const BareImap&) = delete;
  BareImap& operator=(const BareImap&) = delete;
  ~BareImap() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends "TAG text" and reads up to its completion. Every untagged line
  // goes to `each` (without its literals); the literals of the answer are
  // appended to `literals` when given. False unless the completion is OK.
  template <class F>
  bool command(std::string_view text, F&& each, std::vector<std::string>* literals = nullptr) {
    std::string tag = "b" + std::to_string(++tag_);
    std::string wire = tag + " " + std::string(text) + "\r\n";
    if (SSL_write(ssl_.get(), wire.data(), static_cast<int>(wire.size())) != static_cast<int>(wire.size()))
      return false;
    for (;;) {
      std::string_view l;
      if (!line(l)) return false;
      if (l.size() > tag.size() && l.compare(0, tag.size(), tag) == 0 && l[tag.size()] == ' ')
        return l.compare(tag.size() + 1, 2, "OK") == 0;
      each(l);
      while (l.size() > 2 && l.back() == '}') {
        std::size_t n = std::strtoul(l.data() + l.rfind('{') + 1, nullptr, 10);
        std::string bytes;
        if (!read_bytes(n, literals ? &bytes : nullptr)) return false;
        if (literals) literals->push_back(std::move(bytes));
        if (!line(l)) return false;
      }
    }
  }
  bool command(std::string_view text, std::vector<std::string>* literals = nullptr) {
    return command(text, [](std::string_view) {}, literals);
  }

 private:
  bool fill() {
    if (pos_ == buf_.size() || pos_ > (1u << 20)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool line(std::string_view& out) {
    for (;;) {
      std::size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        out = std::string_view(buf_.data() + pos_, end - pos_);
        pos_ = end + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  // `n` bytes; kept in `out` when given, only read otherwise.
  bool read_bytes(std::size_t n, std::string* out) {
    if (out) out->reserve(n);
    while (n > 0) {
      std::size_t take = std::min(n, buf_.size() - pos_);
      if (out) out->append(buf_, pos_, take);
      pos_ += take;
      n -= take;
      if (n > 0 && !fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string buf_;
  std::size_t pos_ = 0;
  unsigned tag_ = 0;
};

}  // namespace qdx::bench
