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
  // `port` lives as long as the local port serving through this takes new clients.
  Socks5Server(ProxyConfigPtr targetProxy, std::weak_ptr<const void> port)
      : targetProxy_(targetProxy),
        tunnelManager_(NewTunnelManager(targetProxy)),
        port_(std::move(port)) {}

  // Serves one client connection to its end.
  asio::awaitable<void> Serve(ConnWithReader& c) const;

 private:
  // Handshake, destination check, upstream connection and reply: the upstream when the
  // exchange may begin.
  asio::awaitable<std::optional<Tunnel>> open(ConnWithReader& c) const;

  ProxyConfigPtr targetProxy_;
  std::shared_ptr<TunnelManager> tunnelManager_;
  std::weak_ptr<const void> port_;
};

}  // namespace zorv::proxy
