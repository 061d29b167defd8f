/*
 * Runs the coroutine semaphore, mutex and watch channel on asio loops and checks who is served, in
 * which order and when a wait ends. Detached coroutines write to logs, counters or flags, the loop
 * runs them, and the test then compares what they wrote. Those coroutines capture the test's
 * locals by reference, so the locals have to outlive the run.
 */
#include "runtime/async_sync.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qdx::rt::AsyncMutex;
using qdx::rt::AsyncSemaphore;
using qdx::rt::Permit;
using qdx::rt::Watch;

namespace {

// Suspends only the calling coroutine: the timer sits on that coroutine's own executor, so the
// thread stays free for other handlers.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Call it after spawning: run() returns as soon as the loop has no work left. Joining the threads
// also lets the test read plain variables afterwards without a lock.
void run_threads(asio::io_context& io, int n = 4) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&] { io.run(); });
  for (auto& t : ts) t.join();
}

TEST(AsyncSemaphore, TwoPermitsThirdWaitsInOrderAndTimesOut) {
  asio::io_context io;
  auto sem = std::make_shared<qdx::rt::AsyncSemaphore>(2);
  std::vector<std::string> log;
  std::mutex mu;
  // The outer coroutine and the fourth one share no strand and can run on two threads at once,
  // hence the lock.
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto a = co_await qdx::rt::acquire_permit(sem, 1s);
    auto b = co_await qdx::rt::acquire_permit(sem, 1s);
    EXPECT_TRUE(a && b);
    // A third with a short limit gives up; a fourth waits and gets a's permit.
    auto third = co_await qdx::rt::acquire_permit(sem, 30ms);
    EXPECT_FALSE(third);
    note("third gave up");
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto d = co_await qdx::rt::acquire_permit(sem, 5s);
      EXPECT_TRUE(d);
      note("fourth got a permit");
    }, asio::detached);
    // No permit is free before the reset, so the log order holds without this pause. It gives the
    // fourth time to start waiting, so that the permit goes to a waiter.
    co_await sleep_for(20ms);
    note("releasing");
    // Lets go of the permit inside a; b is held until this coroutine ends.
    a->reset();
    co_await sleep_for(20ms);
  }, asio::detached);
  run_threads(io);
  EXPECT_EQ(log, (std::vector<std::string>{"third gave up", "releasing", "fourth got a permit"}));
  // The third's timeout must not use up a permit: with b's and the fourth's returned, both are
  // free.
  EXPECT_EQ(sem->available(), 2u);
}

// The fast paths take what is free now, never what a waiting coroutine
// was granted.
TEST(AsyncSemaphore, TryPermitAndTryLockNeverGoAheadOfAWaiter) {
  asio::io_context io;
  auto sem = std::make_shared<AsyncSemaphore>(1);
  AsyncMutex m;
  std::vector<std::string> log;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Queues this coroutine behind the handlers already posted, which lets the others run first on
    // the single thread.
    auto yield = [&]() -> asio::awaitable<void> { co_await asio::post(io, asio::use_awaitable); };
    std::optional<Permit> permit = qdx::rt::try_permit(sem);
    std::optional<AsyncMutex::Guard> guard = m.try_lock();
    EXPECT_TRUE(permit && guard);
    EXPECT_FALSE(qdx::rt::try_permit(sem)) << "taken";
    EXPECT_FALSE(m.try_lock()) << "held";
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto p = co_await qdx::rt::acquire_permit(sem, 5s);
      log.push_back(p ? "permit waiter" : "permit waiter gave up");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      log.push_back("lock waiter");
    }, asio::detached);
    co_await yield();  // both are waiting now
    permit.reset();
    guard.reset();
    // This coroutine has not suspended since the two resets, so the waiters' later steps have had
    // no turn on the loop. The tries fail only if the release itself already granted the permit
    // and the lock.
    EXPECT_FALSE(qdx::rt::try_permit(sem)) << "the permit went to its waiter";
    EXPECT_FALSE(m.try_lock()) << "the lock went to its waiter";
    // Limited to 100 rounds, so a waiter that is never resumed fails the test instead of looping
    // forever.
    for (int i = 0; i < 100 && log.size() < 2; ++i) co_await yield();
    EXPECT_TRUE(qdx::rt::try_permit(sem)) << "free again once the waiter is done";
    EXPECT_TRUE(m.try_lock());
  }, asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"permit waiter", "lock waiter"}));
  EXPECT_EQ(sem->available(), 1u);
}

