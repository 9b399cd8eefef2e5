#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/clock.h"

namespace zorv::log {

// The time texts shared by every formatting call, renewed once a second by the clock thread.
struct ClockValues {
  int64_t second = 0;    // Unix seconds
  std::string dateTime;  // "YYYY-MM-DD HH:MM:SS", local time
  std::string day;       // "YYYYMMDD", local time
};

std::shared_ptr<const ClockValues> currentClockValues();
void refreshClockValues(const Clock& clock);
// The current clock, for the writer's own date arithmetic.
const Clock& logClock();
// "YYYYMMDD" of a Unix time in local time.
std::string dayText(int64_t unixSeconds);

}  // namespace zorv::log
