#pragma once

// The seam to the native host client: the one blocking call by which the shell reaches the
// native host. The child-process client implements `NativeHost`; tests use a scripted fake.

#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop_common/result.h"

namespace shell {

class NativeHost {
 public:
  virtual ~NativeHost() = default;
  // Sends one request and waits for its reply: the reply's data or an error code. May block up
  // to 90 s, so it is called from worker threads only, never from the UI thread.
  virtual CommandResult request(std::string_view channel, const nlohmann::json& args) = 0;
  // The shell is ending: every waiting request is answered "NATIVE_DISCONNECTED" at once, new
  // ones get the same answer, and the native host's events reach nobody any more. With
  // `stop_child` the native host process is ended as well; otherwise it ends by itself.
  virtual void shut_down(bool stop_child) { (void)stop_child; }
};

inline CommandResult native_host_request(NativeHost& native, std::string_view channel,
                                         const nlohmann::json& args) {
  return native.request(channel, args);
}

}  // namespace shell
