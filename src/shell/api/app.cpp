/*
 * Moves blocking work onto the shared worker pool and its follow-up back to the GUI thread.
 */
#include "shell/api/app.h"

#include "base/worker_pool.h"
#include "shell/api/desktop.h"

namespace qdx::shell {

DesktopServices& no_desktop_services() {
  static DesktopServices none;
  return none;
}

DesktopServices& App::desktop() { return no_desktop_services(); }

bool run_off_gui(const std::shared_ptr<App>& app, std::function<void()> work, const Responder& respond,
                 Answer refused, std::function<void()> then) {
  // Queued work must not keep the app alive; if the app has gone by then, the follow-up is
  // dropped.
  std::weak_ptr<App> weak = app;
  if (qdx::shared_workers().post([weak, work = std::move(work), then = std::move(then)]() mutable {
        work();
        // Destroys what work captured before the follow-up is queued.
        work = nullptr;
        if (!then) return;
        if (auto a = weak.lock()) a->run_on_gui(std::move(then));
      }))
    return true;
  if (respond) respond(std::move(refused));
  return false;
}

}  // namespace qdx::shell
