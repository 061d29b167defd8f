// The shared asynchronous runtime: a fixed set of loops, each an event loop
// run by one thread, for tasks; blocking work goes to the process's one
// worker pool (base/worker_pool.h). Created on first use and kept until the
// process ends. Asio itself stays out of this header.
#pragma once

#include <functional>

namespace qdx::rt {

// Runs fn as a task on one of the loops, taken in turn; nobody waits for it.
// A task must not block: one blocked task stalls every connection of its loop.
void spawn(std::function<void()> fn);

// Runs fn on the blocking pool (keyring, DNS, file dialogs, child
// processes); false, with fn dropped unrun, while the pool is stopping at
// the end of the program.
bool spawn_blocking(std::function<void()> fn);

}  // namespace qdx::rt
