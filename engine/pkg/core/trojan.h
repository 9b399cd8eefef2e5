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

// The credential a trojan request opens with: the password's SHA-224 as 56 lower-case hex digits.
std::string TrojanPasswordHash(std::string_view password);

inline constexpr uint8_t kTrojanConnect = 1;
inline constexpr uint8_t kTrojanUDPAssociate = 3;

// The request: hash, CRLF, command, SOCKS-style address of `destination` ("host:port"), CRLF.
Result<std::string> TrojanRequest(std::string_view hash, uint8_t command,
                                  std::string_view destination);

// A UDP datagram on the stream: address, length, CRLF, payload.
Result<std::string> TrojanUDPFrame(std::string_view destination, std::string_view payload);

struct TrojanUDPFrameView {
  std::string source;  // "host:port"
  std::string_view payload;
  size_t size = 0;  // of the whole frame
};
// The frame at the start of `b`; none while more bytes are needed.
Result<std::optional<TrojanUDPFrameView>> ParseTrojanUDPFrame(std::string_view b);

// Sends the request for `dest` on a connection to the server (already TLS); for UDP the answer
// carries one datagram per read and write. The server answers nothing of its own: a wrong
// password shows as a connection the server ends.
boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> TrojanConnect(
    std::unique_ptr<proxy::Conn> conn, const Account& account, Network network,
    std::string_view dest);

}  // namespace zorv::core
