// The shared worker pool: its bound, the join at stop with the hooks that
// wake long waits, refusal while stopping and when full, reuse on request.
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace qdx {
namespace {

using namespace std::chrono_literals;

// A gate the jobs wait at until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, NeverRunsMoreThreadsThanItsBoundAndRunsEveryJob) {
  WorkerPool pool(3);
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(pool.post([&] {
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      gate.wait();
      --running;
      ++done;
    }));
  EXPECT_LE(pool.threads(), 3u);
  gate.release();
  pool.stop();  // joins only after the queue has run dry
  EXPECT_EQ(done, 20);
  EXPECT_LE(most, 3);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(WorkerPool, StopWakesLongWaitsThroughTheirHooksAndJoins) {
  WorkerPool pool(4);
  Gate gate;  // opened by nobody but the hook
  std::promise<void> waiting;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(pool.post([&] {
    auto hook = pool.add_stop_hook([&] { gate.release(); });
    waiting.set_value();
    gate.wait();
    pool.remove_stop_hook(hook);
    // While the pool stops, new work is refused, and dropped unrun.
    std::atomic<bool> ran{false};
    EXPECT_FALSE(pool.post([&] { ran = true; }));
    EXPECT_FALSE(ran);
    // A hook added now is too late for stop() and runs at once.
    bool woken = false;
    EXPECT_EQ(pool.add_stop_hook([&] { woken = true; }), 0u);
    EXPECT_TRUE(woken);
    ended = true;
  }));
  waiting.get_future().wait();
  pool.stop();
  EXPECT_TRUE(ended);

  // A stopped pool stays closed, so that nothing starts a thread that the
  // exit would not join; a test reopens it.
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_EQ(pool.threads(), 0u);
  pool.reopen();
  std::promise<void> reused;
  ASSERT_TRUE(pool.post([&] { reused.set_value(); }));
  EXPECT_EQ(reused.get_future().wait_for(60s), std::future_status::ready);
  pool.stop();
}

TEST(WorkerPool, AFullQueueRefusesAtOnceAndKeepsWhatItQueued) {
  WorkerPool pool(1, 2);
  Gate gate;
  std::promise<void> started;
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.post([&] {
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();
  ASSERT_TRUE(pool.post([&] { ++done; }));
  ASSERT_TRUE(pool.post([&] { ++done; }));
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.post([&] { ran = true; }));
  gate.release();
  pool.stop();
  EXPECT_EQ(done, 2);
  EXPECT_FALSE(ran);
}

TEST(WorkerPool, AThrowingJobEndsAloneAndARemovedHookStaysQuiet) {
  WorkerPool pool(1);
  std::atomic<bool> quiet{true};
  auto hook = pool.add_stop_hook([&] { quiet = false; });
  pool.remove_stop_hook(hook);
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("kaputt"); }));
  std::promise<void> next;
  ASSERT_TRUE(pool.post([&] { next.set_value(); }));
  EXPECT_EQ(next.get_future().wait_for(60s), std::future_status::ready);
  pool.stop();
  EXPECT_TRUE(quiet);
}

}  // namespace
}  // namespace qdx
