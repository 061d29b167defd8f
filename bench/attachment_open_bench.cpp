// open_attachment of one large file (the body in memory, the copy written,
// the default program started) against cp plus xdg-open of the same bytes,
// alternately in one run. The default program is a recorder set up in
// temporary XDG folders; it writes its argument into a FIFO, and each run
// ends when that line has arrived and the process has exited.
//   build/bench/attachment_open_bench QDX_CALL [MIB] [RUNS]
// Exits 1 when the targets are missed (from five rounds on).
// Three kinds, each a child process of its own so that wait4 gives its
// peak RSS:
//   dispatch  a fork of this program reads the file into memory and runs
//             open_attachment through the program's dispatcher
//   qdx-call  qdx-call with "open_attachment @<FILE x-file-name=..."
//   baseline  sh -c 'cp FILE COPY && xdg-open COPY'
// and, for the RSS, both of ours idle (clear_temp_files instead).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "base/worker_pool.h"
#include "bench/bench_support.h"
#include "shell/api/app.h"
#include "shell/api/state.h"
#include "shell/desktop_services.h"

namespace fs = std::filesystem;
using qdx::bench::Clock;
using qdx::bench::die;

namespace {

fs::path g_root;
fs::path g_fifo;
// Held open for reading and writing, so that it never reports an end.
int g_fifo_fd = -1;
fs::path g_source;

struct Run {
  double ms = 0;
  double maxrss_mib = 0;
};

qdx::shell::Bytes read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + p.string());
  struct stat st {};
  ::fstat(fd, &st);
  qdx::shell::Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t at = 0;
  while (at < out.size()) {
    ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n <= 0) die("short read of " + p.string());
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// The application of the command driver (tools/qdx_call.cpp) in a child
// without a GUI loop: no windows, the program's own desktop services, so
// that the opener starts the default program as it does in the program.
class ChildApp : public qdx::shell::App {
 public:
  std::shared_ptr<qdx::shell::Window> window(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<qdx::shell::Window>> windows() override { return {}; }
  void emit(std::string_view, const qdx::shell::Json&) override {}
  void emit_to(std::string_view, std::string_view, const qdx::shell::Json&) override {}
  bool run_on_gui(std::function<void()> fn) override {
    fn();
    return true;
  }
  void exit(int) override {}
  qdx::shell::StateMap& state() override { return state_; }
  qdx::shell::DesktopServices& desktop() override { return desktop_; }

 private:
  qdx::shell::StateMap state_;
  qdx::shell::NativeDesktop desktop_{*this};
};

// The child's body for the dispatch kind: answers on stdout, exits.
[[noreturn]] void dispatch_child(bool idle) {
  auto app = std::make_shared<ChildApp>();
  qdx::shell::Invocation inv;
  inv.app = app;
  if (idle) {
    inv.name = "clear_temp_files";
    inv.payload = qdx::shell::Json::object();
  } else {
    inv.name = "open_attachment";
    inv.payload = read_whole(g_source);
    inv.headers = {{"x-file-name", "bench.pdf"}};
  }
  std::promise<std::string> answer;
  auto got = answer.get_future();
  inv.respond = [&answer](qdx::shell::Answer a) {
    answer.set_value((a.kind == qdx::shell::Answer::Kind::Ok ? "ok " : "err ") + a.json_text());
  };
  if (!qdx::dispatch_command(inv)) die("open_attachment not in the table");
  std::string text = got.get();
  qdx::shared_workers().stop();
  if (!text.starts_with("ok ")) std::fprintf(stderr, "attachment_open_bench: %s answered %s\n", inv.name.c_str(), text.c_str());
  std::_Exit(text.starts_with("ok ") ? 0 : 3);
}

// Waits for the recorder's one line (when a launch is expected) and the
// child's exit; the time since t0 is taken when both have happened.
Run finish(pid_t pid, Clock::time_point t0, bool launches) {
  if (launches) {
    // A line of the recorder's, ending in a line feed; 30 s at most.
    for (char c = 0; c != '\n';) {
      struct pollfd p {g_fifo_fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1 || ::read(g_fifo_fd, &c, 1) != 1) {
        ::kill(pid, SIGKILL);
        die("the recorder was not started");
      }
    }
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) die("wait4");
  Run r{qdx::bench::ms_since(t0), static_cast<double>(ru.ru_maxrss) / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a child failed, status " + std::to_string(status));
  return r;
}

Run run_dispatch(bool idle) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) dispatch_child(idle);
  return finish(pid, t0, !idle);
}

Run run_qdx_call(const std::string& qdx_call, bool idle) {
  int in[2];
  if (::pipe(in) != 0) die("pipe");
  std::string line = idle ? "clear_temp_files\n" : "open_attachment @<" + g_source.string() + " x-file-name=bench.pdf\n";
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(qdx_call.c_str(), qdx_call.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write to qdx-call");
  ::close(in[1]);
  return finish(pid, t0, !idle);
}

Run run_baseline(int n) {
  fs::path copy = g_root / "copies" / std::to_string(n) / "bench.pdf";
  fs::create_directories(copy.parent_path());
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl("/bin/sh", "sh", "-c", "cp \"$1\" \"$2\" && exec xdg-open \"$2\"", "sh", g_source.c_str(), copy.c_str(),
            nullptr);
    ::_exit(127);
  }
  return finish(pid, t0, true);
}

