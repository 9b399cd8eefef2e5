#pragma once

#include <atomic>
#include <chrono>

namespace zorv {

// The source of wall-clock time. Anything with a period or deadline takes one, so tests can
// move time instead of sleeping.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

// The real system clock.
Clock& systemClock();

// A clock that stands still until a test moves it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{std::chrono::seconds{1'700'000'000}})
      : now_(start.time_since_epoch().count()) {}
  time_point now() const override {
    return time_point{time_point::duration{now_.load()}};
  }
  void set(time_point t) { now_ = t.time_since_epoch().count(); }
  void advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<time_point::duration>(d).count();
  }

 private:
  std::atomic<time_point::rep> now_;
};

}  // namespace zorv
