// The setup hook's steps before the main window exists: local data, the
// first start's request and the one-off background threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qdx::shell {
class App;
class Window;
}  // namespace qdx::shell

namespace qdx::app::tray {
class Port;
}

namespace qdx::app {

// Starts work off the GUI thread that nobody waits for; `what` names it
// for tests.
using StartDetached = std::function<void(std::string_view what, std::function<void()> work)>;

// In this order: database reset, the stored first-start request, the
// drag-out prune ("drag_out"), the temporary folders removed, the data
// folder closed to others (0700), the desktop integration
// ("desktop_integration").
void prepare_before_main(shell::App& app, const std::vector<std::string>& args, const StartDetached& start);

// Once "main" is built, in this order: audio capture, the spell-check
// languages, the appearance watcher ("appearance_watcher"; it runs for the
// life of the process, so `start` must give it a thread of its own), the
// tray. Fails only where the tray's menu fails.
Result<Unit, std::string> finish_main_window(shell::App& app, const std::shared_ptr<shell::Window>& main,
                                             std::shared_ptr<tray::Port> tray_port, const StartDetached& start);

}  // namespace qdx::app
