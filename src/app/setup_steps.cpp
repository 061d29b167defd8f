/*
 * Runs the start-up work on either side of building the main window. The first function prepares
 * the data folder and stores the launch request, handing slow jobs to the caller's `start`; the
 * second sets up the finished window and ends with the tray, whose result is its own.
 */
#include "app/setup_steps.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/db_reset/db_reset.h"
#include "app/commands.h"
#include "app/launch/launch.h"
#include "app/spellcheck_langs.h"
#include "app/tray/background.h"
#include "desktop/files/app_paths.h"
#include "desktop/appearance/appearance_watch.h"
#include "desktop/files/cache_dir.h"
#include "desktop/desktop_entry/integration.h"
#include "shell/api/app.h"

namespace qdx::app {

void prepare_before_main(shell::App& app, const std::vector<std::string>& args, const StartDetached& start) {
  if (auto dir = desktop::files::app_data_dir(); dir) {
    std::error_code ec;
    // With the error_code overload a marker that cannot be checked counts as absent, so the
    // database is left alone.
    if (std::filesystem::exists(*dir / db_reset::kMarker, ec)) db_reset::reset_local_database_at_start(*dir);
  }
  {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // An unknown working directory is passed on as an empty path, so the request is stored either
    // way.
    launch::store_launch_request(app, launch::parse_launch_args(args, ec ? std::filesystem::path() : cwd), false);
  }
  start("drag_out", [] { desktop::files::prune_drag_out_folder(600); });
  desktop::files::cleanup_temp_folders();
  // The data and the local-data folder are one folder here.
  if (auto dir = desktop::files::app_data_dir(); dir) {
    struct stat st;
    // stat follows links, so a linked data folder is accepted too, while a plain file at that path
    // keeps its mode.
    if (::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(dir->c_str(), 0700);
  }
  // After the mode change, so the files it writes never race it.
  start("desktop_integration", [] { desktop::desktop_entry::install_desktop_integration(); });
}

Result<Unit, std::string> finish_main_window(shell::App& app, const std::shared_ptr<shell::Window>& main,
                                             std::shared_ptr<tray::Port> tray_port, const StartDetached& start) {
  main->allow_audio_capture();
  apply_spellcheck(*main, true, locale_spellcheck_languages());
  // Capturing the shared_ptr by value keeps the window object alive for as long as the closure
  // exists.
  start("appearance_watcher", [main] { desktop::appearance::watch_appearance_settings(main); });
  return tray::build_tray(app, std::move(tray_port));
}

}  // namespace qdx::app
