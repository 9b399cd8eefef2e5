#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/conn.h"
#include "engine/proxy/fdreserve.h"

namespace zorv::proxy {

using ProxyConfigPtr = std::shared_ptr<const config::ProxyConfig>;
class PreparedDial;

// Dials one connection. `network` is "tcp" or "udp" (also "udp4", "udp6"); `address` is host,
// colon, port.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view network,
                                                              std::string_view address) = 0;
  // A description for log lines, without credentials.
  virtual std::string String() const = 0;
  // Readies a connection for the next TCP Dial before its target is known; false where this
  // dialer readies nothing.
  virtual asio::awaitable<bool> Prepare() { co_return false; }
};

// Makes the dialer of one connection.
using DialerFactory = std::function<Result<std::unique_ptr<Dialer>>()>;

// Starts one proxy-core instance for one connection: without upstream, or chained to it. The
// connection its Dial answers must keep the instance alive and end it on close, since the
// dialer itself is dropped once it has dialled.
using EngineFactory =
    std::function<Result<std::unique_ptr<Dialer>>(const config::ProxyConfig* upstream)>;

// Installs the proxy core; until then every dial that needs it fails.
void SetEngineFactory(EngineFactory factory);
Result<std::unique_ptr<Dialer>> newEngine(const config::ProxyConfig* upstream);

// A connection that reaches its target, and how it got there (for log lines).
struct Tunnel {
  std::unique_ptr<Conn> conn;
  std::string description;
  // A client's upstream is no descriptor of the engine's own either.
  ClientHold hold{};
};

// Builds a fresh dialer for every connection from the upstream record and the region policy.
class TunnelManager {
 public:
  explicit TunnelManager(ProxyConfigPtr targetProxy) : targetProxy_(std::move(targetProxy)) {}

  Result<std::unique_ptr<Dialer>> CreateDialer() const;
  // Opens the way before the target is known: to the upstream where the engine speaks to it
  // itself (overseas policy), through the proxy core's node to a SOCKS5 upstream or none
  // (mainland policy); nothing where it may not. `owner` is the local port asking.
  std::unique_ptr<PreparedDial> Prepare(asio::any_io_executor ex,
                                        std::weak_ptr<const void> owner) const;
  // `prepared`, when given, is used if the policy still takes the road it was readied for.
  asio::awaitable<Result<Tunnel>> Connect(std::string_view target) const;
  asio::awaitable<Result<Tunnel>> Connect(std::string_view target,
                                          std::unique_ptr<PreparedDial> prepared) const;
  // Each write sends one datagram to the target, each read answers one from it.
  asio::awaitable<Result<Tunnel>> ConnectUDP(std::string_view target) const;
  // A connection to the HTTP upstream itself, for absolute-form requests.
  asio::awaitable<Result<Tunnel>> ConnectHTTPForward() const;
  const ProxyConfigPtr& GetTargetProxy() const { return targetProxy_; }

 private:
  ProxyConfigPtr targetProxy_;
};

std::shared_ptr<TunnelManager> NewTunnelManager(ProxyConfigPtr targetProxy);

// A target without a port goes to port 80.
std::string normalizeAddress(std::string_view target);

}  // namespace zorv::proxy
