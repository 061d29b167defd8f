#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "base/worker_pool.h"
#include "runtime/runtime_asio.h"

namespace qdx::rt {
namespace {

struct Loop {
  // One thread runs it: the scheduler need not wake a second one for a
  // handler that the running thread is about to pick up itself.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

struct Runtime {
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::size_t> turn{0};

  Runtime() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<Loop>());
      std::thread([loop = loops.back().get(), i] {
        // Named, so that a look at the process tells the loops apart.
        std::string name = "qdx-loop-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        loop->io.run();
      }).detach();
    }
  }
};

Runtime& runtime() {
  // Never destroyed: detached loop threads may still run while the process exits.
  static Runtime* r = new Runtime();
  return *r;
}

}  // namespace

Executor next_executor() {
  Runtime& r = runtime();
  std::size_t i = r.turn.fetch_add(1, std::memory_order_relaxed) % r.loops.size();
  return r.loops[i]->io.get_executor();
}

std::size_t loop_count() { return runtime().loops.size(); }

void spawn(std::function<void()> fn) { asio::post(next_executor(), std::move(fn)); }
bool spawn_blocking(std::function<void()> fn) { return qdx::shared_workers().post(std::move(fn)); }

}  // namespace qdx::rt
