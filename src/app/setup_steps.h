// The setup hook's steps before the main window exists: local data, the
// first start's request and the one-off background threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::shell {
class App;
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

}  // namespace qdx::app
