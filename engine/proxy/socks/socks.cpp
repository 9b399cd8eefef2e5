/*
 * Converts between "host:port" text and SOCKS5 address bytes, and turns errors into reply codes.
 * ParseAddr tries ipAddrBytes first and falls back to the domain form, and Addr::String reads the
 * bytes back. An Addr can be built from any bytes, so String checks the lengths itself and returns
 * an empty string for a cut or unknown address.
 */
#include "engine/proxy/socks/socks.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "engine/proxy/config/proxyconfig.h"

namespace zorv::socks {
namespace asio = boost::asio;

uint8_t ReplyCode(const Error& err) {
  // The index in Errors is the reply code, so the order of that table must not change.
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (is(err, *Errors[i])) return static_cast<uint8_t>(i);
  }
  return 1;
}

Result<size_t> AddrLen(std::span<const char> head) {
  if (head.empty()) return 0;
  switch (static_cast<uint8_t>(head[0])) {
    case AtypIPv4:
      return 1 + 4 + 2;
    case AtypIPv6:
      return 1 + 16 + 2;
    case AtypDomain:
      if (head.size() < 2) return 0;
      // ATYP, length byte, name and port: for "example.com" the length byte is 11 and the sum is
      // 15.
      return 1 + 1 + static_cast<uint8_t>(head[1]) + 2;
    default:
      return fail(ErrAddressNotSupported);
  }
}

std::string Addr::String() const {
  const auto& b = bytes_;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.empty()) return {};
  std::string host;
  size_t portAt = 0;
  switch (byte(0)) {
    case AtypIPv4: {
      if (b.size() < 7) return {};
      asio::ip::address_v4::bytes_type a;
      for (size_t i = 0; i < 4; ++i) a[i] = byte(1 + i);
      host = asio::ip::address_v4(a).to_string();
      portAt = 5;
      break;
    }
    case AtypIPv6: {
      if (b.size() < 19) return {};
      asio::ip::address_v6::bytes_type a;
      for (size_t i = 0; i < 16; ++i) a[i] = byte(1 + i);
      host = asio::ip::address_v6(a).to_string();
      portAt = 17;
      break;
    }
    case AtypDomain: {
      if (b.size() < 2 || b.size() < size_t{byte(1)} + 4) return {};
      host = b.substr(2, byte(1));
      portAt = 2 + byte(1);
      break;
    }
    default:
      return {};
  }
  // Big-endian: the bytes 0x01 0xbb give 256 + 187 = 443.
  unsigned port = (unsigned{byte(portAt)} << 8) | byte(portAt + 1);
  return config::JoinAddr(host, std::to_string(port));
}

std::optional<std::string> ipAddrBytes(std::string_view host) {
  boost::system::error_code bad;
  auto ip = asio::ip::make_address(host, bad);
  if (bad) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  std::string out;
  if (ip.is_v4()) {
    out.push_back(static_cast<char>(AtypIPv4));
    for (auto c : ip.to_v4().to_bytes()) out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(AtypIPv6));
    for (auto c : ip.to_v6().to_bytes()) out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<Addr> ParseAddr(std::string_view hostport) {
  auto hp = config::SplitAddr(hostport);
  if (!hp) return std::nullopt;
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first byte that is no digit, so "80x" is caught by the end check; "-1"
  // and a number too large for unsigned set ec.
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() ||
      port > 65535)
    return std::nullopt;
  std::string out;
  if (auto ip = ipAddrBytes(host)) {
    out = std::move(*ip);
  } else {
    // The length has to fit the single byte written below.
    if (host.size() > 255) return std::nullopt;
    out.push_back(static_cast<char>(AtypDomain));
    out.push_back(static_cast<char>(host.size()));
    out += host;
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return Addr(std::move(out));
}

}  // namespace zorv::socks
