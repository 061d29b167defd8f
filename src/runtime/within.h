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
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/hop.h"

namespace qdx::rt {

using Clock = std::chrono::steady_clock;

namespace detail {
// Shared by the timer's handler and the race: the handler may run after
// the race has ended, and must then find the race marked over.
struct Deadline {
  Deadline(const asio::any_io_executor& ex, Clock::time_point at) : timer(ex, at) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  // Asked when the deadline comes: a later one that replaces it.
  std::function<Clock::time_point()> later;
  bool fired = false;
  bool over = false;

  static void arm(const std::shared_ptr<Deadline>& d) {
    d->timer.async_wait([d](std::error_code ec) {
      if (ec || d->over) return;
      if (d->later) {
        Clock::time_point at = d->later();
        if (at > Clock::now()) {
          d->timer.expires_at(at);
          arm(d);
          return;
        }
      }
      d->fired = true;
      d->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, Clock::time_point deadline,
                                       std::function<Clock::time_point()> later);
}  // namespace detail

// The result of `op`, or nullopt when `deadline` came first. `op` then got a
// terminal cancellation and has finished when this returns, so nothing it
// refers to is still in use. A result that `op` gives after the deadline
// fired (it may catch its cancellation) is dropped: the deadline decided.
// The limit runs from the call. Plain functions, not coroutines: every
// route runs under one, and each coroutine more is a frame more.
template <class T>
asio::awaitable<std::optional<T>> within_until(asio::awaitable<T> op, Clock::time_point deadline) {
  return detail::race(std::move(op), deadline, {});
}

template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::duration limit) {
  return detail::race(std::move(op), Clock::now() + limit, {});
}

// As within, but the limit is on quiet time: it runs from the later of the
// start and `last_sign()` (when the work last showed progress), which is
// asked again whenever the limit is about to pass.
template <class T>
asio::awaitable<std::optional<T>> within_quiet(asio::awaitable<T> op, Clock::duration limit,
                                               std::function<Clock::time_point()> last_sign) {
  auto later = [limit, last_sign = std::move(last_sign)] { return last_sign() + limit; };
  co_return co_await detail::race(std::move(op), Clock::now() + limit, std::move(later));
}

template <class T>
asio::awaitable<std::optional<T>> detail::race(asio::awaitable<T> op, Clock::time_point deadline,
                                               std::function<Clock::time_point()> later) {
  auto ex = co_await asio::this_coro::executor;
  auto d = std::make_shared<detail::Deadline>(ex, deadline);
  d->later = std::move(later);
  detail::Deadline::arm(d);
  // The race runs `op` under a signal of its own; a cancellation of the
  // caller is passed on to it, so that it ends as promptly.
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected())
    outer_slot.assign([d](asio::cancellation_type type) {
      if (!d->over) d->signal.emit(type);
    });
  std::optional<T> out;
  std::exception_ptr failure;
  try {
    out = co_await asio::co_spawn(ex, detail::as_optional(std::move(op)),
                                  asio::bind_cancellation_slot(d->signal.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  d->over = true;
  if (outer_slot.is_connected()) outer_slot.clear();
  d->timer.cancel();
  if (d->fired) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

// The waiting point of one coroutine at a time on one executor. wait()
// ends when `ready()` holds (it is looked at first, and again after every
// wake-up), when the deadline passes, or when the waiting coroutine is
// cancelled, whichever comes first. wake() is called by whoever made
// `ready()` true, on the same executor. Nothing is lost when a wait ends
// another way: the waiter looks at what it waits for again next time.
//
// One timer serves every wait, and it is lazy: a wait whose deadline is at
// most a second after the time the timer is set to leaves it alone, and a
// wait that ends early leaves it running; when it fires it looks at the
// wait then in progress and sets itself again for that one's deadline. So
// back-to-back waits with long deadlines (an IMAP command's two minutes)
// leave the loop's timer queue alone instead of setting and cancelling a
// timer each, and a wake-up is a message on an in-thread channel. A wait
// with a much later deadline (IDLE after the short steps of an opening)
// sets the timer anew, so that a quiet connection is not woken for a
// deadline nobody waits for any more.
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
      std::error_code ec;
      co_await s.channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return ready() ? End::ready : End::cancelled;
    }
  }

  void wake() { s_->channel.try_send(std::error_code{}, true); }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex), channel(ex, 1) {}
    asio::steady_timer timer;
    // Holds one wake-up, so that one sent while nobody waits is not lost.
    asio::experimental::channel<void(std::error_code, bool)> channel;
    Clock::time_point deadline = Clock::time_point::max();  // of the wait in progress
    std::optional<Clock::time_point> fires;                 // when the timer is set to

    void arm(const std::shared_ptr<State>& self) {
      constexpr auto slack = std::chrono::seconds(1);
      if (deadline == Clock::time_point::max()) return;
      if (fires && *fires <= deadline && deadline - *fires <= slack) return;
      timer.expires_at(deadline);
      fires = deadline;
      timer.async_wait([weak = std::weak_ptr<State>(self)](std::error_code ec) {
        auto s = weak.lock();
        if (!s || ec) return;  // set again for an earlier time, or gone
        s->fires.reset();
        if (Clock::now() >= s->deadline)
          s->channel.try_send(std::error_code{}, true);
        else
          s->arm(s);
      });
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace qdx::rt
