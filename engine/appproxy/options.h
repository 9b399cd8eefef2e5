#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/common/error.h"
#include "engine/proxy/conn.h"

namespace zorv::appproxy {

// Dials through the upstream: (address "host:port", a host with a colon in brackets) to a
// connection that the caller owns and closes.
using DialFunc = std::function<boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>>(
    std::string address)>;

// What the proxy manager hands to the per-application engine.
struct Options {
  std::vector<std::string> Apps;
  std::string Mode;
  std::string ProxyHost;
  uint16_t ProxyPort = 0;
  std::string Label;  // the upstream for log lines, credentials masked
  DialFunc Dial;
  DialFunc DialUDP;  // set only when ForwardUDP
  bool ForwardUDP = false;
};

// The per-application engine as the manager drives it; the manager serialises every call.
class AppProxyEngine {
 public:
  virtual ~AppProxyEngine() = default;
  virtual Status Start(const Options& opts) = 0;
  virtual Status Update(const Options& opts) = 0;
  virtual void Stop() = 0;
  // The local relay's port; 0 while idle.
  virtual int Port() const = 0;
};

using AppProxyEngineFactory = std::function<std::unique_ptr<AppProxyEngine>()>;

// The engine this build offers.
std::unique_ptr<AppProxyEngine> NewEngine();

// Empties the system's DNS client cache so fake answers of an earlier run are gone.
void FlushFakeDNSCache();

// The package's start-up, before any engine: process matching asks the remote configuration's
// application-name whitelist which names count only for a trusted executable.
void InstallSignPredicate();

}  // namespace zorv::appproxy
