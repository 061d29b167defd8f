/*
 * Receives the redirect that ends a browser sign-in over plain HTTP on 127.0.0.1. Opening a
 * listener and serving it are separate steps that share only a process-wide table: the first call
 * stores the socket under its port, a later one takes it out by that port, and the socket then
 * belongs to the serving loop. That loop handles one visitor at a time, reading up to a request
 * line, cutting the target out of it and answering. Both the wait for visitors and the wait for
 * their bytes run in short slices, so the end of the program is noticed soon.
 */
#include "trust/oauth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "base/worker_pool.h"
#include "trust/shared/marked_mutex.h"

namespace qdx::trust::oauth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestBytes = 8192;
// How long a wait on a visitor goes without a look at the program's end.
constexpr std::chrono::milliseconds kStopLook{200};

// The program is ending: nobody waits for the sign-in any more.
bool ending() { return shared_workers().stopping(); }

// The map owns the sockets waiting to be served; by_port is touched only while mu is held.
struct ListenerTable {
  shared::MarkedMutex mu;
  std::map<std::uint16_t, Fd> by_port;
};

// The table is never deleted, so no static destructor can pull it away from a thread still using
// it at exit.
ListenerTable& listeners() {
  static ListenerTable* t = new ListenerTable();  // listeners live until the process ends
  return *t;
}

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Up to the first CRLF, 8,192 bytes, the end of the visitor's data or the
// bound, whichever comes first: a request line may arrive in pieces.
std::string receive_request(int fd, Clock::duration bound) {
  std::string got;
  // Fixed once, so a visitor sending byte by byte cannot stretch the bound.
  const auto until = Clock::now() + bound;
  char buf[kRequestBytes];
  while (got.size() < kRequestBytes && got.find("\r\n") == std::string::npos && !ending()) {
    // Rounded up, so a remainder under 1 ms still waits instead of becoming zero. With 450 ms left
    // and a silent visitor the polls last 200, 200 and 50 ms; only the last finds left within
    // kStopLook and ends the loop.
    auto left = std::max(std::chrono::milliseconds(0),
                         std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kStopLook).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && left > kStopLook) continue;
    if (ready <= 0) break;
    // Asking only for the remaining room keeps got within kRequestBytes. On end of data or an
    // error, what has arrived so far is still returned.
    ssize_t n = ::recv(fd, buf, kRequestBytes - got.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

std::string_view loopback_success_page() {
  static constexpr std::string_view page =
      "<!doctype html><meta charset=utf-8><title>Quendarimox.app</title>"
      "<body style=\"font-family:sans-serif;padding:3em;text-align:center\">"
      "<h2>Anmeldung abgeschlossen</h2>"
      "<p>Sie können dieses Fenster schließen und zu Quendarimox.app zurückkehren.</p>"
      "</body>";
  return page;
}

std::string loopback_success_answer() {
  std::string_view page = loopback_success_page();
  // Content-Length counts bytes, not characters: an umlaut in the page counts as two.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

std::string_view loopback_refusal_answer() {
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

Result<std::uint16_t, std::string> open_loopback_listener() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return err(system_error_text(errno));
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return err(system_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back the number it chose.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return err(system_error_text(errno));
  if (::listen(fd.get(), 128) != 0) return err(system_error_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return err(system_error_text(errno));
  std::uint16_t port = ntohs(addr.sin_port);

  auto& table = listeners();
  auto guard = table.mu.lock();
  if (!guard) return err(std::string(shared::kBrokenLockText));
  table.by_port[port] = std::move(fd);  // an older one under the port is closed
  return port;
}

// Removing the entry under the lock means one caller gets the socket and a second call for that
// port gets the error. Serving then runs without holding the lock.
Result<Fd, std::string> take_loopback_listener(std::uint16_t port) {
  auto& table = listeners();
  auto guard = table.mu.lock();
  if (!guard) return err(std::string(shared::kBrokenLockText));
  auto it = table.by_port.find(port);
  if (it == table.by_port.end()) return err(std::string("Kein Anmeldeport"));
  Fd fd = std::move(it->second);
  table.by_port.erase(it);
  return fd;
}

// For "GET /?code=abc HTTP/1.1", piece 0 is "GET" and piece 1, "/?code=abc", is returned. Text
// with fewer than two pieces gives an empty target, which the serving loop answers with 404.
std::string loopback_request_target(std::string_view received) {
  std::string text = utf8_lossy(received);
  std::string_view rest = text;
  for (int piece = 0;; ++piece) {
    rest = skip_leading_unicode_space(rest);
    if (rest.empty()) return {};
    std::size_t end = 0;
    for (std::size_t i = 0; i < rest.size();) {
      auto cp = decode_utf8(rest, i);  // always well-formed after utf8_lossy
      if (!cp || is_unicode_space(*cp)) break;
      // Decoding has already moved i past the character, so end trails it and excludes the space
      // that stops the loop.
      end = i;
    }
    if (piece == 1) return std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

Result<std::string, std::string> serve_loopback_redirect(Fd listener, const LoopbackLimits& limits) {
  // A blocking accept would sit through both the deadline and the program's end.
  if (!set_blocking(listener.get(), false)) return err(system_error_text(errno));
  const auto deadline = Clock::now() + limits.overall;
  for (;;) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (ending()) return err(std::string(kPoolStoppedText));
        if (Clock::now() > deadline) return err(std::string("Zeitüberschreitung bei der Anmeldung"));
        std::this_thread::sleep_for(limits.poll);
        continue;
      }
      return err(system_error_text(errno));
    }
    Fd conn(c);
    set_blocking(conn.get(), true);
    // With 2 s left overall, a 5 s receive limit shrinks to 2 s. Past the deadline it is zero,
    // which still reads bytes already waiting.
    auto bound = std::min<Clock::duration>(limits.receive, std::max<Clock::duration>(Clock::duration::zero(),
                                                                                      deadline - Clock::now()));
    std::string target = loopback_request_target(receive_request(conn.get(), bound));
    // Browsers may also ask for things like an icon; such visitors get the 404 and the wait goes
    // on.
    if (target.find("code=") != std::string::npos || target.find("error=") != std::string::npos) {
      (void)send_all(conn.get(), loopback_success_answer());  // a lost answer is the visitor's loss
      return target;
    }
    (void)send_all(conn.get(), loopback_refusal_answer());
    conn.reset();
    if (ending()) return err(std::string(kPoolStoppedText));
    // Visitors one after another must not hold the wait open past its limit.
    if (Clock::now() > deadline) return err(std::string("Zeitüberschreitung bei der Anmeldung"));
  }
}

}  // namespace qdx::trust::oauth
