/*
 * Records each request under a mutex, then answers it by calling the function given at
 * construction.
 */
#pragma once

// A native host whose answers the test scripts, recording every request.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/src/native/native_host.h"

namespace shell::testing {

struct NativeCall {
  std::string channel;
  nlohmann::json args;
};

class ScriptedNativeHost : public NativeHost {
 public:
  using Answer = std::function<CommandResult(const std::string& channel, const nlohmann::json&)>;
  explicit ScriptedNativeHost(Answer answer) : answer_(std::move(answer)) {}

  CommandResult request(std::string_view channel, const nlohmann::json& args) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(channel), args});
    }
    // Called after mu_ is released, so the answer may itself use calls or request; requests from
    // several threads can run it at the same time.
    return answer_(std::string(channel), args);
  }

  std::vector<NativeCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<NativeCall> calls_;
};

}  // namespace shell::testing
