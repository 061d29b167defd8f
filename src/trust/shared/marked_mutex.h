// A mutex that remembers when a holder left it by an exception: the state
// it guards may then be half changed, and every later lock is refused.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qdx::trust::shared {

inline constexpr const char* kBrokenLockText = "poisoned lock: another task failed inside";

class MarkedMutex {
 public:
  class Guard {
   public:
    explicit Guard(MarkedMutex& m) : m_(&m), unwinding_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), unwinding_(o.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
        unwinding_ = o.unwinding_;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!m_) return;
      if (std::uncaught_exceptions() > unwinding_) m_->broken_ = true;
      std::exchange(m_, nullptr)->mu_.unlock();
    }

   private:
    MarkedMutex* m_;
    int unwinding_;
  };

  // Nothing when the mark is set; the mark stays until the process ends.
  std::optional<Guard> lock() {
    mu_.lock();
    if (broken_) {
      mu_.unlock();
      return std::nullopt;
    }
    return std::optional<Guard>(std::in_place, *this);
  }
  bool broken() const { return broken_; }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
};

}  // namespace qdx::trust::shared
