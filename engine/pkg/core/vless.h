#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/pkg/core/config.h"
#include "engine/proxy/conn.h"

namespace zorv::core {

// The request header: version 0, the 16-byte user id, no addons, command (1 TCP, 2 UDP), port,
// address type and address of `destination` ("host:port").
Result<std::string> VlessRequest(std::string_view id, Network network,
                                 std::string_view destination);

// The response header's length (version 0, addons length, addons); none while more bytes are
// needed.
Result<std::optional<size_t>> ParseVlessResponseHeader(std::string_view b);

// A UDP datagram on the stream: a 16-bit big-endian length, then the payload.
Result<std::string> VlessUDPFrame(std::string_view payload);
struct VlessUDPFrameView {
  std::string_view payload;
  size_t size = 0;
};
Result<std::optional<VlessUDPFrameView>> ParseVlessUDPFrame(std::string_view b);

// Sends the request for `dest` on a connection to the server; the response header is taken off
// the first read. A wrong user id shows as a connection the server ends before that header.
boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> VlessConnect(
    std::unique_ptr<proxy::Conn> conn, const Account& account, Network network,
    std::string_view dest);

}  // namespace zorv::core
