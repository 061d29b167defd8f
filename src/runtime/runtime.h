// The shared asynchronous runtime: a fixed set of loops, each an event loop
// run by one thread, for tasks; a separate pool for blocking work. Created
// on first use and kept until the process ends. Asio itself stays out of
// this header.
#pragma once

#include <functional>

namespace qdx::rt {

// Runs fn as a task on one of the loops, taken in turn; nobody waits for it.
// A task must not block: one blocked task stalls every connection of its loop.
void spawn(std::function<void()> fn);

// Runs fn on the blocking pool (keyring, DNS, file dialogs, child processes).
void spawn_blocking(std::function<void()> fn);

}  // namespace qdx::rt
