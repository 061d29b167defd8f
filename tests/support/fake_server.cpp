/*
 * Plays a scripted TCP server for tests on a thread of its own. The constructor parses the script
 * into steps, prepares a TLS context if one is needed, binds and listens, then starts the thread.
 * That thread accepts one connection at a time and plays steps on it until a closing step, a
 * failure or the end of the script. Send steps only fill a buffer, which the next step of another
 * kind flushes. The test and the server thread share results, marks and gates under one mutex and
 * condition variable, and a pipe wakes the server from its polls when it must stop.
 */
#include "support/fake_server.h"

#include "support/certs.h"
#include "support/openssl_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qdx::test {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a file descriptor, where -1 means none. Moving leaves -1 behind, so a descriptor
// is closed once however often its owner moves, and reset() may be called again without harm.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep -1.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string openssl_error() {
  std::string out;
  // ERR_get_error removes what it returns, so this empties the calling thread's queue. It has to
  // run on the thread where the OpenSSL call failed.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no OpenSSL error queued" : out;
}

// Bytes as a readable C-like literal, for failure messages.
std::string printable(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up are not negative and do not pass for control characters;
  // they are copied unchanged. A tab comes out as \x09.
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out;
}

// ---- the script ----

enum class Op { kExpect, kExpectRegex, kSend, kInject, kPlain, kMark, kGate, kWait, kTls, kTlsFail, kClose, kReset, kExpectEof };

struct Piece {
  bool placeholder = false;
  std::string text;  // literal bytes, or the placeholder's name
};

struct Step {
  Op op;
  int line = 0;        // 1-based, in the script
  std::string source;  // the step as written
  // A template for C:, S: and I: steps; a single literal piece for P: (the bytes) and for M: and
  // G: (the name).
  std::vector<Piece> pieces;
  std::regex regex;
  int wait_ms = 0;
};

// The cast matters: isalpha and isalnum are undefined for negative values, which a plain char may
// hold.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Cuts text into literals and {name} placeholders. A brace that does not open a well-formed name
// stays literal: "{tag} OK {1}" gives the placeholder "tag" and the literal " OK {1}". Empty
// literals are not stored.
std::vector<Piece> split_placeholders(std::string_view s) {
  std::vector<Piece> out;
  std::string lit;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '{' && i + 1 < s.size() && name_start(s[i + 1])) {
      size_t j = i + 2;
      while (j < s.size() && name_char(s[j])) ++j;
      if (j < s.size() && s[j] == '}') {
        if (!lit.empty()) out.push_back({false, std::exchange(lit, {})});
        out.push_back({true, std::string(s.substr(i + 1, j - i - 1))});
        i = j + 1;
        continue;
      }
    }
    lit += s[i++];
  }
  if (!lit.empty()) out.push_back({false, std::move(lit)});
  return out;
}

// Ends the parse with an exception. The script is parsed first in the constructor, so the caller
// sees the error before any socket or thread exists.
[[noreturn]] void bad_script(int line, std::string_view source, std::string_view why) {
  throw std::invalid_argument("fake server script line " + std::to_string(line) + " '" +
                              std::string(source) + "': " + std::string(why));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s, int line, std::string_view source) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) bad_script(line, source, "escape at the end");
    switch (s[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // A digit that is cut off counts as invalid, like a wrong one. For \x1b, hi is 1 and lo is
        // 11, giving 1 * 16 + 11 = 27.
        int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) bad_script(line, source, "\\x needs two hex digits");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: bad_script(line, source, "unknown escape");
    }
  }
  return out;
}

