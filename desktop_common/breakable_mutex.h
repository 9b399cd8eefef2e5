#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace shell {

// A mutex that counts as broken once a holder left it by an exception; a broken lock is never
// taken again.
class BreakableMutex {
 public:
  class Guard {
   public:
    explicit Guard(BreakableMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->broken_ = true;
      m_->mu_.unlock();
    }

   private:
    BreakableMutex* m_;
    int exceptions_;
  };

  // Empty when the lock is broken.
  std::optional<Guard> lock() {
    mu_.lock();
    if (broken_) {
      mu_.unlock();
      return std::nullopt;
    }
    return std::optional<Guard>(std::in_place, *this);
  }

 private:
  std::mutex mu_;
  bool broken_ = false;
};

}  // namespace shell
