#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/proxy/conn.h"
#include "engine/proxy/socks/socks.h"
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

// Greeting and request of one client; the requested address, or the socks error that ends it
// (InfoUDPAssociate once a UDP ASSOCIATE has been answered).
asio::awaitable<Result<socks::Addr>> socks5ServerHandshake(Conn& c);

}  // namespace zorv::proxy
