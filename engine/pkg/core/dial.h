#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/pkg/core/config.h"
#include "engine/pkg/core/core.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/conn.h"

namespace zorv::core {

// Where a connection goes: an IP address or a domain name the core leaves unresolved until a
// hop has to reach it itself.
struct Destination {
  std::string host;
  uint16_t port = 0;

  // "host:port", an IPv6 host in brackets.
  std::string String() const;
};

// Dials `dest` through the outbounds the instance routes `network` over, first hop first, on
// the calling coroutine's executor.
boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> Dial(const Instance& inst,
                                                                  Network network,
                                                                  const Destination& dest);

// A connection through the instance's TCP route readied before its destination is known: every
// hop's handshake is sent ahead but for the last server's request.
struct PreparedStream {
  std::unique_ptr<proxy::Conn> conn;
  // The route's servers, first hop first, and their outbounds' tags.
  std::vector<config::ProxyConfig> servers;
  std::vector<std::string> tags;
};

// Readies a connection for PrepareStream's caller to finish. Nothing where the route cannot be
// readied so: a hop that is not SOCKS5, or a server not yet known to read what is sent ahead
// (or, but for the last, to pass it on); a plain Dial finds that out.
boost::asio::awaitable<std::optional<Result<PreparedStream>>> PrepareStream(const Instance& inst);
// Asks the readied connection for `dest`.
boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> FinishStream(PreparedStream& p,
                                                                          const Destination& dest);

}  // namespace zorv::core