// Turns the script into steps, one for each line that is neither blank nor a comment. Leading
// blanks are dropped, but trailing ones stay in a payload, where they count as data. Whatever can
// be checked before playing is checked here: escapes, regexes, empty names and unbound
// placeholders.
std::vector<Step> parse_script(std::string_view script) {
  std::vector<Step> steps;
  std::vector<std::string> bound;  // names some earlier C: line binds
  int line_no = 0;
  size_t pos = 0;
  // With <=, a script that ends in a newline yields one last empty line, which is skipped. Without
  // a final newline, pos becomes size + 1 and the loop ends.
  while (pos <= script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;

    Step step{};
    step.line = line_no;
    step.source = std::string(line);
    // "K: text" -> text; the one space after the colon separates, the rest is data.
    auto payload = [&](std::string_view key) -> std::optional<std::string_view> {
      if (line.substr(0, key.size()) != key) return std::nullopt;
      std::string_view rest = line.substr(key.size());
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      return rest;
    };
    // Steps without a payload are compared whole, so trailing blanks are trimmed from this copy
    // only.
    std::string_view word = line;
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);

    if (auto p = payload("C:")) {
      step.op = Op::kExpect;
      step.pieces = split_placeholders(*p);
      for (const Piece& piece : step.pieces)
        if (piece.placeholder) bound.push_back(piece.text);
    } else if (auto p = payload("R:")) {
      step.op = Op::kExpectRegex;
      try {
        step.regex = std::regex(std::string(*p), std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        bad_script(line_no, line, std::string("bad regex: ") + e.what());
      }
    } else if (auto p = payload("S:")) {
      step.op = Op::kSend;
      step.pieces = split_placeholders(*p);
    } else if (auto p = payload("I:")) {
      step.op = Op::kInject;
      step.pieces = split_placeholders(*p);
      // Escapes are decoded after the split, so a brace written as \x7b stays a literal and can't
      // open a placeholder. Bound values are not decoded either.
      for (Piece& piece : step.pieces)
        if (!piece.placeholder) piece.text = unescape(piece.text, line_no, line);
    } else if (auto p = payload("P:")) {
      step.op = Op::kPlain;
      step.pieces = {Piece{false, unescape(*p, line_no, line)}};
    } else if (auto p = payload("M:")) {
      step.op = Op::kMark;
      step.pieces = {Piece{false, std::string(*p)}};
      if (step.pieces[0].text.empty()) bad_script(line_no, line, "M: needs a name");
    } else if (auto p = payload("G:")) {
      step.op = Op::kGate;
      step.pieces = {Piece{false, std::string(*p)}};
      if (step.pieces[0].text.empty()) bad_script(line_no, line, "G: needs a name");
    } else if (auto p = payload("W:")) {
      step.op = Op::kWait;
      std::string digits(*p);
      // Seven digits allow at most 9999999 ms, which fits an int, so the stoi below can't
      // overflow.
      if (digits.empty() || digits.size() > 7 ||
          digits.find_first_not_of("0123456789") != std::string::npos)
        bad_script(line_no, line, "W: needs milliseconds");
      step.wait_ms = std::stoi(digits);
    } else if (word == "T") {
      step.op = Op::kTls;
    } else if (word == "T!") {
      step.op = Op::kTlsFail;
    } else if (word == "X") {
      step.op = Op::kClose;
    } else if (word == "X!") {
      step.op = Op::kReset;
    } else if (word == "E") {
      step.op = Op::kExpectEof;
    } else {
      bad_script(line_no, line, "unknown step");
    }
    // Steps are played in script order, so a name bound on an earlier C: line has its value by the
    // time expand() needs it. The binding may come from an earlier connection.
    if (step.op == Op::kSend || step.op == Op::kInject) {
      for (const Piece& piece : step.pieces)
        if (piece.placeholder &&
            std::find(bound.begin(), bound.end(), piece.text) == bound.end())
          bad_script(line_no, line, "{" + piece.text + "} is bound by no earlier C: line");
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// Matches `line` against literal pieces and placeholders; a placeholder takes
// one or more non-space bytes (longest first) and must repeat its value when
// it occurs twice in one line.
bool match_pieces(const std::vector<Piece>& pieces, size_t k, std::string_view line, size_t pos,
                  std::map<std::string, std::string>& got) {
  // Success needs the whole line used up, not just a matching prefix. Both kinds of step forward
  // first compare equal text, so pos never passes the end of the line and substr can't throw.
  if (k == pieces.size()) return pos == line.size();
  const Piece& piece = pieces[k];
  if (!piece.placeholder) {
    if (line.substr(pos, piece.text.size()) != piece.text) return false;
    return match_pieces(pieces, k + 1, line, pos + piece.text.size(), got);
  }
  // The name already has a value from this line, so the same text must stand here again. Values
  // from earlier lines are not in `got` and don't restrict the match.
  if (auto it = got.find(piece.text); it != got.end()) {
    if (line.substr(pos, it->second.size()) != it->second) return false;
    return match_pieces(pieces, k + 1, line, pos + it->second.size(), got);
  }
  size_t run = 0;
  while (pos + run < line.size() && line[pos + run] != ' ') ++run;
  // Tries the longest run first and backs off. For "<{id}>" against "<abc>", the run is "abc>";
  // taking all 4 bytes leaves nothing for ">", so 3 are tried and id becomes "abc".
  for (size_t len = run; len > 0; --len) {
    got[piece.text] = std::string(line.substr(pos, len));
    if (match_pieces(pieces, k + 1, line, pos + len, got)) return true;
  }
  // Drops the last failed try; otherwise an outer placeholder that tries a shorter length would
  // find this name already bound to a stale value.
  got.erase(piece.text);
  return false;
}

// ---- certificates ----

struct ServerCert {
  std::string pem;
  SslCtxPtr ctx;
};

// Call it right after the OpenSSL call it tests, since the message is made from whatever is in the
// error queue.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake server: ") + what + ": " + openssl_error());
}

SslCtxPtr new_server_ctx() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  check(ctx != nullptr, "SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A client that just drops the connection is an EOF here, not an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write report progress after a record, which write_all() adds to its
  // offset. The second flag allows a retry from a different buffer address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // No session tickets: nothing is written after the handshake unless scripted.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx;
}

ServerCert load_cert(const FakeTlsOptions& tls) {
  ServerCert out{{}, new_server_ctx()};
  check(SSL_CTX_use_certificate_chain_file(out.ctx.get(), tls.cert_file.c_str()) == 1,
        "loading the certificate");
  // The certificate goes in first, so OpenSSL can refuse a key that does not belong to it.
  check(SSL_CTX_use_PrivateKey_file(out.ctx.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM) == 1,
        "loading the key");
  // Keeps the file's text as it is, for cert_pem() to hand out.
  std::ifstream in(tls.cert_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  out.pem = text.str();
  return out;
}

ServerCert make_cert(const FakeTlsOptions& tls) {
  IssuedCert issued = issue_cert(tls.names, nullptr, false, tls.expired);
  ServerCert out{issued.cert_pem, new_server_ctx()};
  // These BIOs read straight from the strings in `issued` without copying, so `issued` must
  // outlive them.
  BioPtr cert_bio(BIO_new_mem_buf(issued.cert_pem.data(), static_cast<int>(issued.cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(issued.key_pem.data(), static_cast<int>(issued.key_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(cert && key, "reading the generated certificate");
  // The context takes its own references to the certificate and the key, so the local owners may
  // free theirs on return.
  check(SSL_CTX_use_certificate(out.ctx.get(), cert.get()) == 1, "SSL_CTX_use_certificate");
  check(SSL_CTX_use_PrivateKey(out.ctx.get(), key.get()) == 1, "SSL_CTX_use_PrivateKey");
  return out;
}

// ---- one connection ----

enum class Io { kOk, kEof, kTimeout, kCancelled, kError };

// One accepted, non-blocking socket, with TLS on top once handshake() has run. Reads and writes
// try the operation first and call wait_io() only when it would block. Under TLS that order is
// needed: decrypted bytes may already sit inside the SSL object while poll sees nothing on the
// socket.
class Conn {
 public:
  Conn(Fd fd, int wake) : fd_(std::move(fd)), wake_(wake) {}

  void queue(std::string_view bytes) { out_ += bytes; }
  bool tls() const { return ssl_ != nullptr; }
  const std::string& pending_input() const { return in_; }

  Io flush(Clock::time_point deadline, std::string& err) {
    Io r = write_all(out_, deadline, err);
    // Cleared on failure too, so unsent bytes are never sent again by a later flush.
    out_.clear();
    return r;
  }

  // Straight onto the TCP socket, past TLS when it is on.
  Io write_plain(std::string_view data, Clock::time_point deadline, std::string& err) {
    return write_all(data, deadline, err, true);
  }

  // A line without its CRLF. A line ended by a bare LF is an error: the
  // protocols played here all require CRLF.
  Io read_line(std::string& line, Clock::time_point deadline, std::string& err) {
    constexpr size_t kMaxLine = 1 << 20;
    for (;;) {
      // One read may bring several lines; what follows the first LF stays in in_ for the next
      // call. From "A\r\nB" the caller gets "A", and "B" waits for its line end.
      size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        if (line.empty() || line.back() != '\r') {
          err = "line ended by a bare LF: \"" + printable(line) + "\\n\"";
          return Io::kError;
        }
        line.pop_back();
        return Io::kOk;
      }
      // Reached only while no LF is buffered, so a client that never ends its line can't make the
      // buffer grow without bound.
      if (in_.size() > kMaxLine) {
        err = "line longer than 1 MiB";
        return Io::kError;
      }
      Io r = fill(deadline, err);
      if (r != Io::kOk) return r;
    }
  }

  // Reads until the client closes; data instead is reported in `err`.
  Io expect_eof(Clock::time_point deadline, std::string& err) {
    for (;;) {
      // Checked before reading, so bytes left over from an earlier read_line() count as unexpected
      // data too.
      if (!in_.empty()) {
        err = "the client sent \"" + printable(in_) + "\" instead of closing";
        return Io::kError;
      }
      Io r = fill(deadline, err);
      if (r == Io::kEof) return Io::kOk;
      // A reset also means the client went away.
      if (r == Io::kError && reset_seen_) return Io::kOk;
      if (r != Io::kOk) return r;
    }
  }

  Io handshake(SSL_CTX* ctx, Clock::time_point deadline, std::string& err) {
    // From here on fill() and write_all() go through TLS, because they look at ssl_. The SSL
    // object uses the descriptor but does not own it; fd_ still closes it.
    ssl_.reset(SSL_new(ctx));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
      err = "TLS setup: " + openssl_error();
      return Io::kError;
    }
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a plain
      // "try again" into a failure. The same holds before each SSL_read and SSL_write below.
      ERR_clear_error();
      int r = SSL_accept(ssl_.get());
      if (r == 1) return Io::kOk;
      int e = SSL_get_error(ssl_.get(), r);
      short want = 0;
      if (e == SSL_ERROR_WANT_READ) want = POLLIN;
      else if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      else {
        err = "TLS handshake failed: " + openssl_error();
        handshake_failed_ = true;
        return Io::kError;
      }
      Io w = wait_io(want, deadline);
      if (w != Io::kOk) return w;
    }
  }

  // FIN after everything sent (close_notify first under TLS); then read what
  // the client still sends for a moment, so that closing does not answer
  // unread data with a reset that could destroy our last lines in flight.
  void close_gracefully() {
    if (fd_.get() < 0) return;
    // Called once, this sends our close_notify without waiting for the client's. OpenSSL does not
    // allow the call after a fatal handshake error.
    if (ssl_ && !handshake_failed_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_.get(), SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(200);
    char buf[4096];
    for (;;) {
      // Reads the raw socket even under TLS, since the bytes are thrown away and need no decoding.
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n < 0 && wait_io(POLLIN, until) != Io::kOk) break;
    }
    ssl_.reset();
    fd_.reset();
  }

  void reset() {
    // Linger on with a time of zero makes close() send a reset instead of a FIN.
    struct linger lg {1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ssl_.reset();
    fd_.reset();
  }

  // Closes at once, with no close_notify and no draining. Meant for a client that has gone or a
  // script that has failed; on a closed connection it does nothing.
  void abandon() {
    ssl_.reset();
    fd_.reset();
  }

 private:
  // Waits for the socket, the deadline or a stop. Less than a whole millisecond left truncates to
  // 0 and counts as a timeout.
  Io wait_io(short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Io::kTimeout;
      pollfd fds[2] = {{fd_.get(), events, 0}, {wake_, POLLIN, 0}};
      // The cap keeps a very long wait within poll's int argument. If a slice runs out, the loop
      // works out the time left and polls again.
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Io::kError;
      // Looked at before the socket, so a stop wins even when the client has data ready.
      if (fds[1].revents) return Io::kCancelled;
      if (fds[0].revents) return Io::kOk;  // ready, or an error the next call reports
    }
  }

  // Appends one chunk of input to in_, or tells why none came. It returns after the first bytes,
  // so callers loop until they have what they need.
  Io fill(Clock::time_point deadline, std::string& err) {
    char buf[16384];
    for (;;) {
      short want = POLLIN;
      if (ssl_) {
        ERR_clear_error();
        int n = SSL_read(ssl_.get(), buf, sizeof buf);
        if (n > 0) {
          in_.append(buf, static_cast<size_t>(n));
          return Io::kOk;
        }
        int e = SSL_get_error(ssl_.get(), n);
        // Reached for a close_notify and, because of SSL_OP_IGNORE_UNEXPECTED_EOF, also when the
        // client closes TCP without one.
        if (e == SSL_ERROR_ZERO_RETURN) return Io::kEof;
        // TLS may have to write before it can read on, so the wait must follow what SSL asks for,
        // not the direction of the call.
        if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else if (e != SSL_ERROR_WANT_READ) {
          reset_seen_ = errno == ECONNRESET;
          err = "TLS read: " + openssl_error();
          return Io::kError;
        }
      } else {
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n > 0) {
          in_.append(buf, static_cast<size_t>(n));
          return Io::kOk;
        }
        if (n == 0) return Io::kEof;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          reset_seen_ = errno == ECONNRESET;
          err = std::string("read: ") + std::strerror(errno);
          return Io::kError;
        }
      }
      Io w = wait_io(want, deadline);
      if (w != Io::kOk) return w;
    }
  }

  // Sends all of `data` or returns the reason it could not; part of it may be sent by then.
  // `plain` skips TLS even when it is on. The deadline covers the whole call, not each chunk.
  Io write_all(std::string_view data, Clock::time_point deadline, std::string& err, bool plain = false) {
    size_t off = 0;
    while (off < data.size()) {
      short want = POLLOUT;
      if (ssl_ && !plain) {
        ERR_clear_error();
        int n = SSL_write(ssl_.get(), data.data() + off, static_cast<int>(data.size() - off));
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        int e = SSL_get_error(ssl_.get(), n);
        if (e == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (e != SSL_ERROR_WANT_WRITE) {
          err = "TLS write: " + openssl_error();
          return Io::kError;
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE. SSL_write has no such
        // flag, so run() blocks the signal for that case.
        ssize_t n = ::send(fd_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          err = std::string("write: ") + std::strerror(errno);
          return Io::kError;
        }
      }
      Io w = wait_io(want, deadline);
      if (w != Io::kOk) return w;
    }
    return Io::kOk;
  }

  Fd fd_;
  // Read end of the stop pipe, borrowed from Impl, which must outlive the connection.
  int wake_;
  SslPtr ssl_;
  // Bytes received (decrypted under TLS) but not yet taken as a line.
  std::string in_;
  std::string out_;
  bool handshake_failed_ = false;
  bool reset_seen_ = false;
};

}  // namespace

// State shared by the public methods and the server thread. Steps, options, context, certificate
// text and port are set before the thread starts and don't change afterwards, so they are read
// without the lock. The bindings belong to the server thread alone.
struct FakeServer::Impl {
  std::vector<Step> steps;
  FakeServerOptions options;
  Fd listener;
  Fd wake_read, wake_write;
  SslCtxPtr ctx;
  std::string cert_pem;
  std::uint16_t port = 0;
  std::map<std::string, std::string> bindings;
  // Atomic because the player sets it without the mutex while report() may read it.
  std::atomic<int> current_line{0};

  // Guards done, failures, received, marks, gates and stopping.
  mutable std::mutex mutex;
  // Serves several conditions at once: the script's end, marks, gates and a stop. Hence each
  // change uses notify_all and each waiter checks its own predicate.
  std::condition_variable done_cv;
  bool done = false;
  std::vector<std::string> failures;
  std::vector<std::string> received;
  std::set<std::string> marks;
  std::set<std::string> gates;
  bool stopping = false;
  std::thread thread;

  // Takes the mutex itself, so the caller must not hold it; std::mutex can't be locked twice by
  // one thread.
  void fail(const Step* step, const std::string& what) {
    std::lock_guard lock(mutex);
    if (step)
      failures.push_back("line " + std::to_string(step->line) + " '" + step->source + "': " + what);
    else
      failures.push_back(what);
  }

  std::string expand(const Step& step) const {
    std::string out;
    for (const Piece& piece : step.pieces) {
      if (!piece.placeholder) out += piece.text;
      else if (auto it = bindings.find(piece.text); it != bindings.end()) out += it->second;
    }
    return out;
  }

  std::string describe(Io r, const std::string& err) const {
    switch (r) {
      case Io::kEof: return "the client closed the connection";
      case Io::kTimeout: return "timed out after " + std::to_string(options.step_timeout.count()) + " ms";
      case Io::kCancelled: return "the server was stopped";
      case Io::kError: return err.empty() ? "I/O error" : err;
      case Io::kOk: break;
    }
    return "ok";
  }

  // Waits up to one step timeout for the next client. A timeout or an accept error is recorded
  // against `next`, the step that needed the connection; a stop returns nothing and records no
  // failure.
  std::optional<Conn> accept_one(const Step& next) {
    auto deadline = Clock::now() + options.step_timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        fail(&next, "no connection within " + std::to_string(options.step_timeout.count()) + " ms");
        return std::nullopt;
      }
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return std::nullopt;
      if (!fds[0].revents) continue;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return Conn(Fd(fd), wake_read.get());
      // These errors mean the client left before it was accepted or the call was interrupted, so
      // waiting goes on under the same deadline.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        fail(&next, std::string("accept: ") + std::strerror(errno));
        return std::nullopt;
      }
    }
  }

  // Plays the steps of one connection from `i`; returns false when the script
  // must end (a failure or a stop).
  bool play_connection(Conn& conn, size_t& i) {
    std::string err;
    // Worked out anew at each call, so the flush and the read within one step each get the full
    // timeout.
    auto deadline = [&] { return Clock::now() + options.step_timeout; };
    auto flush = [&](const Step& step) {
      Io r = conn.flush(deadline(), err);
      if (r != Io::kOk) fail(&step, "sending: " + describe(r, err));
      return r == Io::kOk;
    };
    for (; i < steps.size(); ++i) {
      const Step& step = steps[i];
      current_line = step.line;
      switch (step.op) {
        case Op::kSend:
          // Only queued, so that consecutive S: and I: steps go out together. "S: a" and "S: b"
          // before a C: line are flushed as "a\r\nb\r\n". Unlike S:, I: adds no line end.
          conn.queue(expand(step) + "\r\n");
          break;
        case Op::kInject:
          conn.queue(expand(step));
          break;
        case Op::kExpect:
        case Op::kExpectRegex: {
          // The client may be waiting for the queued reply before it sends its next line, so
          // reading first could stall until the timeout.
          if (!flush(step)) return false;
          std::string line;
          Io r = conn.read_line(line, deadline(), err);
          if (r != Io::kOk) {
            fail(&step, describe(r, err));
            return false;
          }
          {
            std::lock_guard lock(mutex);
            // Stored before matching, so a line that fails the step also shows up in received()
            // and report().
            received.push_back(line);
          }
          bool ok = false;
          if (step.op == Op::kExpectRegex) {
            // The regex must cover the whole line; a match somewhere inside is not enough.
            ok = std::regex_match(line, step.regex);
          } else {
            std::map<std::string, std::string> got;
            ok = match_pieces(step.pieces, 0, line, 0, got);
            // A later C: line replaces the value of a name it binds again. After "a1" and then
            // "a2" for {tag}, replies use "a2".
            for (auto& [name, value] : got) bindings[name] = value;
          }
          if (!ok) {
            fail(&step, "got '" + printable(line) + "'");
            return false;
          }
          break;
        }
        case Op::kPlain: {
          if (!flush(step)) return false;
          Io r = conn.write_plain(step.pieces[0].text, deadline(), err);
          if (r != Io::kOk) {
            fail(&step, "sending: " + describe(r, err));
            return false;
          }
          break;
        }
        case Op::kMark: {
          // Everything before the mark is on its way to the client.
          if (!flush(step)) return false;
          std::lock_guard lock(mutex);
          // Marks are never removed, so a wait_mark() that comes later returns at once.
          marks.insert(step.pieces[0].text);
          done_cv.notify_all();
          break;
        }
        case Op::kGate: {
          if (!flush(step)) return false;
          std::unique_lock lock(mutex);
          const std::string& name = step.pieces[0].text;
          // This wait does not poll, so the stop pipe can't end it; the `stopping` flag and the
          // notify in the destructor do. A gate stays open once opened, even if that happened
          // before the script got here.
          bool open = done_cv.wait_for(lock, options.step_timeout,
                                       [&] { return gates.count(name) > 0 || stopping; });
          if (stopping) return false;
          if (!open) {
            // fail() locks the same mutex, so it has to be released first.
            lock.unlock();
            fail(&step, "the gate was not opened within " + std::to_string(options.step_timeout.count()) + " ms");
            return false;
          }
          break;
        }
        case Op::kWait: {
          if (!flush(step)) return false;
          // Sleeps by polling the stop pipe alone, so a stop cuts the wait short. After a timeout
          // or a signal the remaining time is worked out again.
          pollfd fd{wake_read.get(), POLLIN, 0};
          auto until = Clock::now() + std::chrono::milliseconds(step.wait_ms);
          for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) break;
            int n = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (n > 0) return false;  // stopped
          }
          break;
        }
        case Op::kTls:
        case Op::kTlsFail: {
          if (!flush(step)) return false;
          // Bytes in in_ were already taken off the socket as plain text. SSL_accept would not see
          // them, and a later read_line() would return them as if they had come through TLS.
          if (!conn.pending_input().empty()) {
            fail(&step, "the client sent '" + printable(conn.pending_input()) +
                            "' before the TLS handshake");
            return false;
          }
          Io r = conn.handshake(ctx.get(), deadline(), err);
          if (step.op == Op::kTls && r != Io::kOk) {
            fail(&step, describe(r, err));
            return false;
          }
          if (step.op == Op::kTlsFail) {
            if (r == Io::kOk) {
              fail(&step, "the client accepted the TLS handshake");
              return false;
            }
            // Only a failed handshake counts as a refusal, whether by an alert or by a dropped
            // connection. A timeout or a stop proves nothing about the client and fails the step.
            if (r != Io::kError) {
              fail(&step, describe(r, err));
              return false;
            }
            conn.abandon();
            // Closing steps move past themselves before returning, so that run() begins the next
            // connection with the step after them.
            ++i;
            return true;
          }
          break;
        }
        case Op::kClose:
          if (!flush(step)) return false;
          conn.close_gracefully();
          ++i;
          return true;
        case Op::kReset:
          if (!flush(step)) return false;
          conn.reset();
          ++i;
          return true;
        case Op::kExpectEof: {
          if (!flush(step)) return false;
          Io r = conn.expect_eof(deadline(), err);
          if (r != Io::kOk) {
            fail(&step, describe(r, err));
            return false;
          }
          conn.abandon();
          ++i;
          return true;
        }
      }
    }
    // Lines queued by the last steps have no later step to flush them. A failure here is still
    // recorded, although the function returns true.
    if (!steps.empty()) flush(steps.back());
    conn.close_gracefully();
    return true;
  }

  void run() {
    // SSL writes go through write(2): a client gone early must give EPIPE
    // here, not kill the test with SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask belongs to this thread only; the test's other threads keep their own signal
    // handling.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    size_t i = 0;
    // Each round needs a fresh connection. An empty script accepts nobody and is done at once.
    while (i < steps.size()) {
      std::optional<Conn> conn = accept_one(steps[i]);
      if (!conn) break;
      // A connection that starts with T or T! does its own handshake in that step; doing it here
      // as well would run it twice, and T! could not check for a refusal.
      bool implicit = options.tls.implicit && steps[i].op != Op::kTls && steps[i].op != Op::kTlsFail;
      if (implicit) {
        std::string err;
        Io r = conn->handshake(ctx.get(), Clock::now() + options.step_timeout, err);
        if (r != Io::kOk) {
          fail(&steps[i], "implicit TLS: " + describe(r, err));
          break;
        }
      }
      if (!play_connection(*conn, i)) {
        conn->abandon();
        break;
      }
    }
    // From here on new clients are refused instead of sitting in the backlog with nobody to answer
    // them.
    listener.reset();
    std::lock_guard lock(mutex);
    // Set after a failure as well, so it says that the script has ended, not that it passed.
    done = true;
    done_cv.notify_all();
  }
};

