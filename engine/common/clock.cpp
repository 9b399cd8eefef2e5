#include "engine/common/clock.h"

namespace zorv {
namespace {
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& systemClock() {
  // Never destroyed: the logger's clock thread may still read it while the process exits.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

}  // namespace zorv
