// The shared asynchronous runtime: one multi-threaded io_context pool for
// tasks and a separate pool for blocking work. Created on first use and kept
// until the process ends. Asio itself stays out of this header.
#pragma once

#include <functional>

namespace rt {

// Runs fn as a task on a runtime worker; nobody waits for it.
void spawn(std::function<void()> fn);

// Runs fn on the blocking pool (keyring, DNS, file dialogs, child processes).
void spawn_blocking(std::function<void()> fn);

}  // namespace rt
