/*
 * Carries the process from its arguments to its exit code. run prepares the environment, starts
 * the colour-scheme probe on its own thread, builds the shell with its callbacks and stays in the
 * main loop until the end. setup_app is the setup callback: it collects the probe's answer and
 * creates the window "main". g_args is filled early in run, before the code that reads it. Several
 * callbacks hold references to locals of run, which works because run ends in std::exit and those
 * locals are not destroyed before it.
 */
#include "app/lib.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/files/app_paths.h"
#include "desktop/appearance/appearance.h"
#include "desktop/files/cache_dir.h"
#include "desktop/dictation/transcribe.h"
#include "app/command_table.h"
#include "app/registrations.h"
#include "app/db_reset/db_reset.h"
#include "app/setup_steps.h"
#include "app/launch/launch.h"
#include "app/notify/notify.h"
#include "app/tray/background.h"
#include "app/tray/flags.h"
#include "app/tray/shell_port.h"
#include "app/windows/window_state.h"
#include "base/time_scale.h"
#include "base/worker_pool.h"
#include "app/commands.h"
#include "config/app_context.h"
#include "desktop/update/linux_update.h"
#include "shell/modules/autostart.h"
#include "shell/modules/dialog.h"
#include "shell/modules/http.h"
#include "shell/modules/notification.h"
#include "shell/modules/opener.h"
#include "shell/modules/process.h"
#include "shell/modules/updater.h"
#include "shell/shell.h"
#include "app/spellcheck_langs.h"
#include "app/startup_env.h"
#include "app/tray_host.h"
#include "base/unicode_text.h"
#include "mail/api/engine.h"
#include "trust/oauth/web_return.h"

namespace qdx {
namespace {

std::vector<std::string> g_args;

// The colour-scheme probe: started before the shell is built, joined by the
// setup hook; an abnormal end counts as "not dark".
struct ColourProbe {
  std::thread thread;
  std::future<bool> answer;

  // Waits for the probe to finish. get consumes the result, so a second call would find the future
  // invalid and return false.
  bool join() {
    if (thread.joinable()) thread.join();
    try {
      return answer.valid() && answer.get();
    } catch (...) {
      return false;
    }
  }
  ~ColourProbe() {
    // Destroying a std::thread that is still joinable ends the program, so a probe that was not
    // joined is let go.
    if (thread.joinable()) thread.detach();
  }
};


qdx::Result<qdx::Unit, std::string> setup_app(shell::App& app, std::weak_ptr<shell::App> handle,
                                              ColourProbe& probe,
                                              const std::optional<config::WindowConfig>& main_cfg) {
  // The one-off background work goes to the shell's bounded worker pool.
  app::prepare_before_main(app, g_args, [](std::string_view, std::function<void()> work) {
    qdx::shared_workers().post(std::move(work));
  });

  if (!main_cfg)
    return qdx::err(std::string("Das Fenster „main“ fehlt in der Konfigurationsdatei der Shell"));
  config::WindowConfig cfg = *main_cfg;
  for (const auto& a : g_args)
    if (a == "--minimized") {
      // "--minimized" hides the window only when a tray host is registered; otherwise there might
      // be no icon to bring it back with.
      if (tray_host_registered()) cfg.visible = false;
      break;
    }
  shell::WindowBuilder builder(cfg);
  // The theme has to be known before build creates the window. When the answer is not dark, the
  // builder's theme is left alone.
  if (probe.join()) builder.theme(shell::Theme::Dark);
  // Copied before handle is moved into the navigation filter on the next line.
  std::weak_ptr<shell::App> tray_handle = handle;
  builder.on_navigation(trust::oauth::web_return_filter(std::move(handle)));
  auto main = builder.build(app);
  if (!main.ok()) return qdx::err(main.error());
  // The watcher blocks for the life of the process: not on the bounded pool.
  auto own_thread = [](std::string_view, std::function<void()> work) {
    // If no thread can be created, the exception stops here and the start goes on without the
    // watcher.
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
    }
  };
  return app::finish_main_window(app, *main, app::tray::shell_port(tray_handle), own_thread);
}

}  // namespace