TEST(AsyncMutex, OneHolderAtATime) {
  asio::io_context io;
  qdx::rt::AsyncMutex m;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      int now = ++inside;
      max_inside = std::max(max_inside.load(), now);
      // Waits while holding the guard, leaving the other threads free to run the other coroutines:
      // a second holder would raise inside to 2.
      co_await sleep_for(1ms);
      // Comes before g is released at the end of the coroutine, so the next holder counts from 0
      // to 1.
      --inside;
      ++done;
    }, asio::detached);
  }
  run_threads(io);
  EXPECT_EQ(done, 20);
  EXPECT_EQ(max_inside, 1);
}

TEST(Watch, ReceiverSeesNewerValuesAndClosing) {
  asio::io_context io;
  auto [tx, rx] = qdx::rt::Watch<int>::make(1);
  std::vector<int> seen;
  // Carries progress between the two coroutines, which may be on different threads; seen itself is
  // touched only by the receiver until the threads are joined.
  std::atomic<int> latest{0};
  bool ended = false;
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    seen.push_back(rx.take());
    latest = seen.back();
    for (;;) {
      bool more = co_await rx.changed();
      if (!more) break;
      seen.push_back(rx.take());
      latest = seen.back();
    }
    ended = true;
  }, asio::detached);
  // On the heap so that the sender can be destroyed at a chosen moment, which closes the channel.
  auto sender = std::make_unique<qdx::rt::Watch<int>::Sender>(std::move(tx));
  // The channel keeps only the newest value, so one sent before the
  // receiver looked may be skipped: each goes out once the one before was
  // seen.
  auto seen_by_receiver = [&](int v) -> asio::awaitable<bool> {
    for (int i = 0; i < 5000 && latest != v; ++i) co_await sleep_for(1ms);
    co_return latest == v;
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await seen_by_receiver(1));
    sender->send(2);
    EXPECT_TRUE(co_await seen_by_receiver(2));
    sender->send(3);
    EXPECT_TRUE(co_await seen_by_receiver(3));
    // Only after 3 was seen: the close makes changed() return false, which ends the receiver's
    // loop.
    sender.reset();
  }, asio::detached);
  run_threads(io, 2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(ended);
}

// Replacing a sender closes the channel it held: its receiver must not
// wait for a value that can no longer come. The channel moved in lives on.
TEST(Watch, AssigningASenderClosesTheChannelItReplaces) {
  asio::io_context io;
  auto first = qdx::rt::Watch<int>::make(1);
  auto second = qdx::rt::Watch<int>::make(2);
  qdx::rt::Watch<int>::Sender sender = std::move(first.first);
  qdx::rt::Watch<int>::Receiver old_rx = std::move(first.second);
  qdx::rt::Watch<int>::Receiver new_rx = std::move(second.second);
  // Three outcomes: empty if the receiver was never resumed, false for a close, true for a new
  // value.
  std::optional<bool> woke;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { woke = co_await old_rx.changed(); }, asio::detached);
  // Posted after the receiver was spawned, so that the receiver is already waiting when its
  // channel is replaced.
  asio::post(io, [&] { sender = std::move(second.first); });
  io.run_for(5s);
  ASSERT_TRUE(woke);
  EXPECT_FALSE(*woke) << "woken by the close, not by a value";
  EXPECT_TRUE(old_rx.closed());
  EXPECT_FALSE(new_rx.closed());
  // The assigned sender now feeds the second channel, so 3 replaces that channel's initial 2.
  sender.send(3);
  EXPECT_EQ(new_rx.current(), 3);
}

}  // namespace
