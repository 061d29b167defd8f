// Asio access to the shared runtime, for the .cpp files that run coroutines.
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace rt {

asio::io_context& io();
asio::thread_pool& blocking_pool();

}  // namespace rt
