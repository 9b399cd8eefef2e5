#pragma once

// Big-endian fields of wire formats kept in byte strings.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv {

// The caller has checked that two bytes follow `off`.
inline uint16_t be16(std::string_view b, size_t off) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[off]) << 8) |
                               static_cast<uint8_t>(b[off + 1]));
}

inline void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace zorv
