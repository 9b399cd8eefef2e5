#pragma once

// Synthetic IPv4 packets for the packet path's tests, with correct checksums.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/appproxy/packet.h"

namespace zorv::appproxy::synthetic {

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

inline void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v >> 16));
  put16(b, off + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t{get16(b, off)} << 16 | get16(b, off + 2);
}

inline std::vector<uint8_t> ipv4(uint8_t protocol, uint32_t src, uint32_t dst, size_t transport) {
  std::vector<uint8_t> p(20 + transport);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  put16(p, 4, 0x1234);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = protocol;
  put32(p, 12, src);
  put32(p, 16, dst);
  return p;
}

inline std::vector<uint8_t> tcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                uint8_t flags = kFlagSYN, std::string_view data = {}) {
  auto p = ipv4(kProtoTCP, src, dst, 20 + data.size());
  put16(p, 20, sport);
  put16(p, 22, dport);
  put32(p, 24, 1000);
  p[32] = 0x50;
  p[33] = flags;
  put16(p, 34, 65535);
  std::copy(data.begin(), data.end(), p.begin() + 40);
  checksumIPv4TCP(p);
  return p;
}

inline std::vector<uint8_t> udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                std::string_view data = {}) {
  auto p = ipv4(kProtoUDP, src, dst, 8 + data.size());
  put16(p, 20, sport);
  put16(p, 22, dport);
  put16(p, 24, static_cast<uint16_t>(8 + data.size()));
  std::copy(data.begin(), data.end(), p.begin() + 28);
  checksumIPv4UDP(p);
  return p;
}

// IPv6 with next header `nh`, ports at bytes 40-43.
inline std::vector<uint8_t> ipv6(uint8_t nh, std::vector<uint8_t> dst, uint16_t sport,
                                 uint16_t dport) {
  std::vector<uint8_t> p(60);
  p[0] = 0x60;
  p[5] = 20;
  p[6] = nh;
  p[7] = 64;
  p[23] = 2;
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  put16(p, 40, sport);
  put16(p, 42, dport);
  return p;
}

// Both checksums verify: the sum over each checksummed range, checksum included, is zero.
inline bool checksumsHold(const std::vector<uint8_t>& p) {
  size_t hl = size_t{p[0] & 0xfu} * 4;
  if (internetSum(std::span(p).first(hl)) != 0) return false;
  size_t size = get16(p, 2);
  std::span<const uint8_t> whole(p.data(), size);
  // transportSum over a packet whose checksum field is in place gives 0 when it is right.
  return transportSum(whole, hl, p[9]) == 0;
}

}  // namespace zorv::appproxy::synthetic