void set_up_desktop(std::size_t mib) {
  g_root = fs::temp_directory_path() / ("qdx-open-bench-" + std::to_string(::getpid()));
  fs::remove_all(g_root);
  for (const char* d : {"home", "cache", "data/applications", "config", "run"}) fs::create_directories(g_root / d);
  g_fifo = g_root / "launched";
  if (::mkfifo(g_fifo.c_str(), 0600) != 0) die("mkfifo");
  g_fifo_fd = ::open(g_fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (g_fifo_fd < 0) die("cannot open the FIFO");
  fs::path recorder = g_root / "record.sh";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << g_fifo.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  const char* types = "application/pdf;application/octet-stream;";
  std::ofstream(g_root / "data/applications/recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string() << " %f\nMimeType=" << types
      << "\n";
  std::ofstream(g_root / "config/mimeapps.list")
      << "[Default Applications]\napplication/pdf=recorder.desktop\napplication/octet-stream=recorder.desktop\n";
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (g_root / "run").c_str(), 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                        "DISPLAY", "BROWSER"})
    ::unsetenv(v);
  // xdg-open asks the desktop's database only when it sees a display;
  // nothing here connects to it.
  ::setenv("WAYLAND_DISPLAY", "qdx-bench-no-display", 1);
  // Incompressible and the same every run: a PDF head, then an LCG.
  g_source = g_root / "bench.pdf";
  std::string data(mib << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < data.size(); i += 8) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    for (std::size_t k = 0; k < 8 && i + k < data.size(); ++k) data[i + k] = static_cast<char>(x >> (8 * k + 3));
  }
  data.replace(0, 9, "%PDF-1.7\n");
  std::ofstream(g_source, std::ios::binary) << data;
}

}  // namespace

int main(int argc, char** argv) {
  qdx::bench::g_name = "attachment_open_bench";
  if (argc < 2) die("usage: attachment_open_bench QDX_CALL [MIB] [RUNS]");
  const std::string qdx_call = argv[1];
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 11;
  ::signal(SIGPIPE, SIG_IGN);
  set_up_desktop(mib);

  // One uncounted round warms the page cache and xdg-mime's own look-ups.
  run_baseline(-1);
  run_dispatch(false);
  run_qdx_call(qdx_call, false);
  std::vector<double> t_base, t_disp, t_call, r_base, r_disp, r_call, r_disp_idle, r_call_idle, ratio_disp, ratio_call,
      t_disp_idle, t_call_idle;
  for (int i = 0; i < runs; ++i) {
    // The order turns each round so that neither kind always follows the other.
    Run b, d, c;
    if (i % 2 == 0) {
      b = run_baseline(i);
      d = run_dispatch(false);
      c = run_qdx_call(qdx_call, false);
    } else {
      c = run_qdx_call(qdx_call, false);
      d = run_dispatch(false);
      b = run_baseline(i);
    }
    Run di = run_dispatch(true), ci = run_qdx_call(qdx_call, true);
    t_base.push_back(b.ms);
    t_disp.push_back(d.ms);
    t_call.push_back(c.ms);
    ratio_disp.push_back(d.ms / b.ms);
    ratio_call.push_back(c.ms / b.ms);
    r_base.push_back(b.maxrss_mib);
    r_disp.push_back(d.maxrss_mib);
    r_call.push_back(c.maxrss_mib);
    r_disp_idle.push_back(di.maxrss_mib);
    r_call_idle.push_back(ci.maxrss_mib);
    t_disp_idle.push_back(di.ms);
    t_call_idle.push_back(ci.ms);
    fs::remove_all(g_root / "copies" / std::to_string(i));
  }
  using qdx::bench::median;
  using qdx::bench::quantile;
  std::printf("file %zu MiB, %d rounds (medians; ratio = median of the per-round ratios, p10/p90)\n", mib, runs);
  std::printf("%-30s %10s %8s %16s %12s %12s %12s\n", "kind", "time ms", "ratio", "ratio p10/p90", "peak MiB",
              "over base", "over idle");
  const double body = static_cast<double>(mib);
  std::printf("%-30s %10.1f %8s %16s %12.1f %12s %12s\n", "cp + xdg-open (baseline)", median(t_base), "1", "",
              median(r_base), "", "");
  auto row = [&](const char* name, const std::vector<double>& t, const std::vector<double>& ratio,
                 const std::vector<double>& rss, const std::vector<double>& idle) {
    char spread[40];
    std::snprintf(spread, sizeof spread, "%.2f/%.2f", quantile(ratio, 0.1), quantile(ratio, 0.9));
    std::printf("%-30s %10.1f %8.2f %16s %12.1f %6.1f=%.2fx %6.1f=%.2fx\n", name, median(t), median(ratio), spread,
                median(rss), median(rss) - median(r_base), (median(rss) - median(r_base)) / body,
                median(rss) - median(idle), (median(rss) - median(idle)) / body);
  };
  row("open_attachment, dispatcher", t_disp, ratio_disp, r_disp, r_disp_idle);
  row("open_attachment, qdx-call @<", t_call, ratio_call, r_call, r_call_idle);
  std::printf("idle (clear_temp_files): dispatcher child %.1f ms, %.1f MiB; qdx-call %.1f ms, %.1f MiB\n",
              median(t_disp_idle), median(r_disp_idle), median(t_call_idle), median(r_call_idle));
  fs::remove_all(g_root);
  // Fewer than five rounds (the tests' smoke run) are too few for a verdict.
  const bool met = runs < 5 || (median(ratio_disp) <= 1.5 && (median(r_disp) - median(r_base)) <= 2 * body);
  std::fflush(stdout);
  std::_Exit(met ? 0 : 1);
}
