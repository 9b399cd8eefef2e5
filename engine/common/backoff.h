#pragma once

#include <algorithm>
#include <chrono>

namespace zorv {

// A listener that cannot accept (out of descriptors and the like) stays readable and fails again
// at once, so its loop pauses instead of spinning: 5 ms after a failure, doubling up to a second,
// and back to 5 ms once a connection comes in.
class AcceptBackoff {
 public:
  std::chrono::milliseconds failed() {
    auto pause = next_;
    next_ = std::min(next_ * 2, kLongest);
    return pause;
  }
  void accepted() { next_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace zorv
