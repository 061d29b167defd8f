// The loopback HTTPS server of tests/peers/https_peer.py, with a
// certificate of the test CA; ends when this object goes. It runs on the
// system's python3, which tools/install-deps.sh installs: a python3 earlier
// on PATH (pyenv, a virtualenv) may lack what it needs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_ca.h"

namespace qdx::test {

class HttpsPeer {
 public:
  explicit HttpsPeer(const std::string& root = "") {
    const auto& ca = test_ca();
    // Made before the fork: the child of a threaded process must not allocate.
    const std::string script = std::string(QDX_TEST_PEERS) + "/https_peer.py";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (root.empty())
        ::execl(kPython, kPython, script.c_str(), ca.cert_file.c_str(), ca.key_file.c_str(), nullptr);
      else
        ::execl(kPython, kPython, script.c_str(), ca.cert_file.c_str(), ca.key_file.c_str(), root.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      why_ = std::string(kPython) + " " + script + " did not start (" +
             (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : std::string("killed")) +
             "; its error output is above)";
    }
  }
  ~HttpsPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return port_ > 0; }
  // Why the peer is not there.
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string localhost_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

 private:
  static constexpr const char* kPython = "/usr/bin/python3";
  pid_t pid_ = -1;
  std::string why_;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace qdx::test
