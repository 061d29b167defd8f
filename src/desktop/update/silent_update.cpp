/*
 * Runs at most one self-update at a time for the whole process and shares its outcome. Each call
 * queues its callback in one static record; the first also checks, downloads and installs on its
 * own thread, then answers everyone queued meanwhile. The record also remembers the version
 * installed last.
 */
#include "desktop/update/silent_update.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>
#include <vector>

#include "commands/dispatch.h"
#include "desktop/update/linux_update.h"
#include "shell/api/desktop.h"

namespace qdx::desktop::update {
namespace {

constexpr const char* kNoPackage = "keine Paket-Installation";

bool is_package(std::optional<config::BundleKind> kind) {
  return kind == config::BundleKind::Deb || kind == config::BundleKind::Rpm;
}

// stat follows links, so a dangling one counts as missing.
bool present(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

struct Flight {
  std::mutex mu;
  bool running = false;
  std::vector<std::function<void(const Outcome&)>> waiting;
  // The running copy keeps its version after an installation, so the
  // updater would offer the same release again.
  std::optional<std::string> installed;
};

Flight& flight() {
  static Flight f;
  return f;
}

void finish(const Outcome& outcome) {
  auto& f = flight();
  std::vector<std::function<void(const Outcome&)>> waiting;
  {
    // Taking the list and clearing the flag under one lock leaves no gap: a later call starts its
    // own run. Callbacks run unlocked, since one that calls silent_update would otherwise
    // deadlock.
    std::lock_guard lock(f.mu);
    waiting.swap(f.waiting);
    f.running = false;
  }
  for (auto& done : waiting) done(outcome);
}

Outcome run_silent_update(shell::DesktopServices& desktop, std::optional<config::BundleKind> kind) {
  if (!is_package(kind)) return err(std::string(kNoPackage));
  auto offer = desktop.check_for_update();
  if (!offer) return err(std::move(offer.error()));
  if (!*offer) return false;
  auto& f = flight();
  {
    std::lock_guard lock(f.mu);
    // After installing 1.4.0, an offer of 1.4.0 or 1.3.9 stops here, while 1.4.1 goes on to the
    // download.
    if (f.installed && compare_versions((*offer)->version, *f.installed) != std::strong_ordering::greater)
      return false;
  }
  auto bytes = desktop.download_update(**offer);
  if (!bytes) return err(std::move(bytes.error()));
  auto done = desktop.install_update(**offer, *bytes);
  if (!done) return err(std::move(done.error()));
  std::lock_guard lock(f.mu);
  // Recorded only after success, so a failed installation can be tried again.
  f.installed = (*offer)->version;
  return true;
}

}  // namespace

bool silent_update_available(const Availability& a) {
  if (!is_package(a.kind)) return false;
  if (!present(a.program) || !present(a.polkit_action)) return false;
  // Comes last, so the file tests can answer without starting a shell.
  return command_exists("pkexec", a.limits.child);
}

void silent_update(shell::DesktopServices& desktop, std::optional<config::BundleKind> kind,
                   std::function<void(const Outcome&)> done) {
  auto& f = flight();
  {
    std::lock_guard lock(f.mu);
    f.waiting.push_back(std::move(done));
    if (f.running) return;
    f.running = true;
  }
  // Whatever happens, the waiting calls are answered and the next call
  // may start again.
  try {
    finish(run_silent_update(desktop, kind));
  } catch (...) {
    finish(err(current_exception_text()));
  }
}

}  // namespace qdx::desktop::update
