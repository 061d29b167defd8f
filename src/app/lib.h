// Start-up: from the entry to the shell's main loop.
#pragma once

#include <memory>

namespace qdx::shell {
class App;
}

namespace qdx {

// Never returns.
[[noreturn]] void run(int argc, char** argv);

// The one way to bring "main" forward; nothing when it does not exist.
void show_main_window(shell::App& app);

}  // namespace qdx
