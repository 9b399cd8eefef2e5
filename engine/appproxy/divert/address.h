#pragma once

#include <array>
#include <cstdint>

namespace zorv::appproxy::divert {

// The driver's 80-byte per-packet record, read and changed only through these accessors.
// Multi-byte fields are little-endian; bytes 16-79 hold the network layer's or the socket
// layer's data depending on the capture's layer, and unnamed bytes are carried unchanged.
struct Address {
  static constexpr uint32_t kOutbound = 1u << 17;
  static constexpr uint32_t kLoopback = 1u << 18;
  static constexpr uint32_t kIPv6 = 1u << 20;
  static constexpr uint32_t kIPChecksum = 1u << 21;
  static constexpr uint32_t kTCPChecksum = 1u << 22;

  // Socket-layer event codes.
  static constexpr uint8_t kEventConnect = 4;
  static constexpr uint8_t kEventClose = 7;

  std::array<uint8_t, 80> raw{};

  uint32_t flags() const;
  // Rewrites bytes 8-11 whole; callers keep bytes 8, 9 and 11 as read.
  void setFlags(uint32_t word);

  uint8_t Event() const;
  bool Outbound() const;
  bool Loopback() const;
  bool IPv6() const;
  void SetOutbound(bool on);
  uint32_t IfIdx() const;
  // Not outbound, not loopback, checksums to be checked again, on `ifIdx`.
  void SetInbound(uint32_t ifIdx);
  // Outbound over loopback, checksums to be checked again, on `ifIdx`.
  void SetLoopbackOut(uint32_t ifIdx);

  uint32_t ProcessID() const;
  uint32_t LocalIP() const;   // IPv4, host order
  uint32_t RemoteIP() const;  // IPv4, host order
  uint16_t LocalPort() const;
  uint16_t RemotePort() const;
  uint8_t Protocol() const;
  // The IPv6 remote addresses that a connect event never leads anywhere captured: unspecified,
  // multicast and ::1.
  bool SkipIPv6Remote() const;

  // Bytes 0-7: the backend's own word for the packet (the driver's timestamp on Windows, the
  // queue's packet id where a verdict must name it).
  uint64_t Tag() const;
  void SetTag(uint64_t tag);

  // Writers for backends and test scripts.
  void SetEvent(uint8_t code);
  void SetLoopback(bool on);
  void SetIPv6(bool on);
  void SetIfIdx(uint32_t ifIdx, uint32_t subIfIdx = 0);
  void SetSocket(uint32_t pid, uint8_t protocol, uint32_t localIP, uint16_t localPort,
                 uint32_t remoteIP, uint16_t remotePort);
};

static_assert(sizeof(Address) == 80);

}  // namespace zorv::appproxy::divert
