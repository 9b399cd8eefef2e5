/*
 * Keeps one immutable snapshot of the current second and its local-time texts, so that formatting
 * a log line finds them ready. A refresh builds a new snapshot and swaps it in under a mutex;
 * readers copy the shared pointer, so theirs stays valid after a swap. The clock given to the
 * latest refresh is remembered, and a first read with no snapshot yet makes one from it.
 */
#include "engine/log/clockvalues.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace zorv::log {
namespace {

// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 guards that with a lock bit
// inside the pointer, which ThreadSanitizer cannot follow, and the lock is held for a copy only.
struct Shared {
  std::mutex mu;
  std::shared_ptr<const ClockValues> values;
  std::atomic<const Clock*> clock{&systemClock()};
};

Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

std::tm localTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string dayText(int64_t unixSeconds) {
  std::tm tm = localTime(unixSeconds);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::shared_ptr<const ClockValues> currentClockValues() {
  Shared& s = shared();
  {
    std::lock_guard lock(s.mu);
    if (s.values) return s.values;
  }
  // The lock is released by now, because the refresh takes the same mutex, which is not recursive.
  refreshClockValues(*s.clock.load());
  std::lock_guard lock(s.mu);
  return s.values;
}

void refreshClockValues(const Clock& clock) {
  shared().clock = &clock;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
  auto v = std::make_shared<ClockValues>();
  v->second = secs.count();
  std::tm tm = localTime(v->second);
  v->dateTime = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  v->day = fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // Declared before the lock, so the replaced snapshot is let go only after the mutex is released.
  std::shared_ptr<const ClockValues> old;
  std::lock_guard lock(shared().mu);
  old = std::exchange(shared().values, std::move(v));
}

const Clock& logClock() { return *shared().clock.load(); }

}  // namespace zorv::log
