#pragma once

#include <cstdint>

#include "engine/appproxy/divert/divert.h"
#include "engine/common/error.h"

namespace zorv::appproxy {

// What the engine needs of the machine to capture: the right to, the driver, the system's DNS
// cache and the loopback interface.
class Platform {
 public:
  virtual ~Platform() = default;
  // The user's message when this process may not capture.
  virtual Status CheckPrivilege() = 0;
  // Empties the system's DNS client cache, without a log line; false where the system keeps
  // none, so that nothing claims a flush.
  virtual bool FlushDNSCache() = 0;
  // Readies the driver before the first capture opens.
  virtual Status PrepareDriver() = 0;
  virtual divert::Diverter& Diverter() = 0;
  // The user's message for the error of the first capture's open.
  virtual Error OpenError(const Error& err) = 0;
  // Stops the driver once every capture is closed.
  virtual void StopDriver() = 0;
  virtual uint32_t ProcessID() = 0;
  // The interface index that packets to 127.0.0.1 take; 1 when unknown.
  virtual uint32_t LoopbackIf() = 0;
};

}  // namespace zorv::appproxy
