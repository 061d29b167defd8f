// default_mail_status against its floor, one "xdg-mime query default
// x-scheme-handler/mailto" run, alternately in one process with the real
// xdg-mime in a temporary home that holds a typical set of entries.
//   build/bench/default_mail_bench [RUNS]
// Prints both medians and their ratio; exits 1 above 1.2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/bench_support.h"
#include "desktop/default_mail/default_mail.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using qdx::bench::Clock;
  qdx::bench::g_name = "default_mail_bench";
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  fs::path root = fs::temp_directory_path() / ("qdx-dm-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "sys/applications");
  fs::create_directories(root / "config");
  fs::create_directories(root / "bin");
  for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
    ::unsetenv(v);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "sys").c_str(), 1);
  ::setenv("APPIMAGE", "/opt/x/torvik-mail", 1);
  const fs::path exe = root / "bin/torvik-mail";
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  // A desktop with a few hundred entries, ours among the last.
  for (int i = 0; i < 300; ++i)
    std::ofstream(root / "sys/applications" / ("app" + std::to_string(i) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=App " << i << "\nExec=/usr/bin/app" << i
        << " %U\nMimeType=text/plain;image/png;\nCategories=Utility;\n";
  std::ofstream(root / "sys/applications/torvik-mail.desktop")
      << "[Desktop Entry]\nType=Application\nName=T\nExec=" << exe.string()
      << " %U\nMimeType=x-scheme-handler/mailto;message/rfc822;\n";
  std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/mailto=torvik-mail.desktop\n";

  const auto limits = qdx::desktop::files::DesktopToolLimits::standard();
  if (qdx::desktop::default_mail::default_mail_status(limits)["state"] != "default") qdx::bench::die("own entry not found");
  std::vector<double> ours, floor;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = qdx::run_process({.program = "xdg-mime", .args = {"query", "default", "x-scheme-handler/mailto"}},
                              qdx::ProcessLimits{.max = limits.child});
    floor.push_back(qdx::bench::ms_since(t0));
    if (!r.succeeded()) qdx::bench::die("xdg-mime failed");
    t0 = Clock::now();
    (void)qdx::desktop::default_mail::default_mail_status(limits);
    ours.push_back(qdx::bench::ms_since(t0));
  }
  fs::remove_all(root);
  const double ratio = qdx::bench::median(ours) / qdx::bench::median(floor);
  std::printf("default_mail_status: median %.2f ms, xdg-mime query alone %.2f ms, ratio %.3f (%d runs, 301 entries)\n",
              qdx::bench::median(ours), qdx::bench::median(floor), ratio, runs);
  // Fewer than five runs (the tests' smoke run) are too few for a verdict.
  return runs < 5 || ratio <= 1.2 ? 0 : 1;
}
