#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/appproxy/divert/binding.h"
#include "engine/appproxy/driverservice.h"

namespace zorv::appproxy {

// A service manager from a script: the states the service reports in turn (the last one
// repeats), an error per operation, and the calls in order.
class FakeServiceControl : public ServiceControl {
 public:
  bool exists = true;
  std::deque<uint32_t> states{kServiceRunning};
  std::map<std::string, Error> errors;  // "manager", "service", "query", "start type", ...
  // Once set, a stop replaces the rest of the states script with this one, so later queries repeat
  // it. Left empty, a stop reports the front state and changes nothing.
  std::optional<uint32_t> stopAnswer;   // the state the stop control reports
  std::vector<std::string> calls;

  Result<ServiceHandle> OpenManager() override {
    if (auto e = err("manager")) return fail(*e);
    calls.push_back("open manager");
    // Handle 1 is the manager and 2 the service, which tells "close 1" from "close 2" in calls.
    return 1;
  }
  Result<ServiceHandle> OpenService(ServiceHandle, std::string_view name,
                                    uint32_t access) override {
    if (!exists) return fail(divert::systemError(kErrServiceDoesNotExist));
    if (auto e = err("service")) return fail(*e);
    calls.push_back(fmt::format("open service {} 0x{:x}", name, access));
    return 2;
  }
  Result<uint32_t> QueryState(ServiceHandle) override {
    if (auto e = err("query")) return fail(*e);
    // states must hold at least one entry, since front() on an empty deque is undefined. With {3,
    // 1} the first query gives 3 and later ones give 1.
    uint32_t s = states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
  Status SetStartType(ServiceHandle, uint32_t t) override {
    if (auto e = err("start type")) return fail(*e);
    calls.push_back(fmt::format("start type {}", t));
    return {};
  }
  Status SetImagePath(ServiceHandle, const std::string& path) override {
    if (auto e = err("image path")) return fail(*e);
    calls.push_back("image path " + path);
    return {};
  }
  Status Start(ServiceHandle) override {
    // Logged before the error lookup, as in SendStop, so a refused start still shows in calls; the
    // open and set operations are logged on success alone.
    calls.push_back("start");
    if (auto e = err("start")) return fail(*e);
    return {};
  }
  Result<uint32_t> SendStop(ServiceHandle) override {
    calls.push_back("stop");
    if (auto e = err("stop")) return fail(*e);
    if (stopAnswer) {
      states = {*stopAnswer};
      return *stopAnswer;
    }
    return states.front();
  }
  void Close(ServiceHandle h) override { calls.push_back(fmt::format("close {}", h)); }

 private:
  std::optional<Error> err(const std::string& op) {
    auto it = errors.find(op);
    if (it == errors.end()) return std::nullopt;
    return it->second;
  }
};

class FakeServiceRegistry : public ServiceRegistry {
 public:
  Result<DriverConfig> config = DriverConfig{kStartDemand, ""};
  Result<DriverConfig> ReadConfig() override { return config; }
};

class FakeDriverPrivileges : public DriverPrivileges {
 public:
  Status enable;
  Result<uint32_t> unloadStatus = 0u;
  // The states the service reports once the driver is unloaded.
  std::function<void()> onUnload;
  int unloads = 0;
  std::string key;

  Status EnableLoadDriver() override { return enable; }
  Result<uint32_t> UnloadDriver(std::string_view k) override {
    ++unloads;
    key = k;
    // Runs before the status is returned, even when unloadStatus holds an error.
    if (onUnload) onUnload();
    return unloadStatus;
  }
};

// The three fakes on a fake clock that sleeping moves.
struct FakeDriverSystem {
  FakeServiceControl scm;
  FakeServiceRegistry registry;
  FakeDriverPrivileges privileges;
  FakeClock clock;
  int sleeps = 0;
  // The lambda holds this, so a copy of the struct would still sleep on the original's clock. sys
  // comes after the members it is built from because members initialize in declaration order.
  DriverSystem sys{scm, registry, privileges, clock, [this](std::chrono::milliseconds d) {
                     ++sleeps;
                     clock.advance(d);
                   }};
};

}  // namespace zorv::appproxy
