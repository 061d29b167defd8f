// The import commands at their sizes, each against its floor in the same
// run:
//   import_bench [MIB] [RUNS]
// 1. thunderbird_read of one mbox of MIB MiB (default 1024) through the
//    command table in process, against a bare read() of the same file into
//    one buffer. Each measurement runs in a child of its own, so its peak
//    RSS (ru_maxrss) is its own; an idle child gives the RSS baseline. The
//    command's time is how long the GUI thread is blocked.
// 2. thunderbird_files over a profile of 5,000 mail files, against
//    `find -type f -printf '%P %s\n'` of the same tree.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "desktop/import/commands.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::_Exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const qdx::CommandTable& table() {
  static const qdx::CommandTable t = [] {
    qdx::CommandTable t;
    for (const qdx::CommandRow& r : qdx::desktop::import::command_rows()) t.add(r.name, r.run, r.handler);
    return t;
  }();
  return t;
}

// Runs one command on this thread; the answer's size (raw bytes or JSON
// text), or dies on a failure.
std::size_t call(const std::string& name, qdx::Json args) {
  qdx::shell::Invocation inv;
  inv.name = name;
  inv.payload = std::move(args);
  std::size_t size = 0;
  std::string failure;
  inv.respond = [&](qdx::shell::Answer a) {
    if (a.kind == qdx::shell::Answer::Kind::Raw) size = a.raw.size();
    else if (a.kind == qdx::shell::Answer::Kind::Ok) size = a.json_text().size();
    else failure = a.json_text();
  };
  if (!table().dispatch(inv)) die("unknown command " + name);
  if (!failure.empty()) die(name + ": " + failure);
  return size;
}

std::size_t bare_read(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + p.string());
  std::vector<unsigned char> buf(fs::file_size(p));
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

struct Sample {
  double ms;
  long rss_kib;
};
// Runs f in a child; its wall time (measured in the child) and peak RSS.
template <class F>
Sample in_child(F&& f) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    auto t0 = Clock::now();
    f();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    (void)!::write(pipefd[1], &ms, sizeof ms);
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  double ms = -1;
  if (::read(pipefd[0], &ms, sizeof ms) != sizeof ms) die("child failed");
  ::close(pipefd[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  return {ms, ru.ru_maxrss};
}

void write_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i)
    block += "From user" + std::to_string(i) + "@example.org Mon Jan  1 00:00:00 2024\nSubject: " +
             std::to_string(i * 7919) + "\n\nBody line\n\n";
  block.resize(1u << 20);
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) die("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string t = (fs::temp_directory_path() / "qdx-import-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) die("mkdtemp");
  const fs::path home = fs::canonical(t);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path profile = home / ".thunderbird/p";
  fs::create_directories(profile);
  std::ofstream(profile / "prefs.js") << "// prefs\n";
  std::ofstream(home / ".thunderbird/profiles.ini") << "[Profile0]\nName=p\nPath=p\n";

  // 1. One large mbox.
  const fs::path mbox = profile / "Mail/Local Folders/Inbox";
  write_file(mbox, mib << 20);
  const qdx::Json args = {{"profile", profile.string()}, {"path", "Mail/Local Folders/Inbox"}};
  bare_read(mbox);  // warm the page cache for both sides
  const Sample idle = in_child([] {});
  std::vector<double> cmd_ms, bare_ms;
  long cmd_rss = 0, bare_rss = 0;
  for (int i = 0; i < runs; ++i) {
    Sample b = in_child([&] {
      if (bare_read(mbox) != (mib << 20)) die("short read");
    });
    Sample c = in_child([&] {
      if (call("thunderbird_read", args) != (mib << 20)) die("short answer");
    });
    bare_ms.push_back(b.ms);
    cmd_ms.push_back(c.ms);
    bare_rss = std::max(bare_rss, b.rss_kib);
    cmd_rss = std::max(cmd_rss, c.rss_kib);
  }
  const double file_kib = static_cast<double>(mib << 10);
  std::printf("thunderbird_read %llu MiB: median %.1f ms (GUI thread blocked), bare read %.1f ms, ratio %.2f (%d runs)\n",
              static_cast<unsigned long long>(mib), median(cmd_ms), median(bare_ms), median(cmd_ms) / median(bare_ms),
              runs);
  std::printf("  peak RSS over an idle child: command %.0f MiB = %.2f x file, bare read %.0f MiB = %.2f x file\n",
              (cmd_rss - idle.rss_kib) / 1024.0, (cmd_rss - idle.rss_kib) / file_kib,
              (bare_rss - idle.rss_kib) / 1024.0, (bare_rss - idle.rss_kib) / file_kib);
  fs::remove(mbox);

  // 2. A profile of 5,000 mail files in 50 folders.
  for (int d = 0; d < 50; ++d) {
    const fs::path dir = profile / "Mail/server" / ("f" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / ("m" + std::to_string(f))) << "x";
  }
  const std::string find = "find '" + profile.string() + "' -type f -printf '%P %s\\n' >/dev/null";
  std::vector<double> list_ms, find_ms;
  const int list_runs = 21;
  for (int i = 0; i < list_runs; ++i) {
    auto t0 = Clock::now();
    if (std::system(find.c_str()) != 0) die("find failed");
    find_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    call("thunderbird_files", {{"profile", profile.string()}});
    list_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("thunderbird_files 5,000 files: median %.2f ms, find %.2f ms, ratio %.2f (%d runs)\n", median(list_ms),
              median(find_ms), median(list_ms) / median(find_ms), list_runs);
  fs::remove_all(home);
  return 0;
}
