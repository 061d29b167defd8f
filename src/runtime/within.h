// Time limits as races against one timer: around a whole awaitable (the
// session layer's steps, the route limit, a write), and as the waiting point
// of a coroutine that is fed by another one on the same executor (the IMAP
// client's reader hands responses over this way).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/hop.h"

namespace qdx::rt {

using Clock = std::chrono::steady_clock;

namespace detail {
// What a race and the timer that limits it share while it runs.
struct Race {
  asio::cancellation_signal signal;
  Clock::time_point deadline;
  // Asked when the deadline comes: a later one that replaces it.
  std::function<Clock::time_point()> later;
  bool fired = false;

  // At the deadline: ends the race, or moves its deadline to the later one
  // and answers true (the timer is then set again).
  bool expire() {
    if (later) {
      Clock::time_point at = later();
      if (at > Clock::now()) {
        deadline = at;
        return true;
      }
    }
    fired = true;
    signal.emit(asio::cancellation_type::terminal);
    return false;
  }
};

// A timer set lazily for the deadline of whatever waits on it now: a
// deadline at most a second after the time it is set to leaves it alone,
// and when it fires, `fired` looks at what waits then and may set it again.
// Back-to-back waits with long deadlines so leave the loop's timer queue
// alone instead of setting and cancelling a timer each.
struct LazyTimer {
  explicit LazyTimer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Clock::time_point> fires;  // when the timer is set to

  // `owner` holds this timer; `fired` gets it, and only while it lives.
  template <class Owner, class Fired>
  void set_for(Clock::time_point deadline, const std::shared_ptr<Owner>& owner, Fired fired) {
    constexpr auto slack = std::chrono::seconds(1);
    if (fires && *fires <= deadline && deadline - *fires <= slack) return;
    timer.expires_at(deadline);
    fires = deadline;
    timer.async_wait([this, weak = std::weak_ptr<Owner>(owner), fired](std::error_code ec) {
      auto s = weak.lock();
      if (!s || ec) return;  // set again for an earlier time, or gone
      fires.reset();
      fired(s);
    });
  }
};

// A timer of the race's own, set at its start and cancelled at its end.
// Shared with the timer's handler, which may run after the race has ended
// and must then find it over.
struct OwnTimer {
  struct Deadline {
    Deadline(const asio::any_io_executor& ex, Clock::time_point at) : timer(ex, at) {}
    asio::steady_timer timer;
    Race* race = nullptr;
    bool over = false;

    static void arm(const std::shared_ptr<Deadline>& d) {
      d->timer.async_wait([d](std::error_code ec) {
        if (ec || d->over) return;
        if (d->race->expire()) {
          d->timer.expires_at(d->race->deadline);
          arm(d);
        }
      });
    }
  };
  Clock::time_point deadline;
  std::function<Clock::time_point()> later;
  std::shared_ptr<Deadline> d;

  void start(const asio::any_io_executor& ex, Race& r) {
    r.deadline = deadline;
    r.later = std::move(later);
    d = std::make_shared<Deadline>(ex, deadline);
    d->race = &r;
    Deadline::arm(d);
  }
  void finish() {
    d->over = true;
    d->timer.cancel();
  }
};

// `op` under the race's own signal; a cancellation of the caller is passed
// on to it, so that it ends as promptly. `timing` sets the deadline at the
// start and lets go of the race at its end.
template <class T, class Timing>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, Timing timing);
}  // namespace detail

// The result of `op`, or nullopt when `deadline` came first. `op` then got a
// terminal cancellation and has finished when this returns, so nothing it
// refers to is still in use. A result that `op` gives after the deadline
// fired (it may catch its cancellation) is dropped: the deadline decided.
// The limit runs from the call. Plain functions, not coroutines: every
// route runs under one, and each coroutine more is a frame more.
template <class T>
asio::awaitable<std::optional<T>> within_until(asio::awaitable<T> op, Clock::time_point deadline) {
  return detail::race(std::move(op), detail::OwnTimer{deadline, {}, {}});
}

template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::duration limit) {
  return detail::race(std::move(op), detail::OwnTimer{Clock::now() + limit, {}, {}});
}

// As within, but the limit is on quiet time: it runs from the later of the
// start and `last_sign()` (when the work last showed progress), which is
// asked again whenever the limit is about to pass.
template <class T>
asio::awaitable<std::optional<T>> within_quiet(asio::awaitable<T> op, Clock::duration limit,
                                               std::function<Clock::time_point()> last_sign) {
  auto later = [limit, last_sign = std::move(last_sign)] { return last_sign() + limit; };
  return detail::race(std::move(op), detail::OwnTimer{Clock::now() + limit, std::move(later), {}});
}

