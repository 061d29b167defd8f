#include "base/worker_pool.h"

#include <utility>

namespace qdx {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_queued)
    : max_(max_threads ? max_threads : 1), max_queued_(max_queued ? max_queued : 1) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  // A full queue means the threads are all taken by waits: a job refused
  // now answers its caller at once instead of after all of them.
  if (stopping_ || jobs_.size() >= max_queued_) {
    lock.unlock();
    job = nullptr;  // what it holds goes here, not under the lock
    return false;
  }
  jobs_.push_back(std::move(job));
  if (idle_ > 0 || threads_.size() >= max_) {
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one that exists, or, with
    // none at all, is taken back.
    if (threads_.empty()) {
      auto taken = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      return false;
    }
  }
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // A job that throws ends itself, not the process.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lock.lock();
  }
}

void WorkerPool::stop() {
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    joined_ = false;
    hooks.swap(hooks_);
  }
  for (auto& [id, hook] : hooks) hook();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  joined_ = true;
}

void WorkerPool::reopen() {
  std::lock_guard lock(mu_);
  // Only once stop() has joined: a pool stopping now still has threads.
  if (joined_) stopping_ = false;
}

bool WorkerPool::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::uint64_t WorkerPool::add_stop_hook(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    // Too late to be called by stop(): the job learns it at once.
    lock.unlock();
    hook();
    return 0;
  }
  std::uint64_t id = next_hook_++;
  hooks_.emplace(id, std::move(hook));
  return id;
}

void WorkerPool::remove_stop_hook(std::uint64_t id) {
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  auto it = hooks_.find(id);
  if (it == hooks_.end()) return;
  gone = std::move(it->second);
  hooks_.erase(it);
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

WorkerPool& shared_workers() {
  // Left to the end of the process: a job may still hold it while static
  // objects go.
  static WorkerPool* pool = new WorkerPool(kSharedWorkerThreads);
  return *pool;
}

}  // namespace qdx
