/*
 * Asks the desktop portal for the colour scheme by running gdbus as a child process, and reports
 * whether dark is preferred. read_color_scheme sends the child's output into a pipe, alternates
 * between checking for its exit and draining the pipe, then reads what is left and has
 * parse_color_scheme_reply interpret it. A failed start, a non-zero exit, a timeout, a read error
 * or invalid UTF-8 gives false, just as a reply other than dark does.
 */
#include "desktop/appearance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <system_error>

#include "base/unicode_text.h"

extern char** environ;

namespace qdx {
namespace {

// Sole owner of a descriptor, negative meaning none. reset() stores -1 so that the destructor
// cannot close a number the system has since given to another file.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Takes what the pipe holds now, waiting at most wait_ms; false on EOF or a
// read error.
bool drain(int fd, std::string& out, int wait_ms, bool& failed) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, wait_ms);
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  char buf[4096];
  // poll has reported an event, so this does not block. It takes at most 4096 bytes; the callers
  // loop for the rest.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    failed = true;
    return false;
  }
  if (n == 0) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

ColorScheme parse_color_scheme_reply(std::string_view text) {
  auto at = text.find("uint32");
  if (at == std::string_view::npos) return ColorScheme::None;
  // Skips the six letters of the type name: `(<<uint32 1>>,)` leaves `1>>,)`, whose single digit
  // gives 1, hence Dark.
  std::string_view rest = skip_leading_unicode_space(text.substr(at + 6));
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, v);
  // Rejects a missing number and one too large for 32 bits, such as 4294967296.
  if (n == 0 || ec != std::errc() || p != rest.data() + n) return ColorScheme::None;
  if (v == 1) return ColorScheme::Dark;
  if (v == 2) return ColorScheme::Light;
  return ColorScheme::None;
}

bool read_color_scheme(const ColourProbeLimits& t) {
  using clock = std::chrono::steady_clock;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  Fd rd(fds[0]), wr(fds[1]);

  SpawnActions act;
  posix_spawn_file_actions_addopen(&act.a, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 survives exec, while both original pipe ends are closed there by
  // O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&act.a, wr.fd, 1);
  posix_spawn_file_actions_addopen(&act.a, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"gdbus", "call", "--session", "--timeout", "1", "--dest",
                        "org.freedesktop.portal.Desktop", "--object-path",
                        "/org/freedesktop/portal/desktop", "--method",
                        "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance",
                        "color-scheme", nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "gdbus", &act.a, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return false;
  // The parent's own write end has to go, or the pipe would never report EOF.
  wr.reset();

  // The pipe is read while waiting, so that a chatty child cannot block on
  // a full pipe and run into the time limit.
  const auto start = clock::now();
  const auto deadline = start + t.max;
  std::string out;
  bool open = true, read_failed = false;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    if (clock::now() - start > t.max) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child so it does not stay behind as a zombie, retrying when a signal
      // interrupts the wait.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    int wait_ms = static_cast<int>(t.poll.count());
    if (open)
      open = drain(rd.fd, out, wait_ms, read_failed);
    else
      ::poll(nullptr, 0, wait_ms);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;

  // A helper the tool left behind may hold the pipe open; read only until
  // the probe's time is up.
  while (open && !read_failed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // Without EOF by the deadline the probe fails, even if a complete reply has already been read.
    if (left <= 0) return false;
    open = drain(rd.fd, out, static_cast<int>(left), read_failed);
  }
  if (read_failed || !is_valid_utf8(out)) return false;
  return parse_color_scheme_reply(out) == ColorScheme::Dark;
}

}  // namespace qdx