template <class T, class Timing>
asio::awaitable<std::optional<T>> detail::race(asio::awaitable<T> op, Timing timing) {
  auto ex = co_await asio::this_coro::executor;
  Race r;
  timing.start(ex, r);
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected())
    outer_slot.assign([&r](asio::cancellation_type type) { r.signal.emit(type); });
  std::optional<T> out;
  std::exception_ptr failure;
  try {
    out = co_await asio::co_spawn(ex, detail::as_optional(std::move(op)),
                                  asio::bind_cancellation_slot(r.signal.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  if (outer_slot.is_connected()) outer_slot.clear();
  timing.finish();
  if (r.fired) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

// Limits for one piece of work at a time (a pooled session's routes), on
// one LazyTimer kept between them: within() sets and cancels a timer for
// each, and the cancelled wait costs the loop one more round. The results
// are within()'s.
class Limit {
 public:
  explicit Limit(const asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}

  template <class T>
  asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::duration limit) {
    return detail::race(std::move(op), Lazy{s_, Clock::now() + limit, {}});
  }
  template <class T>
  asio::awaitable<std::optional<T>> within_quiet(asio::awaitable<T> op, Clock::duration limit,
                                                 std::function<Clock::time_point()> last_sign) {
    auto later = [limit, last_sign = std::move(last_sign)] { return last_sign() + limit; };
    return detail::race(std::move(op), Lazy{s_, Clock::now() + limit, std::move(later)});
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    detail::LazyTimer timer;
    detail::Race* current = nullptr;  // the race in progress

    void arm(const std::shared_ptr<State>& self) {
      if (!current) return;
      timer.set_for(current->deadline, self, [](const std::shared_ptr<State>& s) {
        // Between two races the timer stays unset until the next one.
        if (!s->current) return;
        if (Clock::now() >= s->current->deadline && !s->current->expire()) return;
        s->arm(s);
      });
    }
  };
  struct Lazy {
    std::shared_ptr<State> s;
    Clock::time_point deadline;
    std::function<Clock::time_point()> later;

    void start(const asio::any_io_executor&, detail::Race& r) {
      r.deadline = deadline;
      r.later = std::move(later);
      s->current = &r;
      s->arm(s);
    }
    void finish() { s->current = nullptr; }
  };
  std::shared_ptr<State> s_;
};

// The waiting point of one coroutine at a time on one executor. wait()
// ends when `ready()` holds (it is looked at first, and again after every
// wake-up), when the deadline passes, or when the waiting coroutine is
// cancelled, whichever comes first. wake() and wake_here() are called by
// whoever made `ready()` true, on the same executor. Nothing is lost when a
// wait ends another way: the waiter looks at what it waits for again next
// time, and before every wait, so a wake-up while nobody waits needs no
// keeping.
//
// One LazyTimer serves every wait: back-to-back waits with long deadlines
// (an IMAP command's two minutes) leave the loop's timer queue alone, and
// a wait that ends early leaves it running. A wait with a much later
// deadline (IDLE after the short steps of an opening) sets it anew, so that
// a quiet connection is not woken for a deadline nobody waits for any more.
class Wakeup {
 public:
  enum class End : unsigned char { ready, deadline, cancelled };

  explicit Wakeup(const asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  template <class Ready>
  asio::awaitable<End> wait(Clock::time_point deadline, Ready ready) {
    State& s = *s_;
    struct Over {
      State& s;
      ~Over() { s.deadline = Clock::time_point::max(); }
    } over{s};
    s.deadline = deadline;
    s.arm(s_);
    for (;;) {
      if (ready()) co_return End::ready;
      if (Clock::now() >= deadline) co_return End::deadline;
      co_await suspend();
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return ready() ? End::ready : End::cancelled;
    }
  }

  // The waiter goes on once the caller is done: from anywhere on the
  // executor, also from inside a change the waiter must not see half-made.
  void wake() { s_->resume(false); }
  // The waiter goes on now, inside this call, and this returns once it
  // waits again or has finished: for a caller at a point where the waiter
  // may run at once (the IMAP reader between two reads), which spares the
  // loop a round, and its poll, before the answer is taken up.
  void wake_here() { s_->resume(true); }

 private:
  // The suspended waiter, whatever its completion handler's type.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void go(bool here) = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void go(bool here) override {
      auto ex = asio::get_associated_executor(handler);
      if (here)
        asio::dispatch(ex, std::move(handler));
      else
        asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    detail::LazyTimer timer;
    std::unique_ptr<Waiter> waiter;
    Clock::time_point deadline = Clock::time_point::max();  // of the wait in progress

    void resume(bool here) {
      if (!waiter) return;
      std::unique_ptr<Waiter> w = std::move(waiter);
      w->go(here);
    }

    void arm(const std::shared_ptr<State>& self) {
      if (deadline == Clock::time_point::max()) return;
      timer.set_for(deadline, self, [](const std::shared_ptr<State>& s) {
        if (Clock::now() >= s->deadline)
          s->resume(false);
        else
          s->arm(s);
      });
    }
  };

  // Ends on resume(), or when the waiting coroutine is cancelled.
  asio::awaitable<void> suspend() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [s = s_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<State>(s)](asio::cancellation_type) {
              if (auto locked = weak.lock()) locked->resume(false);
            });
          s->waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
  }

  std::shared_ptr<State> s_;
};

}  // namespace qdx::rt