// Focus comes last, once the window is neither minimised nor hidden.
void show_main_window(shell::App& app) {
  auto w = app.window("main");
  if (!w) return;
  w->unminimize();
  w->show();
  w->set_focus();
}

[[noreturn]] void run(int argc, char** argv) {
  desktop::dictation::drop_wait_policy_from_environment();
  if (argc > 1 && std::strcmp(argv[1], "--qdx-install-update") == 0) desktop::update::update_install_mode(argc, argv);
  // Arguments that are not UTF-8 are taken with replacement characters.
  for (int i = 0; i < argc; ++i) g_args.emplace_back(utf8_lossy(argv[i]));

  config::AppContext ctx = build_program_context();

  if (!app::launch::carries_request(g_args)) wait_for_previous_instance(StartupLimits::standard());
  // A description alone (keyring daemons install one) is no portal: GTK's
  // chooser would fail quietly and GIO would answer with the portal's errors.
  adjust_environment(!std::getenv("GTK_USE_PORTAL") && has_portal_descriptions() &&
                     file_chooser_portal_usable(portal_description_dirs(), StartupLimits::standard().portal_check_call));

  // The thread starts after adjust_environment, since changing environment variables while another
  // thread reads them is undefined behaviour.
  auto probe = std::make_shared<ColourProbe>();
  try {
    std::packaged_task<bool()> task([] { return desktop::appearance::read_color_scheme(desktop::appearance::ColourProbeLimits::standard()); });
    // The future must be fetched before the task moves into the thread. An exception thrown by the
    // probe is stored in it and surfaces in ColourProbe::join, which turns it into false.
    probe->answer = task.get_future();
    probe->thread = std::thread(std::move(task));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unable to start the colour-scheme probe: %s\n", e.what());
    std::exit(101);
  }

  // A copy, because ctx is moved into the build below while the setup hook still needs this
  // window's settings.
  std::optional<config::WindowConfig> main_cfg;
  if (const auto* w = ctx.config.window("main")) main_cfg = *w;
  // The callbacks are set up before the application exists, so they refer to this handle, which is
  // filled after a successful build. Being weak, it does not keep the application alive, and lock
  // gives null when there is none.
  std::weak_ptr<shell::App> app_weak;
  shell::Builder builder;
  builder
      .single_instance([&app_weak](std::vector<std::string> args, std::string cwd) {
        if (auto app = app_weak.lock()) app::launch::forward_launch_request(*app, args, cwd);
      })
      .parts([&ctx](shell::StateMap& states, const shell::Builder::AddModule& add) {
        register_program_parts(states, add, ctx.config);
      })
      .on_window_event([](shell::App& app, shell::WindowEvent& ev) {
        app::tray::on_window_event(app, ev, [](std::function<void(bool)> answer) { ask_tray_host(std::move(answer)); });
      })
      .invoke_handler([](shell::Invocation& inv) { return dispatch_command(inv); })
      .setup([probe, &main_cfg, &app_weak](shell::App& app) { return setup_app(app, app_weak, *probe, main_cfg); });

  auto built = builder.build(std::move(ctx));
  if (!built.ok()) {
    std::fprintf(stderr, "Quendarimox.app konnte nicht gestartet werden: %s\n", built.error().c_str());
    std::exit(101);
  }
  auto application = std::move(built.value());
  app_weak = application->handle();
  int code = application->run([](shell::App& app, shell::RunEvent ev) {
    // Other events are ignored. At the exit, temporary folders are cleaned first, then the
    // window-state store gets up to 5 seconds, scaled by time_scale, to finish writing.
    if (ev != shell::RunEvent::Exit) return;
    desktop::files::cleanup_temp_folders();
    // A window closed just before the end is still being written.
    if (auto store = app.state().get<app::windows::WindowStateStore>())
      store->flush(scale_duration(std::chrono::seconds(5), time_scale()));
  });
  std::fflush(stdout);
  // std::exit does not unwind the stack, so the destructors of application, probe and the other
  // locals do not run.
  std::exit(code);
}

}  // namespace qdx
