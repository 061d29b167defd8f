// The self-update of a deb or rpm installation: whether this machine can
// take one, and the check, download and pkexec hand-over through the
// desktop's updater.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/bundle_kind.h"
#include "desktop/files/limits.h"
#include "shell/api/desktop.h"

namespace qdx::desktop::update {

inline constexpr const char* kInstalledProgram = "/usr/bin/torvik-mail";
inline constexpr const char* kPolkitAction = "/usr/share/polkit-1/actions/app.quendarimox.update.policy";

struct Availability {
  std::optional<config::BundleKind> kind;
  std::filesystem::path program = kInstalledProgram;
  std::filesystem::path polkit_action = kPolkitAction;
  files::DesktopToolLimits limits = files::DesktopToolLimits::standard();
};

// Only deb and rpm copies with the installed program, its polkit action
// and pkexec on PATH; every doubt answers false.
bool silent_update_available(const Availability& a);

// true: installed; false: no release newer than this copy and than what
// this process installed already.
using Outcome = Result<bool, std::string>;

// Check, download and hand-over on the calling thread, which it blocks for
// the transfer and the installation (the blocking pool's work); done runs
// once, at the end. A call while an update runs starts none of its own and
// returns at once: done gets that update's outcome.
void silent_update(shell::DesktopServices& desktop, std::optional<config::BundleKind> kind,
                   std::function<void(const Outcome&)> done);

}  // namespace qdx::desktop::update
