#pragma once

// IPv4 packets as the packet path sees them: parsed only after every length in them has been
// checked against the bytes received, rewritten towards the relay or back to the client, and
// checksummed again. Pure functions over bytes; addresses are host order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/appproxy/divert/address.h"
#include "engine/appproxy/flow/flow.h"

namespace zorv::appproxy {

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kFlagSYN = 0x02;
inline constexpr uint8_t kFlagACK = 0x10;

// An unfragmented IPv4 TCP segment or UDP datagram whose header lengths, total length and
// transport length all fit in the bytes received. `size` is the IPv4 total length: bytes after
// it (link padding) are no part of the packet.
struct Segment {
  uint8_t protocol = 0;
  size_t headerLen = 0;
  size_t size = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint8_t tcpFlags = 0;
  size_t payloadOffset = 0;  // first byte after the TCP or UDP header

  bool syn() const {
    return protocol == kProtoTCP && (tcpFlags & kFlagSYN) && !(tcpFlags & kFlagACK);
  }
};

std::optional<Segment> parseTCP(std::span<const uint8_t> packet);
std::optional<Segment> parseUDP(std::span<const uint8_t> packet);

// The one's-complement Internet checksum of the bytes, complemented.
uint16_t internetSum(std::span<const uint8_t> bytes, uint32_t start = 0);
// The TCP or UDP checksum over the pseudo-header and the transport bytes after `headerLen`.
uint16_t transportSum(std::span<const uint8_t> packet, size_t headerLen, uint8_t protocol);
// Recomputes the IPv4 header checksum and the TCP checksum of a parsed segment.
void checksumIPv4TCP(std::span<uint8_t> packet);
// As above for UDP, where a sum of 0 is sent as 0xFFFF (0 means "none").
void checksumIPv4UDP(std::span<uint8_t> packet);

// 127.0.0.1 to 127.0.0.1 at the relay's port, keeping the client's port as the relay's peer port.
void reflectToRelay(std::span<uint8_t> packet, divert::Address& addr, uint16_t relayPort,
                    uint32_t loopIf);
// From the real target back to the client, inbound on the client's interface where it has one.
void reflectToClient(std::span<uint8_t> packet, divert::Address& addr, uint32_t loopIf,
                     const flow::Flow& entry);

// The packet is IPv6 to ::1 or to an IPv4-mapped 127.x address.
bool ipv6LoopbackDest(std::span<const uint8_t> packet);

// Loopback endpoints can arrive with their bytes reversed. Repaired only for a loopback event
// whose two addresses both read 127.x.y.z reversed, so that an address that merely ends in .127
// is never taken for loopback.
struct Endpoints {
  uint32_t local = 0;
  uint32_t remote = 0;
};
Endpoints repairLoopback(Endpoints e, bool loopback);

// The reply to a DNS query packet carrying `payload`: the query's IPv4 and UDP headers with the
// addresses and ports swapped, lengths and checksums set. Empty when the query does not parse.
std::vector<uint8_t> dnsReply(std::span<const uint8_t> query, std::string_view payload);

// A UDP session's answer as it reaches the client: from `from`:`fromPort` to `to`:`toPort`,
// TTL 64, both checksums set. Empty when the payload does not fit one IPv4 packet.
std::vector<uint8_t> udpReplyPacket(uint32_t from, uint16_t fromPort, uint32_t to, uint16_t toPort,
                                    std::string_view payload);

// The connectivity probe's DNS name and the address its A query must get.
inline constexpr std::string_view kNCSIName = "dns.msftncsi.com";
inline constexpr uint32_t kNCSIAddress = 0x836bffff;  // 131.107.255.255
struct NCSIAnswer {
  uint32_t address = 0;
  bool empty = false;
};
std::optional<NCSIAnswer> ncsiDNSAnswer(std::string_view name, uint16_t qtype);

}  // namespace zorv::appproxy
