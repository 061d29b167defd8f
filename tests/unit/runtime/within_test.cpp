// The timer races: a limit around an awaitable, and the waiting point that
// another coroutine feeds.
#include "runtime/within.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Sleeps `d`; notes whether it ran to its end and whether it has finished.
struct Sleeper {
  bool slept = false;
  bool finished = false;
  asio::awaitable<int> run(std::chrono::milliseconds d) {
    struct Finish {
      bool& f;
      ~Finish() { f = true; }
    } finish{finished};
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    slept = true;
    co_return 7;
  }
};

// An operation of `op` under a limit of `limit`, and what the race gives.
struct RaceCase {
  const char* name;
  std::chrono::milliseconds op, limit;
  std::optional<int> want;
};

TEST(Within, ResultOrDeadline) {
  const RaceCase cases[] = {
      {"done in time", 1ms, 10s, 7},
      {"deadline first: the operation is cancelled and has finished", 10s, 5ms, std::nullopt},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Sleeper s;
    std::optional<std::optional<int>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await qdx::rt::within(s.run(c.op), c.limit); },
                   asio::detached);
    io.run_for(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.slept, c.want.has_value());
  }
}

// A limit on quiet time: an operation that keeps showing progress runs to
// its end however long it takes (here four limits); one that stops showing
// it is cut one limit after its last sign. The signs are read when the
// race asks for them, so a busy machine that runs the loop late cannot
// make a gap between two of them.
TEST(Within, QuietLimitMovesWithEachSignOfProgress) {
  struct Case {
    const char* name;
    std::chrono::milliseconds signs_for;  // progress shown for this long
    std::chrono::milliseconds op;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"signs throughout", 1h, 400ms, 7},
      {"signs stop early", 150ms, 10s, std::nullopt},
      {"no sign at all", 0ms, 10s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Sleeper s;
    const auto start = qdx::rt::Clock::now();
    auto last_sign = [&] { return std::min(qdx::rt::Clock::now(), start + c.signs_for); };
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await qdx::rt::within_quiet(s.run(c.op), 100ms, last_sign); },
        asio::detached);
    io.run_for(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(s.finished);
  }
}

// A cancellation of the caller reaches the operation inside the race, of
// within() and of a Limit alike.
TEST(Within, CallerCancellationReachesTheOperation) {
  for (bool kept_timer : {false, true}) {
    SCOPED_TRACE(kept_timer ? "Limit" : "within");
    asio::io_context io;
    qdx::rt::Limit limit(io.get_executor());
    Sleeper s;
    bool outer_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer short_timer(io, 5ms);
          auto raced = kept_timer ? limit.within(s.run(10s), 20s) : qdx::rt::within(s.run(10s), 20s);
          auto won = co_await (std::move(raced) || short_timer.async_wait(asio::use_awaitable));
          outer_won = won.index() == 1;
          io.stop();  // a Limit's timer stays set for the next race
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(outer_won);
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.slept);
  }
}

// One Limit for races one after another, as a pooled session's routes
// use it: its timer is kept between them, so each race must still end at
// its own deadline, whether that lies before the time the timer is set to,
// shortly after it (the timer is left alone and set again when it fires),
// or after a race that the deadline ended.
TEST(Limit, EachRaceEndsAtItsOwnDeadline) {
  const RaceCase steps[] = {
      {"done in time", 1ms, 10s, 7},
      {"a deadline before the timer's", 10s, 20ms, std::nullopt},
      {"done in time after a deadline", 1ms, 10s, 7},
      {"a short limit", 1ms, 200ms, 7},
      {"a deadline shortly after the timer's", 10s, 700ms, std::nullopt},
  };
  asio::io_context io;
  qdx::rt::Limit limit(io.get_executor());
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const RaceCase& c : steps) {
          SCOPED_TRACE(c.name);
          Sleeper s;
          const auto start = qdx::rt::Clock::now();
          std::optional<int> got = co_await limit.within(s.run(c.op), c.limit);
          const auto took = qdx::rt::Clock::now() - start;
          EXPECT_EQ(got, c.want);
          EXPECT_TRUE(s.finished);
          if (!c.want) {
            EXPECT_GE(took, c.limit) << "ended before its deadline";
            EXPECT_LT(took, c.limit + 2s) << "ended long after its deadline";
          }
        }
        // Quiet time: signs of progress throughout carry the work past four
        // limits; without them it ends one limit on.
        Sleeper busy, silent;
        auto now = [] { return qdx::rt::Clock::now(); };
        EXPECT_EQ(co_await limit.within_quiet(busy.run(400ms), 100ms, now), 7);
        const auto start = qdx::rt::Clock::now();
        EXPECT_EQ(co_await limit.within_quiet(silent.run(10s), 100ms, [start] { return start; }), std::nullopt);
        EXPECT_TRUE(silent.finished);
        done = true;
      },
      asio::detached);
  io.run_for(20s);
  EXPECT_TRUE(done);
}

