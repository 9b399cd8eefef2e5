/*
 * Reads and edits the driver's packet record in place, assembling its fields byte by byte so the
 * result does not depend on the host's byte order. The flag setters read the word at bytes 8-11,
 * change their own bits and write it back, which carries the event code in byte 9 along. The
 * record does not say here which layer filled bytes 16-79, so a caller must know that before it
 * uses the interface or the socket accessors.
 */
#include "engine/appproxy/divert/address.h"

#include <algorithm>
#include <span>

namespace zorv::appproxy::divert {
namespace {

uint32_t get32(const std::array<uint8_t, 80>& b, size_t at) {
  // Each byte is widened to unsigned before its shift: as a promoted int, a byte of 0x80 or more
  // moved up 24 places would reach the sign bit.
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

void put32(std::array<uint8_t, 80>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const std::array<uint8_t, 80>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

void put16(std::array<uint8_t, 80>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

uint32_t Address::flags() const { return get32(raw, 8); }
void Address::setFlags(uint32_t word) { put32(raw, 8, word); }

// Byte 9 is bits 8-15 of the flags word; the flag masks start at bit 17, in byte 10, so neither
// disturbs the other.
uint8_t Address::Event() const { return raw[9]; }
bool Address::Outbound() const { return (flags() & kOutbound) != 0; }
bool Address::Loopback() const { return (flags() & kLoopback) != 0; }
bool Address::IPv6() const { return (flags() & kIPv6) != 0; }

void Address::SetOutbound(bool on) { setFlags(on ? flags() | kOutbound : flags() & ~kOutbound); }

uint32_t Address::IfIdx() const { return get32(raw, 16); }

void Address::SetInbound(uint32_t ifIdx) {
  setFlags(flags() & ~(kOutbound | kLoopback | kIPChecksum | kTCPChecksum));
  // The sub-interface index is left to its default, so whatever bytes 20-23 held becomes 0.
  SetIfIdx(ifIdx);
}

void Address::SetLoopbackOut(uint32_t ifIdx) {
  setFlags((flags() | kOutbound | kLoopback) & ~(kIPChecksum | kTCPChecksum));
  SetIfIdx(ifIdx);
}

uint32_t Address::ProcessID() const { return get32(raw, 32); }
uint32_t Address::LocalIP() const { return get32(raw, 36); }
uint32_t Address::RemoteIP() const { return get32(raw, 52); }
uint16_t Address::LocalPort() const { return get16(raw, 68); }
uint16_t Address::RemotePort() const { return get16(raw, 70); }
uint8_t Address::Protocol() const { return raw[72]; }

bool Address::SkipIPv6Remote() const {
  auto remote = std::span(raw).subspan(52, 16);
  auto zero = [](uint8_t b) { return b == 0; };
  if (std::ranges::all_of(remote, zero)) return true;
  if (remote[0] == 0xff) return true;
  return remote[15] == 1 && std::ranges::all_of(remote.first(15), zero);
}

uint64_t Address::Tag() const { return get32(raw, 0) | uint64_t{get32(raw, 4)} << 32; }

void Address::SetTag(uint64_t tag) {
  put32(raw, 0, static_cast<uint32_t>(tag));
  put32(raw, 4, static_cast<uint32_t>(tag >> 32));
}

void Address::SetEvent(uint8_t code) { raw[9] = code; }
void Address::SetLoopback(bool on) { setFlags(on ? flags() | kLoopback : flags() & ~kLoopback); }
void Address::SetIPv6(bool on) { setFlags(on ? flags() | kIPv6 : flags() & ~kIPv6); }

void Address::SetIfIdx(uint32_t ifIdx, uint32_t subIfIdx) {
  put32(raw, 16, ifIdx);
  put32(raw, 20, subIfIdx);
}

void Address::SetSocket(uint32_t pid, uint8_t protocol, uint32_t localIP, uint16_t localPort,
                        uint32_t remoteIP, uint16_t remotePort) {
  put32(raw, 32, pid);
  // Both 16-byte address slots are cleared before the IPv4 words go in, so nothing of an earlier,
  // longer address stays behind them; clearing later would wipe the new addresses.
  std::fill(raw.begin() + 36, raw.begin() + 68, 0);
  put32(raw, 36, localIP);
  put32(raw, 52, remoteIP);
  put16(raw, 68, localPort);
  put16(raw, 70, remotePort);
  raw[72] = protocol;
}

}  // namespace zorv::appproxy::divert
