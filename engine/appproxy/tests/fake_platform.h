/*
 * Platform whose answers a test sets through plain fields, while atomic counters record the calls
 * so that a test can read them as other threads run.
 */
#pragma once

#include <atomic>

#include "engine/appproxy/divert/tests/fake_divert.h"
#include "engine/appproxy/driverservice.h"
#include "engine/appproxy/platform.h"

namespace zorv::appproxy {

class FakePlatform : public Platform {
 public:
  divert::FakeDiverter diverter;
  Status privilege;
  Status prepare;
  std::atomic<int> flushes{0};
  std::atomic<int> driverStops{0};
  std::atomic<int> prepares{0};

  Status CheckPrivilege() override { return privilege; }
  bool hasDNSCache = true;
  bool FlushDNSCache() override {
    ++flushes;
    return hasDNSCache;
  }
  Status PrepareDriver() override {
    // Counted before the scripted result is returned, so failed preparations count too.
    ++prepares;
    return prepare;
  }
  divert::Diverter& Diverter() override { return diverter; }
  // The fake diverter fails as the Windows driver does.
  Error OpenError(const Error& err) override { return openErr(err); }
  void StopDriver() override { ++driverStops; }
  // The same number as the default self in FakeMachine::deps.
  uint32_t ProcessID() override { return 100; }
  uint32_t LoopbackIf() override { return 1; }
};

}  // namespace zorv::appproxy