TEST(Wakeup, ReadyDeadlineOrCancelled) {
  using End = qdx::rt::Wakeup::End;
  struct Case {
    const char* name;
    bool feed;     // another coroutine makes it ready and wakes it
    bool cancel;   // the waiter loses a race
    End want;
  };
  const Case cases[] = {
      {"fed", true, false, End::ready},
      {"nothing comes", false, false, End::deadline},
      {"the waiter is cancelled", false, true, End::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Gone when the waits are over: its timer would keep run_for busy.
    std::optional<qdx::rt::Wakeup> wakeup(std::in_place, io.get_executor());
    bool ready = false;
    std::optional<End> got;
    auto wait = [&]() -> asio::awaitable<End> {
      End e = co_await wakeup->wait(qdx::rt::Clock::now() + (c.cancel ? 10s : 50ms), [&] { return ready; });
      got = e;
      co_return e;
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (!c.cancel) {
            co_await wait();
          } else {
            asio::steady_timer other(io, 5ms);
            co_await (wait() || other.async_wait(asio::use_awaitable));
          }
          wakeup.reset();
        },
        asio::detached);
    if (c.feed)
      asio::post(io, [&] {
        ready = true;
        wakeup->wake();
      });
    io.run_for(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// wake_here() runs the waiter inside the call, up to its next wait or its
// end; wake() leaves it for the loop's next round. A wake-up before the
// waiter is ready only makes it look again.
TEST(Wakeup, WakeHereRunsTheWaiterInsideTheCall) {
  using End = qdx::rt::Wakeup::End;
  for (bool here : {true, false}) {
    SCOPED_TRACE(here ? "wake_here" : "wake");
    asio::io_context io;
    std::optional<qdx::rt::Wakeup> wakeup(std::in_place, io.get_executor());
    bool ready = false;
    std::optional<End> got;
    auto waiter = [&]() -> asio::awaitable<void> {
      got = co_await wakeup->wait(qdx::rt::Clock::now() + 10s, [&] { return ready; });
    };
    // The wakeup's timer stays set for the next wait: the loop is stopped.
    asio::co_spawn(io, waiter(), [&](std::exception_ptr) { io.stop(); });
    std::optional<bool> ran_inside;
    // The waiter starts first, the wake-ups come in the next handler.
    asio::post(io, [&] {
      wakeup->wake_here();  // not ready yet: the waiter looks and waits on
      ready = true;
      if (here)
        wakeup->wake_here();
      else
        wakeup->wake();
      ran_inside = got.has_value();
    });
    io.run_for(2s);
    EXPECT_EQ(ran_inside, here);
    EXPECT_EQ(got, End::ready);
    wakeup.reset();
  }
}

// The timer is set lazily: a wait whose deadline is earlier than the one
// the timer is set to must still end on time, and one whose deadline is
// later must not end when the older deadline passes.
TEST(Wakeup, EachWaitEndsAtItsOwnDeadline) {
  using End = qdx::rt::Wakeup::End;
  asio::io_context io;
  std::optional<qdx::rt::Wakeup> wakeup(std::in_place, io.get_executor());
  bool ready = false;
  std::vector<End> ends;
  std::vector<bool> on_time;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Sets the timer for 10 s, and ends at once.
        ready = true;
        ends.push_back(co_await wakeup->wait(qdx::rt::Clock::now() + 10s, [&] { return ready; }));
        ready = false;
        auto start = qdx::rt::Clock::now();
        ends.push_back(co_await wakeup->wait(start + 20ms, [&] { return ready; }));
        on_time.push_back(qdx::rt::Clock::now() - start < 5s);
        // The timer is now set for 20 ms from then; this wait is fed after
        // that has passed, and must still be waiting.
        start = qdx::rt::Clock::now();
        asio::steady_timer feed(io, 60ms);
        feed.async_wait([&](std::error_code) {
          ready = true;
          wakeup->wake();
        });
        ends.push_back(co_await wakeup->wait(start + 10s, [&] { return ready; }));
        on_time.push_back(qdx::rt::Clock::now() - start >= 60ms);
        wakeup.reset();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(ends, (std::vector<End>{End::ready, End::deadline, End::ready}));
  EXPECT_EQ(on_time, (std::vector<bool>{true, true}));
}

}  // namespace
