/*
 * Fills the shell's state map and module list at start-up, and builds the application context on a
 * worker thread. Registration passes everything on to its two arguments and keeps nothing. The
 * context builder starts one thread, waits for it and moves the result out; a failure there ends
 * the process instead of reaching the caller.
 */
#include "app/registrations.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/launch/launch.h"
#include "app/notify/notify.h"
#include "app/windows/window_state.h"
#include "desktop/files/app_paths.h"
#include "mail/api/engine.h"
#include "shell/modules/autostart.h"
#include "shell/modules/dialog.h"
#include "shell/modules/http.h"
#include "shell/modules/notification.h"
#include "shell/modules/opener.h"
#include "shell/modules/process.h"
#include "shell/modules/updater.h"

namespace qdx {

void register_program_parts(shell::StateMap& states, const AddModule& add_module, const config::AppConfig& cfg) {
  states.manage<app::launch::Pending>();
  add_module("http", shell::modules::make_http_module());
  add_module("opener", shell::modules::make_opener_module());
  add_module("dialog", shell::modules::make_dialog_module());
  states.manage<desktop::attachments::SavedFiles>();
  // The store gets a function instead of a path, so nothing here has to handle a data folder that
  // cannot be found.
  states.manage<app::windows::WindowStateStore>([] { return desktop::files::app_data_dir(); });
  add_module("updater", shell::modules::make_updater_module(shell::modules::UpdaterSettings::from_config(cfg)));
  add_module("process", shell::modules::make_process_module());
  states.manage<app::notify::NotifySettings>(cfg.product_name);
  add_module("notification", shell::modules::notification_module(app::notify::NotifyLimits::standard().call));
  add_module("autostart", shell::modules::make_autostart_module({.args = {"--minimized"}}));
  states.manage<mail::Engine>();
}

config::AppContext build_program_context() {
  // The thread writes into this object on the caller's stack, so the function must not return
  // before the join.
  struct Job {
    std::optional<config::AppContext> ctx;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception leaving a thread's start function would end in std::terminate, so it
        // becomes a flag.
        try {
          j->ctx.emplace(config::generated_context(shell::embedded_asset_provider()));
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, and tid is unusable after a
  // failure, so this must come before the join.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    std::exit(101);
  }
  pthread_join(tid, nullptr);
  if (job.failed || !job.ctx) {
    std::fprintf(stderr, "failed to create the generated application context\n");
    std::exit(101);
  }
  return std::move(*job.ctx);
}

}  // namespace qdx
