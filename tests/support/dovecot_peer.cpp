#include "support/dovecot_peer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/command_output.h"

namespace qdx::test {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> capture(const std::string& cmd) {
  auto r = run_command(cmd);
  if (r.status != 0) return std::nullopt;
  return std::move(r.out);
}

namespace {

std::string script() {
  if (const char* peers = std::getenv("QDX_PEERS")) return std::string(peers) + "/dovecot.sh";
  return (fs::path(QDX_TEST_PEERS) / "dovecot.sh").string();
}

// A value as `printf %q` wrote it: plain, in single quotes, or with
// backslash escapes.
std::string unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// Free bytes of the file system at `path` and the memory available, the
// smaller of the two for tmpfs (its pages are memory).
std::uint64_t room_at(const char* path) {
  struct statvfs st {};
  if (::statvfs(path, &st) != 0) return 0;
  std::uint64_t room = std::uint64_t(st.f_bavail) * st.f_frsize;
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  std::uint64_t kib = 0;
  while (std::getline(meminfo, line))
    if (std::sscanf(line.c_str(), "MemAvailable: %" SCNu64 " kB", &kib) == 1) return std::min(room, kib * 1024);
  return 0;
}

// Where the instance's folder goes: on tmpfs when there is room for the
// biggest folders the tests seed (some 1.5 GB), since creating and
// removing a few hundred thousand message files there takes seconds
// instead of minutes on a busy disk; else /tmp.
std::string instance_parent() {
  constexpr std::uint64_t kWanted = 4ull << 30;
  return room_at("/dev/shm") >= kWanted ? "/dev/shm" : "/tmp";
}

}  // namespace

std::map<std::string, std::string> parse_assignments(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    out[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  return out;
}

DovecotPeer& DovecotPeer::get() {
  static DovecotPeer p;
  return p;
}

DovecotPeer::DovecotPeer() {
  if (::geteuid() != 0) {
    reason_ = "needs root: Dovecot's mail processes run as uid 65534";
    return;
  }
  if (!capture("command -v dovecot >/dev/null")) {
    failed_ = true;
    reason_ = "dovecot is not installed (tools/install-deps.sh installs it)";
    return;
  }
  std::string tmpl = instance_parent() + "/qdx-dovecot-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    failed_ = true;
    reason_ = "no temporary folder";
    return;
  }
  tmp_ = tmpl;
  ::chmod(tmp_.c_str(), 0755);  // mail runs as uid 65534 and must reach into it
  dir_ = tmp_ + "/dc";
  // Dovecot's daemons must not inherit the pipe: stdout goes to stderr.
  if (!capture(command("start " + shell_quote(dir_)) + " >&2")) {
    failed_ = true;
    reason_ = "dovecot.sh start failed";
    return;
  }
  std::ifstream in(dir_ + "/env");
  std::stringstream text;
  text << in.rdbuf();
  env_ = parse_assignments(text.str());
  ::setenv("SSL_CERT_FILE", env("CA_FILE").c_str(), 1);
  started_ = true;
}

DovecotPeer::~DovecotPeer() {
  if (tmp_.empty()) return;
  capture(command("stop " + shell_quote(dir_)) + " >&2");
  std::error_code ec;
  fs::remove_all(tmp_, ec);
}

std::string DovecotPeer::command(const std::string& args) const {
  return "bash " + shell_quote(script()) + " " + args;
}

const std::string& DovecotPeer::env(const std::string& key) const {
  auto it = env_.find(key);
  if (it == env_.end()) throw std::runtime_error("no " + key + " in the harness's env");
  return it->second;
}

std::uint16_t DovecotPeer::port(const std::string& key) const {
  return static_cast<std::uint16_t>(std::stoi(env(key)));
}

std::optional<std::string> DovecotPeer::run(const std::string& verb, std::initializer_list<std::string> args) const {
  std::string cmd = verb + " " + shell_quote(dir_);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  return capture(command(cmd));
}

void DovecotTest::SetUp() {
  const DovecotPeer& p = peer();
  if (p.failed()) FAIL() << p.reason();
  if (!p.started()) GTEST_SKIP() << p.reason();
}

}  // namespace qdx::test
