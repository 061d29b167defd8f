// A D-Bus bus of a test's own, with no activatable services (a service
// runs only when the test starts it), and a gnome-keyring-daemon on it.
// Both end, by their PIDs, when their objects go.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qdx::test {

// fork + exec with extra environment; stdin from `input` when given.
inline pid_t start_child(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         const std::string& input = "") {
  int in[2] = {-1, -1};
  // With close-on-exec the child's program does not inherit the write end, so it sees end of input
  // once the parent closes its own. The dup2 onto 0 clears the flag for the copy.
  if (!input.empty() && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (in[0] >= 0) ::dup2(in[0], 0);
    int null = ::open("/dev/null", O_RDWR);
    // Without input the child reads end of file at once instead of sharing the test's stdin.
    if (in[0] < 0) ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    // execvp takes non-const pointers but does not write through them; they point into argv, so no
    // strings are copied.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (in[0] >= 0) {
    ::close(in[0]);
    if (::write(in[1], input.data(), input.size()) < 0) {
    }
    ::close(in[1]);
  }
  // A positive pid means only that fork worked: a program that could not be executed shows up
  // later as exit status 127.
  return pid;
}

inline void stop_child(pid_t& pid) {
  // Besides skipping a child that never started, this keeps kill from getting 0 or -1, which
  // address a process group or every reachable process.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Once reaped, the number may be reused by another process, so a second call must do nothing.
  pid = -1;
}

inline int run_child(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     const std::string& input = "") {
  pid_t pid = start_child(argv, env, input);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, like a failed start, so 0 always means a normal exit with
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The constructor starts the daemon and waits for its socket, but a failed start is reported only
// by ok(), which callers check before using the address.
class PrivateBus {
 public:
  // With service_dir, the services described there can be started on
  // demand (and are listed as activatable).
  explicit PrivateBus(std::filesystem::path dir, const std::filesystem::path& service_dir = {})
      : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before the daemon starts.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen>"
        << (service_dir.empty() ? std::string() : "<servicedir>" + service_dir.string() + "</servicedir>")
        << "<auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the daemon our direct child, so pid_ is the process that stop_child signals
    // and reaps.
    pid_ = start_child({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
    // The socket's file is there from its bind, a moment before the daemon
    // listens: until then a client is refused.
    for (int i = 0; i < 300 && !accepts(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends when its 300 waits of 10 ms run out, so the socket is probed once more.
    ok_ = pid_ > 0 && accepts(socket);
  }
  ~PrivateBus() { stop_child(pid_); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

  static bool accepts(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // Equal length is refused too, leaving room for the final zero: with the 108 bytes Linux has
    // here, 107 characters fit. The copy adds no terminator; the zeroed struct supplies it.
    if (path.size() >= sizeof addr.sun_path) return false;
    path.copy(addr.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  // Asks the bus itself, not the named service, so the question does not start that service. An
  // unowned name gets an error reply, which makes dbus-send exit nonzero.
  bool has_owner(const std::string& name) const {
    return run_child({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:" + name}) == 0;
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// gnome-keyring-daemon with its secrets component, its login keyring
// unlocked, its files under dir.
class KeyringDaemon {
 public:
  // Takes only the address from the bus and keeps no reference. Declare this object after its bus,
  // so that the daemon is stopped first.
  KeyringDaemon(const PrivateBus& bus, std::filesystem::path dir) : dir_(std::move(dir)) {
    for (const char* sub : {"home", "data", "config", "run"}) std::filesystem::create_directories(dir_ / sub);
    // A runtime directory must be accessible to its owner alone.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    // Pointing home and the XDG directories below dir_ keeps the daemon off the user's own keyring
    // files.
    env_ = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    // --unlock reads the password from stdin up to its end, which start_child provides by closing
    // the pipe. --foreground keeps the daemon our direct child.
    pid_ = start_child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env_,
                       "testpass");
    // Owning the name shows that the daemon can be reached by clients. Each probe runs a dbus-send
    // process, so 300 rounds take longer than their 3 seconds of sleep.
    for (int i = 0; i < 300 && pid_ > 0 && !bus.has_owner("org.freedesktop.secrets"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok_ = pid_ > 0 && bus.has_owner("org.freedesktop.secrets");
  }
  ~KeyringDaemon() { stop_child(pid_); }
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  bool ok() const { return ok_; }
  // The environment for secret-tool and other clients of this keyring.
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }

 private:
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace qdx::test
