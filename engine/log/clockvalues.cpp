#include "engine/log/clockvalues.h"

#include <time.h>

#include <atomic>

#include <fmt/format.h>

namespace zorv::log {
namespace {

struct Shared {
  std::atomic<std::shared_ptr<const ClockValues>> values;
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
  auto v = shared().values.load();
  if (!v) {
    refreshClockValues(*shared().clock.load());
    v = shared().values.load();
  }
  return v;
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
  shared().values.store(std::move(v));
}

const Clock& logClock() { return *shared().clock.load(); }

}  // namespace zorv::log
