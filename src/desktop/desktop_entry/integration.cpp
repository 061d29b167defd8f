/*
 * Brings files in the user's data and config folders into line with the path of the running
 * program. from_process gathers the folders, the program path and PATH;
 * install_desktop_integration then works from that struct alone, first on the send actions of the
 * file managers it finds, then, for an AppImage, on a desktop entry that is already there. Each
 * file is compared with the wanted text first, so one that matches is not written again. A failed
 * write is passed over, and the next manager still gets its turn.
 */
#include "desktop/desktop_entry/integration.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/bounded_file.h"
#include "base/process.h"
#include "base/unicode_text.h"
#include "desktop/desktop_entry/send_actions.h"
#include "desktop/files/entry_files.h"
#include "desktop/files/entry_text.h"

namespace qdx::desktop::desktop_entry {
namespace fs = std::filesystem;
using files::desktop_entry_text;
using files::has_control_character;
using files::has_percent;
using files::kDesktopEntryName;
using files::refresh_desktop_database;
using files::write_text_file;
namespace {

// manager is the program name looked up on PATH; while it is not found there, the file is left
// alone.
struct SendFile {
  const char* manager;
  fs::path file;
  std::string content;
  bool executable;
};

// Whether the file holds exactly this text; a longer file is not read
// beyond one byte past it.
bool holds(const fs::path& file, const std::string& text) {
  auto f = BoundedFile::open(file);
  // Anything but a regular file counts as different, so the caller goes on to write.
  if (f.status_error() != 0 || !S_ISREG(f.status().st_mode)) return false;
  auto bytes = f.read_capped(text.size());
  return bytes && bytes->size() == text.size() && std::memcmp(bytes->data(), text.data(), text.size()) == 0;
}

bool readable_file(const fs::path& file) {
  auto f = BoundedFile::open(file);
  // The cap of 0 keeps the read minimal: the content does not matter, only that reading works.
  return f.is_open() && f.read_capped(0).ok();
}

}  // namespace

std::optional<IntegrationEnv> IntegrationEnv::from_process() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  IntegrationEnv env;
  env.home = home;
  const char* data = std::getenv("XDG_DATA_HOME");
  env.data = data && *data ? fs::path(data) : env.home / ".local/share";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A value that is not valid UTF-8 counts as unset here, while XDG_DATA_HOME above is taken as it
  // is.
  env.config = config && *config && is_valid_utf8(config) ? fs::path(config) : env.home / ".config";
  // In an AppImage /proc/self/exe points into a mount that lasts only as long as the program runs,
  // so the path of the image file itself is taken.
  if (const char* a = std::getenv("APPIMAGE")) {
    env.program = utf8_lossy(a);
    env.appimage = true;
  } else {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    env.program = utf8_lossy(exe.string());
  }
  if (const char* p = std::getenv("PATH")) env.path_var = p;
  return env;
}

void install_desktop_integration(const IntegrationEnv& env, const files::DesktopToolLimits& limits) {
  const std::string& program = env.program;
  if (program.find("/target/debug/") != std::string::npos || program.find("/target/release/") != std::string::npos)
    return;
  // No escape carries a control character to every reader of these files.
  if (has_control_character(program)) return;

  // Nautilus and Caja show a script's file name as the menu item, so kSendActionName is the file
  // name there; the other two carry it in a Name key.
  const SendFile files[] = {
      {"nautilus", env.data / "nautilus/scripts" / kSendActionName, send_script(program), true},
      {"caja", env.config / "caja/scripts" / kSendActionName, send_script(program), true},
      {"nemo", env.data / "nemo/actions/quendarimox-senden.nemo_action", nemo_action(program), false},
      {"dolphin", env.data / "kio/servicemenus/quendarimox-senden.desktop", service_menu(program), true},
  };
  for (const auto& f : files) {
    if (!env.path_var || !program_on_path(f.manager, *env.path_var)) continue;
    if (!holds(f.file, f.content)) {
      std::error_code ec;
      fs::create_directories(f.file.parent_path(), ec);
      if (write_text_file(f.file, f.content) != 0) continue;
    }
    // Also reached when the content already matched, so a lost executable bit comes back.
    if (f.executable) ::chmod(f.file.c_str(), 0755);
  }

  // A stale entry may still start an older copy; one for this path would
  // start nothing.
  if (!env.appimage || has_percent(program)) return;
  const fs::path apps = env.data / "applications";
  const fs::path entry = apps / kDesktopEntryName;
  // Only an entry made before (by making us the mail program) is kept
  // current; none is made here.
  if (!readable_file(entry)) return;
  const std::string text = desktop_entry_text(program);
  // Leaving here also spares the database refresh, which only a changed entry needs.
  if (holds(entry, text)) return;
  if (write_text_file(entry, text) == 0) refresh_desktop_database(apps, limits);
}

void install_desktop_integration() {
  if (auto env = IntegrationEnv::from_process()) install_desktop_integration(*env, files::DesktopToolLimits::standard());
}

}  // namespace qdx::desktop::desktop_entry
