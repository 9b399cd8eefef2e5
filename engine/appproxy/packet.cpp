/*
 * Checks IPv4 packets held in byte spans, rewrites them in place for the relay or the client, and
 * builds UDP replies. The two parsers share one set of IPv4 tests, and the rewriting and checksum
 * functions parse again, leaving the packet alone when that fails. The two reflect functions
 * change addresses and ports but not the checksums, so checksumIPv4TCP has to run before the
 * packet is sent; the two reply builders finish their own checksums. No state is kept between
 * calls.
 */
#include "engine/appproxy/packet.h"

#include <algorithm>
#include <cctype>

namespace zorv::appproxy {
namespace {

uint16_t get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
uint32_t get32(std::span<const uint8_t> b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}
void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
void put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v >> 16));
  put16(b, off + 2, static_cast<uint16_t>(v));
}

// Adds big-endian 16-bit words and folds the carries back in: 0xffff + 0x0001 is 0x10000, which
// folds to 1. An odd last byte counts as the high half of a word. The words of a 65535-byte packet
// add up to less than 2^31, so the sum cannot wrap before the fold.
uint32_t addSum(std::span<const uint8_t> bytes, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += get16(bytes, i);
  if (i < bytes.size()) sum += uint32_t{bytes[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// Version, header length, total length and fragment tests common to TCP and UDP.
std::optional<Segment> parseIPv4(std::span<const uint8_t> p, uint8_t protocol,
                                 size_t minTransport) {
  if (p.size() < 20 + minTransport || p[0] >> 4 != 4) return std::nullopt;
  Segment s;
  s.protocol = p[9];
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  s.headerLen = size_t{p[0] & 0x0fu} * 4;
  s.size = get16(p, 2);
  if (s.protocol != protocol || s.headerLen < 20) return std::nullopt;
  // With 60 bytes received, a total length of 40 is accepted and one of 80 refused. The second
  // test keeps the port reads below inside the span even when the header carries options.
  if (s.size > p.size() || s.headerLen + minTransport > s.size) return std::nullopt;
  // The mask leaves out the don't-fragment bit, so a field of 0x4000 passes.
  if ((get16(p, 6) & 0x3fff) != 0) return std::nullopt;  // more fragments or an offset
  s.src = get32(p, 12);
  s.dst = get32(p, 16);
  s.srcPort = get16(p, s.headerLen);
  s.dstPort = get16(p, s.headerLen + 2);
  return s;
}

std::string lowerName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<Segment> parseTCP(std::span<const uint8_t> p) {
  auto s = parseIPv4(p, kProtoTCP, 20);
  if (!s) return std::nullopt;
  size_t dataOffset = static_cast<size_t>(p[s->headerLen + 12] >> 4) * 4;
  if (dataOffset < 20 || s->headerLen + dataOffset > s->size) return std::nullopt;
  s->tcpFlags = p[s->headerLen + 13];
  s->payloadOffset = s->headerLen + dataOffset;
  return s;
}

std::optional<Segment> parseUDP(std::span<const uint8_t> p) {
  auto s = parseIPv4(p, kProtoUDP, 8);
  if (!s) return std::nullopt;
  size_t udpLen = get16(p, s->headerLen + 4);
  if (udpLen < 8 || s->headerLen + udpLen > s->size) return std::nullopt;
  s->payloadOffset = s->headerLen + 8;
  // Narrows the size to the UDP length, so the payload ends where UDP says: total length 60,
  // header 20 and UDP length 30 give a size of 50, and the last 10 bytes are ignored.
  s->size = s->headerLen + udpLen;
  return s;
}

uint16_t internetSum(std::span<const uint8_t> bytes, uint32_t start) {
  return static_cast<uint16_t>(~addSum(bytes, start));
}

// Sums the pseudo-header without building it: bytes 12 to 19 are the two addresses, then protocol
// and length are added. The length comes from the span, so the caller must cut the packet to its
// real size and zero the checksum field first.
uint16_t transportSum(std::span<const uint8_t> packet, size_t headerLen, uint8_t protocol) {
  size_t len = packet.size() - headerLen;
  uint32_t sum = addSum(packet.subspan(12, 8), 0);
  sum += protocol;
  sum += static_cast<uint32_t>(len);
  return internetSum(packet.subspan(headerLen), sum);
}

namespace {
void headerSum(std::span<uint8_t> p, size_t headerLen) {
  put16(p, 10, 0);
  put16(p, 10, internetSum(p.first(headerLen)));
}
}  // namespace

void checksumIPv4TCP(std::span<uint8_t> packet) {
  auto s = parseTCP(packet);
  if (!s) return;
  auto p = packet.first(s->size);
  headerSum(p, s->headerLen);
  put16(p, s->headerLen + 16, 0);
  put16(p, s->headerLen + 16, transportSum(p, s->headerLen, kProtoTCP));
}

void checksumIPv4UDP(std::span<uint8_t> packet) {
  auto s = parseUDP(packet);
  if (!s) return;
  auto p = packet.first(s->size);
  headerSum(p, s->headerLen);
  put16(p, s->headerLen + 6, 0);
  uint16_t sum = transportSum(p, s->headerLen, kProtoUDP);
  put16(p, s->headerLen + 6, sum == 0 ? 0xffff : sum);
}

void reflectToRelay(std::span<uint8_t> packet, divert::Address& addr, uint16_t relayPort,
                    uint32_t loopIf) {
  auto s = parseTCP(packet);
  if (!s) return;
  // The real target is overwritten here and on the next lines, so the flow table must already hold
  // it under the client's port.
  put32(packet, 12, 0x7f000001);
  put32(packet, 16, 0x7f000001);
  put16(packet, s->headerLen + 2, relayPort);
  addr.SetLoopbackOut(loopIf);
}

void reflectToClient(std::span<uint8_t> packet, divert::Address& addr, uint32_t loopIf,
                     const flow::Flow& entry) {
  auto s = parseTCP(packet);
  if (!s) return;
  put32(packet, 12, entry.TargetIP);
  put16(packet, s->headerLen, entry.TargetPort);
  // A ClientIP of 0 means none was recorded, and the destination stays as the relay wrote it.
  if (entry.ClientIP != 0) put32(packet, 16, entry.ClientIP);
  if (entry.IfIdx != 0 && entry.IfIdx != loopIf && entry.ClientIP >> 24 != 127) {
    addr.SetInbound(entry.IfIdx);
  } else {
    addr.SetLoopbackOut(loopIf);
  }
}

bool ipv6LoopbackDest(std::span<const uint8_t> p) {
  if (p.size() < 40) return false;
  auto zero = [&](size_t from, size_t to) {
    return std::all_of(p.begin() + from, p.begin() + to, [](uint8_t b) { return b == 0; });
  };
  if (zero(24, 39) && p[39] == 1) return true;
  return zero(24, 34) && p[34] == 0xff && p[35] == 0xff && p[36] == 127;
}

Endpoints repairLoopback(Endpoints e, bool loopback) {
  auto reversed = [](uint32_t v) { return __builtin_bswap32(v); };
  // A fake address is never loopback, whatever its last byte.
  auto swappedLoop = [&](uint32_t v) {
    return v >> 24 != 127 && reversed(v) >> 24 == 127 && (v & 0xfffe0000) != 0xc6120000;
  };
  auto isLoop = [](uint32_t v) { return v >> 24 == 127; };
  if (!loopback) return e;
  bool localOK = isLoop(e.local) || swappedLoop(e.local);
  bool remoteOK = isLoop(e.remote) || swappedLoop(e.remote);
  // Each side may be in order or reversed, but one that is neither leaves both untouched.
  if (!localOK || !remoteOK) return e;
  if (swappedLoop(e.local)) e.local = reversed(e.local);
  if (swappedLoop(e.remote)) e.remote = reversed(e.remote);
  return e;
}

std::vector<uint8_t> dnsReply(std::span<const uint8_t> query, std::string_view payload) {
  auto s = parseUDP(query);
  // With a 20-byte header the largest payload is 65507 bytes, the most a 16-bit total length can
  // describe.
  if (!s || payload.size() > 65535 - s->headerLen - 8) return {};
  std::vector<uint8_t> out(query.begin(), query.begin() + s->payloadOffset);
  out.insert(out.end(), payload.begin(), payload.end());
  std::span<uint8_t> p(out);
  put32(p, 12, s->dst);
  put32(p, 16, s->src);
  put16(p, s->headerLen, s->dstPort);
  put16(p, s->headerLen + 2, s->srcPort);
  // Both lengths must be set before the checksum call, which parses the packet again: with the
  // query's old lengths it would sum the wrong bytes or refuse the packet.
  put16(p, 2, static_cast<uint16_t>(out.size()));
  put16(p, s->headerLen + 4, static_cast<uint16_t>(payload.size() + 8));
  checksumIPv4UDP(p);
  return out;
}

std::vector<uint8_t> udpReplyPacket(uint32_t from, uint16_t fromPort, uint32_t to, uint16_t toPort,
                                    std::string_view payload) {
  if (payload.size() > 65535 - 28) return {};
  // The zero fill leaves the fragment field at 0, without which checksumIPv4UDP would not parse
  // the packet.
  std::vector<uint8_t> out(28 + payload.size());
  std::span<uint8_t> p(out);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(out.size()));
  p[8] = 64;
  p[9] = kProtoUDP;
  put32(p, 12, from);
  put32(p, 16, to);
  put16(p, 20, fromPort);
  put16(p, 22, toPort);
  put16(p, 24, static_cast<uint16_t>(payload.size() + 8));
  std::ranges::copy(payload, out.begin() + 28);
  checksumIPv4UDP(p);
  return out;
}

std::optional<NCSIAnswer> ncsiDNSAnswer(std::string_view name, uint16_t qtype) {
  if (lowerName(name) != kNCSIName) return std::nullopt;
  if (qtype == 1) return NCSIAnswer{kNCSIAddress, false};
  // An AAAA query (type 28) gets an answer without records; types other than this and A are left
  // to the caller.
  if (qtype == 28) return NCSIAnswer{0, true};
  return std::nullopt;
}

}  // namespace zorv::appproxy