// Throws on a bad script, address, certificate or socket. The thread starts last, so a throw
// leaves none running, and the members close what was opened. The socket already listens on
// return, so a client may connect at once.
FakeServer::FakeServer(std::string_view script, FakeServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.steps = parse_script(script);
  s.options = std::move(options);

  bool wants_tls = s.options.tls.implicit;
  for (const Step& step : s.steps) wants_tls |= step.op == Op::kTls || step.op == Op::kTlsFail;
  if (wants_tls) {
    // One path is enough to choose files. If the other is empty, load_cert() throws rather than
    // falling back to a generated certificate.
    bool from_files = !s.options.tls.cert_file.empty() || !s.options.tls.key_file.empty();
    ServerCert cert = from_files ? load_cert(s.options.tls) : make_cert(s.options.tls);
    s.ctx = std::move(cert.ctx);
    s.cert_pem = std::move(cert.pem);
  }

  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, s.options.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(s.options.port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, s.options.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(s.options.port);
    len = sizeof *v6;
  } else {
    throw std::invalid_argument("fake server: not an IP address: " + s.options.address);
  }
  s.listener = Fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.listener.get() < 0) throw std::runtime_error("fake server: socket failed");
  // A fixed port is taken again by the next test while the last
  // connection still lingers.
  int reuse = 1;
  ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s.listener.get(), 16) != 0 ||
      ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("fake server: listen failed: ") + std::strerror(errno));
  // With port 0 the system picks a free one, so the real number is read back through getsockname
  // rather than copied from the options.
  s.port = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe failed");
  s.wake_read = Fd(pipe_fds[0]);
  s.wake_write = Fd(pipe_fds[1]);

  s.thread = std::thread([&s] { s.run(); });
}

