#include "runtime/async_sync.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qdx::rt {
namespace detail {

// The channel buffers one wake-up, so raising before the wait starts is
// not lost; it is thread-safe, unlike a timer cancelled from elsewhere.
class Signal {
 public:
  std::mutex mu;
  std::unique_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>> ch;
  bool raised = false;
};

std::shared_ptr<Signal> make_signal() { return std::make_shared<Signal>(); }

// The channel may resume the waiter inline, so it is never sent to while
// the signal's lock is held.
void raise(const std::shared_ptr<Signal>& s) {
  decltype(s->ch.get()) ch = nullptr;
  {
    std::lock_guard lock(s->mu);
    s->raised = true;
    ch = s->ch.get();
  }
  if (ch) ch->try_send(asio::error_code{}, true);
}

namespace {
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Locks stay in plain functions: no lock is ever held across a suspension.
Channel* arm(Signal& s, const asio::any_io_executor& ex) {
  std::lock_guard lock(s.mu);
  if (s.raised) return nullptr;
  s.ch = std::make_unique<Channel>(ex, 1);
  return s.ch.get();
}
bool was_raised(Signal& s) {
  std::lock_guard lock(s.mu);
  return s.raised;
}
}  // namespace

asio::awaitable<bool> wait(std::shared_ptr<Signal> s, std::optional<std::chrono::steady_clock::duration> limit) {
  auto ex = co_await asio::this_coro::executor;
  Channel* ch = arm(*s, ex);
  if (!ch) co_return true;
  // The limit wakes the same channel; a timer on its own strand so that it
  // can be cancelled safely from here once the wait is over.
  std::shared_ptr<asio::steady_timer> timer;
  if (limit) {
    timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex), *limit);
    timer->async_wait([s](asio::error_code ec) {
      if (!ec) s->ch->try_send(asio::error_code{}, false);
    });
  }
  asio::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  co_return was_raised(*s);
}

}  // namespace detail

std::shared_ptr<AsyncSemaphore::Waiter> AsyncSemaphore::take_or_enqueue() {
  std::lock_guard lock(mu_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    return nullptr;
  }
  auto w = std::make_shared<Waiter>();
  w->signal = detail::make_signal();
  waiters_.push_back(w);
  return w;
}

bool AsyncSemaphore::finish_wait(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  if (w->granted) return true;
  std::erase(waiters_, w);
  return false;
}

asio::awaitable<bool> AsyncSemaphore::acquire(std::optional<std::chrono::steady_clock::duration> limit) {
  auto w = take_or_enqueue();
  if (!w) co_return true;
  co_await detail::wait(w->signal, limit);
  co_return finish_wait(w);
}

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (free_ == 0 || !waiters_.empty()) return false;
  --free_;
  return true;
}

void AsyncSemaphore::release() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
  }
  detail::raise(w->signal);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

asio::awaitable<std::optional<Permit>> acquire_permit(std::shared_ptr<AsyncSemaphore> sem,
                                                       std::optional<std::chrono::steady_clock::duration> limit) {
  bool ok = co_await sem->acquire(limit);
  std::optional<Permit> out;
  if (ok) out.emplace(std::move(sem));
  co_return out;
}

std::optional<Permit> try_permit(const std::shared_ptr<AsyncSemaphore>& sem) {
  std::optional<Permit> out;
  if (sem->try_acquire()) out.emplace(sem);
  return out;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::optional<Guard> out;
  if (sem_.try_acquire()) out.emplace(this);
  return out;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await sem_.acquire();
  co_return Guard(this);
}

}  // namespace qdx::rt
