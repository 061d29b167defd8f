#include "runtime/runtime.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "runtime/runtime_asio.h"

namespace rt {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  asio::thread_pool blocking{16};

  Runtime() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] { io.run(); });
      workers.back().detach();
    }
  }
};

Runtime& runtime() {
  // Never destroyed: detached workers may still run while the process exits.
  static Runtime* r = new Runtime();
  return *r;
}

}  // namespace

asio::io_context& io() { return runtime().io; }
asio::thread_pool& blocking_pool() { return runtime().blocking; }

void spawn(std::function<void()> fn) { asio::post(io(), std::move(fn)); }
void spawn_blocking(std::function<void()> fn) { asio::post(blocking_pool(), std::move(fn)); }

}  // namespace rt
