#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zorv::core {

enum class SniffStatus {
  Found,        // `name` holds the server name or host
  NeedMore,     // the bytes so far are a valid beginning; read more and ask again
  NotProtocol,  // not this protocol, or it carries no name
};

struct SniffResult {
  SniffStatus status;
  std::string name;
};

// The server name of a TLS ClientHello (SNI), from the first bytes of a connection.
SniffResult SniffTLS(std::span<const uint8_t> data);

// The host (lower case, without port or brackets) of an HTTP/1 request head.
SniffResult SniffHTTP(std::span<const uint8_t> data);

}  // namespace zorv::core
