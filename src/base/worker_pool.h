// A bounded pool of threads for blocking work (files, child processes,
// D-Bus calls, transfers), joined when it is stopped.
//
// Threads are made when a job finds no idle one, up to max_threads; beyond
// that jobs wait in order, up to max_queued of them. A job that may wait
// long (for a peer, for the user) must end when the pool stops: it
// registers a stop hook that wakes it, or looks at stopping() between its
// waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qdx {

class WorkerPool {
 public:
  static constexpr std::size_t kDefaultQueued = 4096;

  explicit WorkerPool(std::size_t max_threads, std::size_t max_queued = kDefaultQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job; false once the pool is stopping or stopped, or while its
  // queue is full, and the job is dropped unrun (on the caller's thread).
  bool post(std::function<void()> job);

  // Refuses new jobs for good, runs the stop hooks, lets the queued jobs
  // run and joins every thread: a job posted later would start a thread
  // that nobody joins while the process exits. Not from a job of this pool.
  void stop();
  bool stopping() const;
  // Takes jobs again after stop(), for a process that runs several loops
  // one after another (tests).
  void reopen();

  // hook runs once, on the stopping thread, when stop() begins (at once,
  // answering 0, while the pool is stopping already); the id takes it
  // back. A hook must not block, and it must own what it touches: once
  // stop() has begun it may still run after remove_stop_hook returned.
  std::uint64_t add_stop_hook(std::function<void()> hook);
  void remove_stop_hook(std::uint64_t id);

  std::size_t max_threads() const { return max_; }
  // Threads alive now.
  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_;
  const std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool joined_ = false;
  std::map<std::uint64_t, std::function<void()>> hooks_;
  std::uint64_t next_hook_ = 1;
};

// The process's one pool for blocking work: the shell's modules, the
// features (through shell::run_off_gui) and the runtime's blocking jobs
// share it. Its bound covers the waits that are bounded elsewhere and may
// all happen at once: 64 HTTP transfers, 2 x 30 notifications waiting for
// the user, and room for short jobs beside them. Never destroyed; the
// shell stops (joins) it when its loop ends.
inline constexpr std::size_t kSharedWorkerThreads = 160;
WorkerPool& shared_workers();

// A stop hook for as long as a wait lasts: hook runs when the pool stops
// meanwhile (at once when it is stopping already). The hook must own what
// it touches (see add_stop_hook).
class StopHook {
 public:
  explicit StopHook(std::function<void()> hook, WorkerPool& pool = shared_workers())
      : pool_(pool), id_(pool.add_stop_hook(std::move(hook))) {}
  ~StopHook() {
    if (id_) pool_.remove_stop_hook(id_);
  }
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;

 private:
  WorkerPool& pool_;
  std::uint64_t id_;
};

// What a job answers that the pool refused, or that its stop ended early.
inline constexpr const char* kPoolStoppedText = "das Programm wird beendet";

}  // namespace qdx
