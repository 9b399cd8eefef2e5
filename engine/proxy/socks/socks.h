#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace zorv::socks {

// Reply codes of a SOCKS5 server, by their error values; InfoUDPAssociate is no reply code but
// the handshake's signal that a UDP ASSOCIATE was accepted.
inline constexpr ErrorId ErrSucceeded{""};
inline constexpr ErrorId ErrGeneralFailure{"general failure"};
inline constexpr ErrorId ErrConnectionForbidden{"connection forbidden"};
inline constexpr ErrorId ErrNetworkUnreachable{"network unreachable"};
inline constexpr ErrorId ErrHostUnreachable{"host unreachable"};
inline constexpr ErrorId ErrConnectionRefused{"connection refused"};
inline constexpr ErrorId ErrTTLExpired{"TTL expired"};
inline constexpr ErrorId ErrCommandNotSupported{"command not supported"};
inline constexpr ErrorId ErrAddressNotSupported{"address type not supported"};
inline constexpr ErrorId InfoUDPAssociate{"socks5UDPAssociate"};

inline constexpr std::array<const ErrorId*, 10> Errors{
    &ErrSucceeded,          &ErrGeneralFailure,      &ErrConnectionForbidden,
    &ErrNetworkUnreachable, &ErrHostUnreachable,     &ErrConnectionRefused,
    &ErrTTLExpired,         &ErrCommandNotSupported, &ErrAddressNotSupported,
    &InfoUDPAssociate};

// The reply code of one of the values above, 1 (general failure) for any other error.
uint8_t ReplyCode(const Error& err);

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomain = 3;
inline constexpr uint8_t AtypIPv6 = 4;
inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;

// A SOCKS address on the wire: ATYP, address, port (big-endian).
class Addr {
 public:
  Addr() = default;
  explicit Addr(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }
  // "host:port", the host in square brackets when it holds a colon.
  std::string String() const;

 private:
  std::string bytes_;
};

// The length of the whole address from its first bytes: 0 when more bytes are needed to tell,
// an error for an unknown ATYP.
Result<size_t> AddrLen(std::span<const char> head);

// ATYP and address bytes of an IP literal (an IPv4-mapped one as IPv4); none for a name.
std::optional<std::string> ipAddrBytes(std::string_view host);

// "host:port" to an address; none when it does not split, the port is not 0..65535 or the
// name is longer than 255 bytes.
std::optional<Addr> ParseAddr(std::string_view hostport);

// Reads one address from `r`, which offers `read_exactly(std::span<char>)` → Status.
template <class Reader>
boost::asio::awaitable<Result<Addr>> ReadAddr(Reader& r) {
  std::array<char, MaxAddrLen> buf;
  if (auto st = co_await r.read_exactly(std::span(buf).first(1)); !st) co_return fail(st.error());
  size_t have = 1;
  if (static_cast<uint8_t>(buf[0]) == AtypDomain) {
    if (auto st = co_await r.read_exactly(std::span(buf).subspan(1, 1)); !st)
      co_return fail(st.error());
    have = 2;
  }
  auto n = AddrLen(std::span(buf).first(have));
  if (!n) co_return fail(n.error());
  if (auto st = co_await r.read_exactly(std::span(buf).subspan(have, *n - have)); !st)
    co_return fail(st.error());
  co_return Addr(std::string(buf.data(), *n));
}

}  // namespace zorv::socks
