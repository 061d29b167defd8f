#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.h"

extern char** environ;

namespace qdx {
namespace {

using Clock = std::chrono::steady_clock;

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

// The started child until it is reaped. Whatever path leaves the run, the
// child is killed (with its group) and reaped, never left as a zombie.
class Child {
 public:
  Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }

  // Reaped when it ends, on a thread that nobody waits for.
  void leave() {
    const pid_t pid = std::exchange(pid_, -1);
    try {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the child stays a zombie until this process ends.
    }
  }

  // While the child is unreaped its id cannot be reused, so signalling its
  // group cannot hit a stranger.
  int kill_and_reap() {
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    return reap(0);
  }
  // The wait status; with WNOHANG kRunning while the child still runs.
  // kLost when the status cannot be had (SIGCHLD set to be ignored lets the
  // kernel reap the child itself).
  static constexpr int kRunning = -1;
  static constexpr int kLost = -2;
  int reap(int flags) {
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, flags);
      if (r == pid_) break;
      if (r == 0) return kRunning;
      if (errno != EINTR) {
        status = kLost;
        break;
      }
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  bool own_group_;
};

// Milliseconds for poll until the deadline, rounded up so that a wake-up
// never comes early; -1 without a deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline, Clock::time_point now) {
  if (!deadline) return -1;
  if (*deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : spec.env) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) out.push_back(name + "=" + value);
  return out;
}

void finish(ProcessResult& result, int status) {
  if (status == Child::kLost) {
    result.end = ProcessEnd::Lost;
    result.value = ECHILD;
  } else if (WIFEXITED(status)) {
    result.end = ProcessEnd::Exited;
    result.value = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.end = ProcessEnd::Signaled;
    result.value = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult run_process(const ProcessSpec& spec, const ProcessLimits& limits) {
  ProcessResult result;
  const auto not_started = [&](int error) {
    result.end = ProcessEnd::NotStarted;
    result.value = error;
    return result;
  };

  Fd out_r, out_w;
  if (spec.output == ChildOutput::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return not_started(errno);
    out_r.reset(fds[0]);
    out_w.reset(fds[1]);
  }

  FileActions fa;
  if (!fa.ok()) return not_started(ENOMEM);
  int rc = 0;
  if (spec.input == ChildInput::Null) rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && spec.output == ChildOutput::Pipe) rc = posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
  if (rc == 0 && spec.output == ChildOutput::Null)
    rc = posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && spec.errors == ChildErrors::Null)
    rc = posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // A descriptor some library opened without close-on-exec must not reach
  // the child: held by it, our pipe of another run could stay open.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
#endif
  if (rc != 0) return not_started(rc);

  SpawnAttr attr;
  if (!attr.ok()) return not_started(ENOMEM);
  // Signal mask and ignored signals are inherited across exec; a tool must
  // start with the defaults (an ignored SIGPIPE would make it spin on a
  // closed pipe, an ignored SIGCHLD would break its own waiting).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  rc = posix_spawnattr_setflags(attr.get(), flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0 && spec.own_group) rc = posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc != 0) return not_started(rc);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!spec.env.empty()) {
    env_strings = child_environment(spec);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (limits.max) deadline = start + *limits.max;

  pid_t pid = 0;
  rc = spec.search_path ? posix_spawnp(&pid, spec.program.c_str(), fa.get(), attr.get(), argv.data(), env)
                        : posix_spawn(&pid, spec.program.c_str(), fa.get(), attr.get(), argv.data(), env);
  if (rc != 0) return not_started(rc);
  Child child(pid, spec.own_group);
  out_w.reset();

  const auto tick = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, limits.poll.count()));
  const bool watched = limits.stop || limits.leave;
  // With a stop or leave test no wait may outlast one tick.
  const auto wait_ms = [&](int until_deadline) {
    if (!watched) return until_deadline;
    return until_deadline < 0 ? tick : std::min(until_deadline, tick);
  };
  const auto left = [&] {
    child.leave();
    result.end = ProcessEnd::Left;
    result.value = 0;
    return result;
  };
  const auto end_killed = [&](ProcessEnd end, int value) {
    child.kill_and_reap();
    result.end = end;
    result.value = value;
    return result;
  };

  // The pipe is read while the child runs, so a chatty child never blocks
  // on a full pipe. End of file comes when every writer is gone, the
  // child's descendants included; the deadline bounds the wait for them.
  char buf[8192];
  while (out_r) {
    const int timeout = poll_timeout(deadline, Clock::now());
    if (timeout == 0) return end_killed(ProcessEnd::TimedOut, 0);
    if (limits.stop && limits.stop()) return end_killed(ProcessEnd::Stopped, 0);
    if (limits.leave && limits.leave()) return left();
    pollfd p{out_r.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms(timeout));
    if (ready < 0 && errno != EINTR) {
      return end_killed(ProcessEnd::Lost, errno);
    }
    if (ready <= 0) continue;
    const ssize_t n = ::read(out_r.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return end_killed(ProcessEnd::Lost, errno);
    }
    if (n == 0) {
      out_r.reset();
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    if (result.output.size() + got > limits.max_output) {
      result.output.append(buf, limits.max_output - result.output.size());
      return end_killed(ProcessEnd::OutputTooLarge, 0);
    }
    result.output.append(buf, got);
  }

  if (!deadline && !watched) {
    finish(result, child.reap(0));
    return result;
  }
  // The output is closed, but the child may still run: look at it until
  // the deadline or the stop.
  for (;;) {
    const int status = child.reap(WNOHANG);
    if (status != Child::kRunning) {
      finish(result, status);
      return result;
    }
    if (limits.stop && limits.stop()) return end_killed(ProcessEnd::Stopped, 0);
    if (limits.leave && limits.leave()) return left();
    const int timeout = poll_timeout(deadline, Clock::now());
    if (timeout == 0) return end_killed(ProcessEnd::TimedOut, 0);
    ::poll(nullptr, 0, timeout < 0 ? tick : std::min(timeout, tick));
  }
}

bool program_on_path(std::string_view program, std::string_view path_var) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(path_var.find(':', begin), path_var.size());
    const std::string_view dir = path_var.substr(begin, end - begin);
    std::string candidate(dir);
    if (!candidate.empty()) candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (end == path_var.size()) return false;
    begin = end + 1;
  }
}

}  // namespace qdx
