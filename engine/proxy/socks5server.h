#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/proxy/conn.h"
#include "engine/proxy/socks/socks.h"
#include "engine/proxy/socks5handshake.h"
#include "engine/proxy/tunnelmanager.h"

namespace zorv::proxy {

// The SOCKS5 side of a local port: no authentication, CONNECT carried to the upstream, UDP
// ASSOCIATE answered but not relayed.
class Socks5Server {
 public:
  explicit Socks5Server(ProxyConfigPtr targetProxy)
      : targetProxy_(targetProxy), tunnelManager_(NewTunnelManager(targetProxy)) {}

  // Serves one client connection to its end.
  asio::awaitable<void> Serve(ConnWithReader& c) const;

 private:
  // Handshake, destination check, upstream connection and reply: the upstream when the
  // exchange may begin.
  asio::awaitable<std::optional<Tunnel>> open(ConnWithReader& c) const;

  ProxyConfigPtr targetProxy_;
  std::shared_ptr<TunnelManager> tunnelManager_;
};

}  // namespace zorv::proxy
