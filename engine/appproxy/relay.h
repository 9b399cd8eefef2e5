#pragma once

// The local relay that diverted connections are rewritten to. This is its seam and a first
// form: it serves Proxy decisions through the upstream and closes every other connection
// without a byte; direct relaying, sniffing and the HTTP forms come with the relay proper.

#include <cstdint>
#include <memory>

#include "engine/appproxy/fakedns/fakedns.h"
#include "engine/appproxy/flow/flow.h"
#include "engine/appproxy/options.h"
#include "engine/appproxy/tasks.h"

namespace zorv::appproxy {

class Relay {
 public:
  virtual ~Relay() = default;
  virtual uint16_t Port() const = 0;
  virtual void Update(DialFunc dial, uint32_t proxyIP, uint16_t proxyPort) = 0;
  // Closes the listener and waits until the accept loop has ended.
  virtual void CloseListener() = 0;
  // Closes every relayed connection; their tasks end soon after (the task group waits).
  virtual void CloseConnections() = 0;
};

struct RelayContext {
  flow::Table& flows;
  fakedns::Map& fake;
  TaskGroup& tasks;
  DialFunc dial;
  uint32_t proxyIP = 0;
  uint16_t proxyPort = 0;
};

// A relay listening on 127.0.0.1 at a port of the system's choice.
Result<std::unique_ptr<Relay>> startRelay(RelayContext ctx);

}  // namespace zorv::appproxy