// Stops the script wherever it is and waits for the thread. It needs both signals: the flag with
// its notify ends a gate wait, and the pipe ends any poll. The join must come before Impl is
// freed, because the thread uses it throughout.
FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->done_cv.notify_all();
  }
  // The byte is never read, so the pipe stays readable and later polls see the stop as well.
  char c = 'x';
  ssize_t n = ::write(impl_->wake_write.get(), &c, 1);
  (void)n;
  impl_->thread.join();
}

std::uint16_t FakeServer::port() const { return impl_->port; }

const std::string& FakeServer::cert_pem() const { return impl_->cert_pem; }

// True means the script ended within the timeout, even through a failure; check failures() for the
// outcome.
bool FakeServer::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->done_cv.wait_for(lock, timeout, [&] { return impl_->done; });
}

void FakeServer::open_gate(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  impl_->gates.insert(std::string(name));
  impl_->done_cv.notify_all();
}

// The script's end also stops the wait, since a mark not reached by then never will be. The result
// depends on the mark alone, so it is true for a mark set before the script ended.
bool FakeServer::wait_mark(std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  std::string key(name);
  impl_->done_cv.wait_for(lock, timeout, [&] { return impl_->marks.count(key) > 0 || impl_->done; });
  return impl_->marks.count(key) > 0;
}

// Returns a copy made under the lock, since the server thread may still be adding entries;
// received() does the same.
std::vector<std::string> FakeServer::failures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failures;
}

std::vector<std::string> FakeServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// Builds text for a test's failure message: the current script line if still running, then the
// failures, then the client's lines with control bytes made visible.
std::string FakeServer::report() const {
  std::lock_guard lock(impl_->mutex);
  std::string out;
  if (!impl_->done) out += "script still running at line " + std::to_string(impl_->current_line) + "\n";
  for (const std::string& f : impl_->failures) out += "failure: " + f + "\n";
  for (const std::string& r : impl_->received) out += "C> " + printable(r) + "\n";
  return out;
}

}  // namespace qdx::test
