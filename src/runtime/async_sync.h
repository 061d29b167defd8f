// Waiting primitives for coroutines on the shared runtime: a counting
// semaphore with FIFO waiters and timed acquisition, an asynchronous mutex,
// and a latest-value channel. Safe to use from any runtime thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

namespace qdx::rt {

namespace detail {
// A one-shot wake-up that a coroutine can wait for, with or without a limit.
class Signal;
std::shared_ptr<Signal> make_signal();
void raise(const std::shared_ptr<Signal>& s);
// True when raised; false when the limit ran out first.
asio::awaitable<bool> wait(std::shared_ptr<Signal> s, std::optional<std::chrono::steady_clock::duration> limit);
}  // namespace detail

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits in arrival order; false when the limit ran out first.
  asio::awaitable<bool> acquire(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  bool try_acquire();
  void release();
  std::size_t available() const;

 private:
  struct Waiter {
    std::shared_ptr<detail::Signal> signal;
    bool granted = false;
  };
  std::shared_ptr<Waiter> take_or_enqueue();
  bool finish_wait(const std::shared_ptr<Waiter>& w);
  mutable std::mutex mu_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// One permit, given back when it goes out of scope.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<AsyncSemaphore> s) : sem_(std::move(s)) {}
  Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)) {}
  Permit& operator=(Permit&& o) noexcept {
    reset();
    sem_ = std::move(o.sem_);
    return *this;
  }
  ~Permit() { reset(); }
  void reset() {
    if (auto s = std::move(sem_)) s->release();
  }
  explicit operator bool() const { return sem_ != nullptr; }

 private:
  std::shared_ptr<AsyncSemaphore> sem_;
};

asio::awaitable<std::optional<Permit>> acquire_permit(std::shared_ptr<AsyncSemaphore> sem,
                                                       std::optional<std::chrono::steady_clock::duration> limit);
// A permit now, without waiting and never ahead of a waiter; empty otherwise.
std::optional<Permit> try_permit(const std::shared_ptr<AsyncSemaphore>& sem);

// A mutex whose waiters yield instead of blocking their thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->sem_.release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };
  asio::awaitable<Guard> lock();
  // The lock now if it is free and nobody waits for it; empty otherwise.
  std::optional<Guard> try_lock();

 private:
  AsyncSemaphore sem_{1};
};

// A latest-value channel: one current value with a version; receivers wait
// for a newer version or for the sender to go away.
template <class T>
class Watch {
  struct State {
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::shared_ptr<detail::Signal>> waiters;
  };

 public:
  class Receiver;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    // The channel being replaced is closed, as if its sender were dropped:
    // its receivers must not wait for a value that can no longer come.
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { close(); }
    void send(T v) {
      std::vector<std::shared_ptr<detail::Signal>> wake;
      {
        std::lock_guard lock(s_->mu);
        s_->value = std::move(v);
        ++s_->version;
        wake.swap(s_->waiters);
      }
      for (auto& w : wake) detail::raise(w);
    }
    // True while a receiver other than this sender's state holder exists.
    bool has_receiver() const { return s_ && s_.use_count() > 1; }

   private:
    void close() {
      if (!s_) return;
      std::vector<std::shared_ptr<detail::Signal>> wake;
      {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        wake.swap(s_->waiters);
      }
      for (auto& w : wake) detail::raise(w);
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    T current() const {
      std::lock_guard lock(s_->mu);
      return s_->value;
    }
    T take() {
      std::lock_guard lock(s_->mu);
      seen_ = s_->version;
      return s_->value;
    }
    bool closed() const {
      std::lock_guard lock(s_->mu);
      return s_->closed;
    }
    // True for a newer version, false when the channel closed.
    asio::awaitable<bool> changed() {
      for (;;) {
        auto [done, result, sig] = poll();
        if (done) co_return result;
        co_await detail::wait(sig, std::nullopt);
      }
    }
    void mark_seen() {
      std::lock_guard lock(s_->mu);
      seen_ = s_->version;
    }

   private:
    // No lock is held across a suspension: the check lives out here.
    std::tuple<bool, bool, std::shared_ptr<detail::Signal>> poll() {
      std::lock_guard lock(s_->mu);
      // Waits that ended without a send leave their signals behind.
      std::erase_if(s_->waiters, [](const auto& w) { return w.use_count() == 1; });
      if (s_->version != seen_) return {true, true, nullptr};
      if (s_->closed) return {true, false, nullptr};
      auto sig = detail::make_signal();
      s_->waiters.push_back(sig);
      return {false, false, sig};
    }
    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> make(T initial) {
    auto s = std::make_shared<State>();
    s->value = std::move(initial);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace qdx::rt
