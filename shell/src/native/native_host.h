#pragma once

// The seam to the native host client: the one blocking call by which the shell reaches the
// native host. The child-process client implements `NativeHost`; tests use a scripted fake.

#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/src/base/result.h"

namespace shell {

class NativeHost {
 public:
  virtual ~NativeHost() = default;
  // Sends one request and waits for its reply: the reply's data or an error code. May block up
  // to 90 s, so it is called from worker threads only, never from the UI thread.
  virtual CommandResult request(std::string_view channel, const nlohmann::json& args) = 0;
};

inline CommandResult native_host_request(NativeHost& native, std::string_view channel,
                                         const nlohmann::json& args) {
  return native.request(channel, args);
}

}  // namespace shell
