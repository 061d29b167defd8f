// The aiosmtpd peer of tests/peers/smtp.sh for one test binary: started on
// first use with the given certificate, stopped when the binary exits.
// Messages are read back from its spool.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qdx::test {

struct SpoolMessage {
  nlohmann::json meta;  // mail_from, rcpt_tos, mail_options, auth_login, tls
  std::string bytes;    // as the server received them, dot-stuffing undone
};

class SmtpPeer {
 public:
  // nullptr, with `why` set, when the peer cannot run here (no aiosmtpd).
  static SmtpPeer* get(const std::string& cert, const std::string& key, std::string* why) {
    static std::unique_ptr<SmtpPeer> peer;
    static std::string reason;
    static bool tried = false;
    if (!tried) {
      tried = true;
      auto p = std::unique_ptr<SmtpPeer>(new SmtpPeer());
      if (p->start(cert, key, &reason)) peer = std::move(p);
      std::atexit([] {
        if (peer) peer->stop();
      });
    }
    if (why) *why = reason;
    return peer.get();
  }

  // With the certificate of the Dovecot harness whose CA file is given:
  // one CA for both peers.
  static SmtpPeer* for_dovecot(const std::string& ca_file, std::string* why) {
    std::filesystem::path dir = std::filesystem::path(ca_file).parent_path();
    return get((dir / "server.crt").string(), (dir / "server.key").string(), why);
  }

  // The peer reads its user list at every AUTH.
  void add_user(const std::string& user, const std::string& pass) const {
    std::ofstream out(std::filesystem::path(env_.at("SPOOL")).parent_path() / "users", std::ios::app);
    out << user << ":" << pass << "\n";
  }

  std::uint16_t starttls_port() const { return std::uint16_t(std::stoi(env_.at("STARTTLS_PORT"))); }
  std::uint16_t smtps_port() const { return std::uint16_t(std::stoi(env_.at("SMTPS_PORT"))); }
  const std::string& env(const std::string& key) const { return env_.at(key); }

  std::size_t count() const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(env_.at("SPOOL")))
      if (e.path().extension() == ".eml") ++n;
    return n;
  }
  // The message numbered `n` (1-based), waiting up to 10 s for it.
  std::optional<SpoolMessage> message(std::size_t n) const {
    char name[16];
    std::snprintf(name, sizeof name, "%06zu", n);
    std::filesystem::path base = std::filesystem::path(env_.at("SPOOL")) / name;
    for (int i = 0; i < 200 && !std::filesystem::exists(base.string() + ".eml"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(base.string() + ".eml")) return std::nullopt;
    SpoolMessage m;
    m.meta = nlohmann::json::parse(read(base.string() + ".json"));
    m.bytes = read(base.string() + ".eml");
    return m;
  }

 private:
  SmtpPeer() = default;

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string script() {
    if (const char* peers = std::getenv("QDX_PEERS")) return std::string(peers) + "/smtp.sh";
    return std::string(QDX_TEST_PEERS) + "/smtp.sh";
  }

  bool start(const std::string& cert, const std::string& key, std::string* why) {
    char tmpl[] = "/tmp/qdx-smtp-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      *why = "no temporary folder";
      return false;
    }
    dir_ = tmpl;
    std::string cmd = "bash '" + script() + "' start '" + dir_ + "' '" + cert + "' '" + key + "'";
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
      *why = WIFEXITED(rc) && WEXITSTATUS(rc) == 77 ? "python3-aiosmtpd is not installed (tools/install-deps.sh installs it)"
                                                    : "smtp.sh start failed";
      return false;
    }
    std::ifstream in(dir_ + "/env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
  }

  void stop() {
    std::string cmd = "bash '" + script() + "' stop '" + dir_ + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

// In a test body: the peer, or the test failed (a harness that does not
// start or aiosmtpd missing, which the install script provides).
#define QDX_SMTP_PEER(var, cert, key)                                             \
  std::string var##_why;                                                          \
  ::qdx::test::SmtpPeer* var = ::qdx::test::SmtpPeer::get(cert, key, &var##_why); \
  if (!var) FAIL() << var##_why

}  // namespace qdx::test
