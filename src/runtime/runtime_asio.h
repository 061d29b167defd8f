// Asio access to the shared runtime, for the .cpp files that run coroutines.
//
// The runtime is a set of loops, each one io_context run by exactly one
// thread. Everything of one connection (socket, TLS stream, timers, its
// reader) is created on one loop and used only there: its handlers never
// run on two threads at once, without a strand, and a completion is run by
// the thread that saw it in epoll instead of being handed to another one.
#pragma once

#include <cstddef>

#include <asio/io_context.hpp>

namespace qdx::rt {

using Executor = asio::io_context::executor_type;

// The loops in turn: where a new account, watcher or task is placed.
Executor next_executor();
std::size_t loop_count();

}  // namespace qdx::rt
