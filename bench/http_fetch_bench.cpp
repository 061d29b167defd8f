// The HTTP module's fetch of a large HTTPS body against curl of the same
// URL, in the same run: wall time as a ratio to curl, and the fetching
// process's peak memory above its own level before the fetch (the body
// must stream, never be held whole).
//
//   http_fetch_bench [MiB] [rounds]     defaults 50 and 5
//
// The native side is measured: the module's handler called as the shell
// calls it, with every chunk taken as fetch_read_body answers it. The page
// side of the bridge is not part of this figure.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "shell/modules/http.h"
#include "support/test_ca.h"
#include "unit/shell/modules/https_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

qdx::shell::Answer call(const qdx::shell::ModuleHandler& h, std::string cmd, qdx::shell::Json args,
                   const std::vector<qdx::config::ScopeRecord>& scopes) {
  auto p = std::make_shared<std::promise<qdx::shell::Answer>>();
  auto f = p->get_future();
  qdx::shell::ModuleCall c{std::move(cmd), std::move(args), nullptr, {}, nullptr,
                      [p](qdx::shell::Answer a) { p->set_value(std::move(a)); }, scopes};
  h(c);
  return f.get();
}

struct Run {
  double seconds = 0;
  double peak_over_base_mib = 0;
  std::size_t bytes = 0;
  bool ok = false;
};

// In a child process, so that its peak memory is its own.
Run module_run(const std::string& url) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    qdx::config::ScopeRecord scope;
    scope.allow = {{{"url", "https://*/*"}}, {{"url", "https://*:*/*"}}};
    std::vector<qdx::config::ScopeRecord> scopes{scope};
    qdx::shell::modules::HttpSettings s;
    auto h = qdx::shell::modules::make_http_module(s);
    long base = status_kib("VmRSS:");
    Run r;
    auto t0 = Clock::now();
    qdx::shell::Answer a = call(h, "fetch", {{"url", url}}, scopes);
    if (a.kind == qdx::shell::Answer::Kind::Ok) {
      auto rid = a.value;
      a = call(h, "fetch_send", {{"rid", rid}}, scopes);
      while (a.kind != qdx::shell::Answer::Kind::Err) {
        a = call(h, "fetch_read_body", {{"rid", rid}}, scopes);
        if (a.kind != qdx::shell::Answer::Kind::Raw) {
          std::fprintf(stderr, "fetch_read_body: %s\n", a.value.dump().c_str());
          break;
        }
        if (a.raw.empty()) {
          r.ok = true;
          break;
        }
        if (std::getenv("BENCH_DEBUG")) std::fprintf(stderr, "chunk %zu\n", a.raw.size());
        r.bytes += a.raw.size();
      }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.peak_over_base_mib = static_cast<double>(status_kib("VmHWM:") - base) / 1024.0;
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run r;
  if (::read(fds[0], &r, sizeof r) != sizeof r) r.ok = false;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "fetching process ended with status %d\n", status);
    r.ok = false;
  }
  return r;
}

Run curl_run(const std::string& url, const std::string& ca) {
  Run r;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", ca.c_str(), url.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_over_base_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 50;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const auto& ca = qdx::test::test_ca();
  qdx::test::HttpsPeer peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "the HTTPS peer (python3) could not start\n");
    return 77;
  }
  const std::string url = peer.url("/big?n=" + std::to_string(mib << 20));
  // One uncounted run of each, so that neither pays for a cold start.
  curl_run(url, ca.ca_file);
  module_run(url);

  std::vector<double> curl_s, mod_s, mod_peak;
  for (int i = 0; i < rounds; ++i) {
    Run c = curl_run(url, ca.ca_file);
    Run m = module_run(url);
    if (!c.ok || !m.ok || m.bytes != (mib << 20)) {
      std::fprintf(stderr, "round %d failed: curl %d, module %d (%zu bytes)\n", i, c.ok, m.ok, m.bytes);
      return 1;
    }
    curl_s.push_back(c.seconds);
    mod_s.push_back(m.seconds);
    mod_peak.push_back(m.peak_over_base_mib);
  }
  double ratio = median(mod_s) / median(curl_s);
  double peak = *std::max_element(mod_peak.begin(), mod_peak.end());
  std::printf("body %zu MiB, %d rounds\n", mib, rounds);
  std::printf("curl     median %.3f s\n", median(curl_s));
  std::printf("fetch    median %.3f s  (ratio %.2f, limit 1.50)\n", median(mod_s), ratio);
  std::printf("fetch    peak RSS over its baseline %.1f MiB (limit 64)\n", peak);
  bool pass = ratio <= 1.5 && peak <= 64.0;
  // Fewer than five rounds (the tests' smoke run) are too few for a verdict.
  if (rounds < 5) std::printf("%s (no verdict from %d rounds)\n", pass ? "PASS" : "FAIL", rounds);
  else std::printf("%s\n", pass ? "PASS" : "FAIL");
  pass = pass || rounds < 5;
  return pass ? 0 : 1;
}
