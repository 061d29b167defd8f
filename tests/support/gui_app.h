// Boots the real shell for a GUI test: the generated configuration, the
// embedded front end and the windows given, built in the setup hook.
#pragma once

#include <functional>
#include <vector>

#include "shell/shell.h"

namespace qdx::test {

// Runs steps(app) on the GUI thread once the application is ready, then
// ends it; the run must end with 0.
void run_app(std::vector<shell::WindowBuilder> windows, std::function<void(shell::App&)> steps);

// A plain shown window "main", as the program's main window stands: it keeps
// the program running and owns the windows the test opens. GUI thread only;
// false when it cannot be built.
bool open_stand_in_main(shell::App& app);

}  // namespace qdx::test
