#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/error.h"
#include "engine/pkg/core/config.h"
#include "engine/pkg/core/core.h"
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

}  // namespace zorv::core
