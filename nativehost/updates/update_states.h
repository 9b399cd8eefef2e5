#pragma once

// The update channels of the application and of the network component. No update source is
// configured in this build: checks, installs and applies answer the state "idle" with the code
// that says why (which the page shows as "not supported in this way of running") and push it.

#include <atomic>
#include <cstdint>

#include "nativehost/host/engine_channels.h"

namespace nativehost {

class UpdateStates {
 public:
  explicit UpdateStates(EventSink& events) : events_(events) {}

  Reply app_state();
  Reply app_check();
  Reply app_install();
  Reply engine_state();
  Reply engine_check();
  Reply engine_apply();

 private:
  EventSink& events_;
  std::atomic<std::uint64_t> app_revision_{0};
  std::atomic<std::uint64_t> engine_revision_{0};
};

inline constexpr std::string_view kNoUpdateSource = "UPDATE_SOURCE_NOT_CONFIGURED";

}  // namespace nativehost
