#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "engine/proxy/conn.h"
#include "engine/proxy/socks/socks.h"

namespace zorv::proxy {

// The 10-byte reply to a SOCKS5 request that failed with `code`.
std::string failureReply(uint8_t code);

// The client's greeting, answered with "no authentication".
asio::awaitable<Status> socks5ServerGreeting(Conn& c);
// The request that follows the greeting; the address, or the error as below.
asio::awaitable<Result<socks::Addr>> socks5ServerRequest(Conn& c);
// Greeting and request of one client; the requested address, or the socks error that ends it
// (InfoUDPAssociate once a UDP ASSOCIATE has been answered).
asio::awaitable<Result<socks::Addr>> socks5ServerHandshake(Conn& c);

}  // namespace zorv::proxy
