// The private Dovecot of tests/peers/dovecot.sh, one per test binary:
// started by the first DovecotTest that runs and stopped when the binary
// exits. Its folder is on tmpfs when there is room (mail of a few hundred
// thousand messages is written and removed in seconds there), else in /tmp.
// Before the first TLS connection of the process it points
// SSL_CERT_FILE at its own CA (the TLS configuration is built once), so a
// binary with Dovecot tests does not use test_ca() (support/test_ca.h) as
// well.
//
// Without root every DovecotTest is skipped (the binary exits 77); without
// Dovecot, which tools/install-deps.sh installs, or with a harness that does
// not start, each one fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qdx::test {

std::string shell_quote(const std::string& s);
// Standard output of a shell command, or nullopt when it failed.
std::optional<std::string> capture(const std::string& cmd);
// NAME=value lines as dovecot.sh writes them (values as `printf %q` does).
std::map<std::string, std::string> parse_assignments(const std::string& text);

class DovecotPeer {
 public:
  // The binary's instance, started on first use.
  static DovecotPeer& get();

  bool started() const { return started_; }
  bool failed() const { return failed_; }
  const std::string& reason() const { return reason_; }
  // The instance's folder (dovecot.sh's DIR).
  const std::string& dir() const { return dir_; }
  // A value of DIR/env; throws when the harness did not write it.
  const std::string& env(const std::string& key) const;
  std::uint16_t port(const std::string& key) const;
  // dovecot.sh with `args` (quoted by the caller) after DIR's verb, e.g.
  // run("token", {user}): its standard output, nullopt when it failed.
  std::optional<std::string> run(const std::string& verb, std::initializer_list<std::string> args) const;

  ~DovecotPeer();
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

 private:
  DovecotPeer();
  std::string command(const std::string& args) const;

  bool started_ = false;
  bool failed_ = false;
  std::string reason_;
  std::string tmp_, dir_;
  std::map<std::string, std::string> env_;
};

// A test on the binary's Dovecot: fails or skips in SetUp as above.
class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override;

  static DovecotPeer& peer() { return DovecotPeer::get(); }
  static const std::string& env(const std::string& key) { return peer().env(key); }
  static std::uint16_t port(const std::string& key) { return peer().port(key); }
};

}  // namespace qdx::test
