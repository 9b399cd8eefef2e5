/*
 * Builds raw IPv4 and IPv6 packets byte by byte and checks how they are parsed, redirected to the
 * relay and back, and answered. The rewriting tests follow one order: change the addresses,
 * recompute the checksums, then parse the result again and verify the sums. Fixed offsets assume
 * headers without options, with the IPv4 header in bytes 0 to 19 and TCP or UDP from byte 20.
 */
#include "engine/appproxy/packet.h"

#include <gtest/gtest.h>

#include "engine/appproxy/tests/synthetic.h"

namespace zorv::appproxy {
namespace {

using namespace synthetic;

// Takes the packet by value, so one good packet can serve many broken variants; off must lie
// inside it.
std::vector<uint8_t> with(std::vector<uint8_t> p, size_t off, uint8_t v) {
  p[off] = v;
  return p;
}
std::vector<uint8_t> cut(std::vector<uint8_t> p, size_t n) {
  // Shortens only while n is at most the current size; a larger n would append zeros.
  p.resize(n);
  return p;
}

TEST(Packet, LengthsThatDoNotAddUpAreNeverParsed) {
  // 20 bytes of IP, 20 of TCP and 5 of payload make 45; the datagram below is 20 + 8 + 4 = 32. The
  // limits in the table are chosen around these sizes.
  auto syn = tcp(ip(10, 0, 0, 2), 5000, ip(93, 184, 216, 34), 443, kFlagSYN, "hello");
  auto dgram = udp(ip(10, 0, 0, 2), 5000, ip(1, 1, 1, 1), 443, "data");
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool tcp;
    bool ok;
  };
  auto totalLen = [](std::vector<uint8_t> p, uint16_t v) {
    put16(p, 2, v);
    return p;
  };
  auto udpLen = [](std::vector<uint8_t> p, uint16_t v) {
    put16(p, 24, v);
    return p;
  };
  // Each broken row changes one thing. In 0x44 the low digit counts 4-byte words, so the header
  // would be 16 bytes, under the minimum of 20; 0x4f claims 60, more than the 45 present. The high
  // digit of byte 32 does the same for TCP. A total length of 39 cannot hold the 40 header bytes.
  // For UDP, length 13 overruns the 12 bytes after the IP header, while 9 is accepted because a
  // shorter datagram still fits.
  const Case kCases[] = {
      {"whole segment", syn, true, true},
      {"padding after total length",
       [&] {
         auto p = syn;
         p.insert(p.end(), 6, 0);
         return p;
       }(),
       true, true},
      {"truncated below total length", cut(syn, syn.size() - 1), true, false},
      {"total length past the bytes", totalLen(syn, 2000), true, false},
      {"total length shorter than headers", totalLen(syn, 39), true, false},
      {"header length below 20", with(syn, 0, 0x44), true, false},
      {"header length past the packet", with(syn, 0, 0x4f), true, false},
      {"tcp data offset below 20", with(syn, 32, 0x40), true, false},
      {"tcp data offset past the packet", with(syn, 32, 0xf0), true, false},
      {"version 6", with(syn, 0, 0x65), true, false},
      {"udp protocol asked as tcp", dgram, true, false},
      {"fragment offset", with(syn, 7, 1), true, false},
      {"more fragments", with(syn, 6, 0x20), true, false},
      {"empty", {}, true, false},
      {"whole datagram", dgram, false, true},
      {"udp length below 8", udpLen(dgram, 7), false, false},
      {"udp length past total length", udpLen(dgram, 13), false, false},
      {"udp shorter than total length", udpLen(dgram, 9), false, true},
      {"udp truncated", cut(dgram, 27), false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.tcp ? parseTCP(c.packet) : parseUDP(c.packet);
    EXPECT_EQ(got.has_value(), c.ok);
  }
}

TEST(Packet, ReadsEndpointsAndSynFlag) {
  struct Case {
    uint8_t flags;
    bool syn;
  };
  // syn() means the opening segment of a connection: SYN set and ACK clear. SYN with ACK is the
  // server's answer, so it must not count, while the extra 0x08 (PSH) makes no difference.
  constexpr Case kCases[] = {{kFlagSYN, true},
                             {kFlagSYN | kFlagACK, false},
                             {kFlagACK, false},
                             {0x18, false},
                             {kFlagSYN | 0x08, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    auto s = parseTCP(tcp(ip(10, 0, 0, 2), 5000, ip(93, 184, 216, 34), 443, c.flags));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->src, ip(10, 0, 0, 2));
    EXPECT_EQ(s->dst, ip(93, 184, 216, 34));
    EXPECT_EQ(s->srcPort, 5000);
    EXPECT_EQ(s->dstPort, 443);
    EXPECT_EQ(s->syn(), c.syn);
  }
}

TEST(Packet, ChecksumMatchesAKnownSegment) {
  // A SYN from 192.168.0.2:49152 to 192.168.0.1:80 whose sums were computed by hand.
  auto p = tcp(ip(192, 168, 0, 2), 49152, ip(192, 168, 0, 1), 80, kFlagSYN);
  // Bytes 10 and 11 are the IPv4 header checksum. It covers the whole header, so a changed default
  // in the packet builder, such as the TTL, changes this number too.
  EXPECT_EQ(get16(p, 10), 0xa748);
  EXPECT_TRUE(checksumsHold(p));
  // An odd payload length pads the last byte with zero.
  EXPECT_TRUE(checksumsHold(tcp(ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 2, kFlagACK, "abc")));
}

TEST(Packet, UDPSumOfZeroIsSentAsAllOnes) {
  // Pick the payload's two bytes so that the sum comes out as zero.
  auto p = udp(ip(10, 0, 0, 1), 1000, ip(10, 0, 0, 2), 2000, std::string(2, '\0'));
  // The checksum field lies inside the summed bytes, so the old sum is cleared first.
  put16(p, 26, 0);
  // The two payload bytes are still zero here and form one aligned word. If the words total
  // 0x1234, the sum is 0xedcb; storing that in the payload brings the total to 0xffff, whose
  // complement is zero.
  uint16_t sum = transportSum(p, 20, kProtoUDP);
  // Adding the complement of the sum makes the ones-complement total all ones.
  put16(p, 28, static_cast<uint16_t>(sum));
  checksumIPv4UDP(p);
  // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero goes out as
  // its ones-complement equal, 0xffff.
  EXPECT_EQ(get16(p, 26), 0xffff);
  EXPECT_TRUE(checksumsHold(p));
}

TEST(Packet, ReflectToRelayKeepsClientPortAndLeavesOnLoopback) {
  auto p = tcp(ip(10, 0, 0, 2), 5000, ip(198, 18, 0, 127), 443, kFlagSYN, "x");
  divert::Address a;
  a.SetOutbound(true);
  // Starts on interface 7, so the later check for 1 shows that the index was rewritten.
  a.SetIfIdx(7);
  reflectToRelay(p, a, 40000, 1);
  // The TCP sum also covers the IP addresses, so it has to be computed after the redirect has
  // changed them.
  checksumIPv4TCP(p);
  auto s = parseTCP(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->src, ip(127, 0, 0, 1));
  EXPECT_EQ(s->dst, ip(127, 0, 0, 1));
  EXPECT_EQ(s->srcPort, 5000);
  EXPECT_EQ(s->dstPort, 40000);
  EXPECT_TRUE(a.Outbound());
  EXPECT_TRUE(a.Loopback());
  EXPECT_EQ(a.IfIdx(), 1u);
  EXPECT_TRUE(checksumsHold(p));
}

TEST(Packet, ReflectToClientChoosesInboundOrLoopback) {
  struct Case {
    const char* name;
    uint32_t clientIP;
    uint32_t ifIdx;
    bool inbound;
    uint32_t wantDst;
  };
  const Case kCases[] = {
      {"client on an interface", ip(10, 0, 0, 2), 7, true, ip(10, 0, 0, 2)},
      {"interface is loopback", ip(10, 0, 0, 2), 1, false, ip(10, 0, 0, 2)},
      {"interface unknown", ip(10, 0, 0, 2), 0, false, ip(10, 0, 0, 2)},
      {"client on loopback", ip(127, 0, 0, 5), 7, false, ip(127, 0, 0, 5)},
      {"client unknown", 0, 7, true, ip(127, 0, 0, 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = tcp(ip(127, 0, 0, 1), 40000, ip(127, 0, 0, 1), 5000, kFlagSYN | kFlagACK);
    divert::Address a;
    // Starts as loopback outbound, so the inbound rows prove that both marks are cleared.
    a.SetLoopbackOut(1);
    flow::Flow f{.Decision = flow::Decision::Proxy,
                 .ClientIP = c.clientIP,
                 .TargetIP = ip(198, 18, 0, 9),
                 .TargetPort = 443,
                 .IfIdx = c.ifIdx};
    reflectToClient(p, a, 1, f);
    checksumIPv4TCP(p);
    auto s = parseTCP(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->src, ip(198, 18, 0, 9));
    EXPECT_EQ(s->srcPort, 443);
    EXPECT_EQ(s->dst, c.wantDst);
    EXPECT_EQ(s->dstPort, 5000);
    EXPECT_EQ(!a.Outbound() && !a.Loopback(), c.inbound);
    EXPECT_EQ(a.IfIdx(), c.inbound ? c.ifIdx : 1u);
    EXPECT_TRUE(checksumsHold(p));
  }
}

TEST(Packet, OnlyReversedLoopbackOnBothSidesOfALoopbackEventIsRepaired) {
  struct Case {
    const char* name;
    Endpoints in;
    bool loopback;
    Endpoints want;
  };
  const Case kCases[] = {
      {"reversed pair",
       {ip(1, 0, 0, 127), ip(1, 0, 0, 127)},
       true,
       {ip(127, 0, 0, 1), ip(127, 0, 0, 1)}},
      {"one side reversed",
       {ip(127, 0, 0, 1), ip(1, 0, 0, 127)},
       true,
       {ip(127, 0, 0, 1), ip(127, 0, 0, 1)}},
      {"fake address ending in .127",
       {ip(10, 0, 0, 2), ip(198, 18, 0, 127)},
       false,
       {ip(10, 0, 0, 2), ip(198, 18, 0, 127)}},
      {"real address ending in .127",
       {ip(10, 0, 0, 2), ip(93, 184, 216, 127)},
       false,
       {ip(10, 0, 0, 2), ip(93, 184, 216, 127)}},
      {"marked loopback but one side is not",
       {ip(10, 0, 0, 2), ip(93, 184, 216, 127)},
       true,
       {ip(10, 0, 0, 2), ip(93, 184, 216, 127)}},
      {"fake .127 with a reversed loopback local",
       {ip(1, 0, 0, 127), ip(198, 19, 3, 127)},
       true,
       {ip(1, 0, 0, 127), ip(198, 19, 3, 127)}},
      {"fake .127 marked loopback",
       {ip(127, 0, 0, 1), ip(198, 18, 0, 127)},
       true,
       {ip(127, 0, 0, 1), ip(198, 18, 0, 127)}},
      {"reversed but not marked",
       {ip(1, 0, 0, 127), ip(1, 0, 0, 127)},
       false,
       {ip(1, 0, 0, 127), ip(1, 0, 0, 127)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = repairLoopback(c.in, c.loopback);
    EXPECT_EQ(got.local, c.want.local);
    EXPECT_EQ(got.remote, c.want.remote);
  }
}

TEST(Packet, IPv6LoopbackDestinations) {
  std::vector<uint8_t> loop(16);
  loop[15] = 1;
  std::vector<uint8_t> mapped(16);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  std::vector<uint8_t> mappedOther = mapped;
  mappedOther[12] = 10;
  std::vector<uint8_t> global(16);
  global[0] = 0x20;
  global[15] = 1;
  EXPECT_TRUE(ipv6LoopbackDest(ipv6(6, loop, 1, 2)));
  EXPECT_TRUE(ipv6LoopbackDest(ipv6(6, mapped, 1, 2)));
  EXPECT_FALSE(ipv6LoopbackDest(ipv6(6, mappedOther, 1, 2)));
  EXPECT_FALSE(ipv6LoopbackDest(ipv6(6, global, 1, 2)));
  // The fixed IPv6 header is 40 bytes, so 39 must be refused even though the loopback address
  // itself is complete.
  EXPECT_FALSE(ipv6LoopbackDest(cut(ipv6(6, loop, 1, 2), 39)));
}

TEST(Packet, DNSReplySwapsEndpointsAndSetsLengths) {
  std::string query = "QQQQQQQQQQQQQQQQ";
  auto q = udp(ip(10, 0, 0, 2), 53000, ip(10, 0, 0, 1), 53, query);
  // Longer than the 16-byte query, so lengths copied from the query would show: the reply must be
  // 28 + 40 = 68 bytes, with a UDP length of 48.
  std::string answer(40, 'A');
  auto r = dnsReply(q, answer);
  auto s = parseUDP(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->src, ip(10, 0, 0, 1));
  EXPECT_EQ(s->srcPort, 53);
  EXPECT_EQ(s->dst, ip(10, 0, 0, 2));
  EXPECT_EQ(s->dstPort, 53000);
  EXPECT_EQ(r.size(), 28 + answer.size());
  EXPECT_EQ(get16(r, 24), 8 + answer.size());
  EXPECT_EQ(get16(r, 4), 0x1234);  // identification as received
  EXPECT_EQ(std::string(r.begin() + 28, r.end()), answer);
  EXPECT_TRUE(checksumsHold(r));
  // 27 bytes is one short of the IP and UDP headers, so there are no complete endpoints to swap
  // and the reply is empty.
  EXPECT_TRUE(dnsReply(cut(q, 27), answer).empty());
}

TEST(Packet, UDPSessionAnswerComesFromTheTargetWithBothChecksums) {
  // No payload, an odd length that needs padding in the sum, a packet of 1501 bytes, just over the
  // usual Ethernet limit of 1500, and 65507, the largest payload that fits the 16-bit total
  // length.
  const size_t kSizes[] = {0, 1, 1473, 65535 - 28};
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    // Neighbouring bytes differ (3, 10, 17 and so on), so shifted or swapped data fails the
    // comparison.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    auto r = udpReplyPacket(ip(198, 18, 0, 9), 3478, ip(10, 0, 0, 2), 51000, payload);
    auto s = parseUDP(r);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->src, ip(198, 18, 0, 9));
    EXPECT_EQ(s->srcPort, 3478);
    EXPECT_EQ(s->dst, ip(10, 0, 0, 2));
    EXPECT_EQ(s->dstPort, 51000);
    EXPECT_EQ(r.size(), 28 + n);
    EXPECT_EQ(get16(r, 2), 28 + n);
    EXPECT_EQ(get16(r, 24), 8 + n);
    EXPECT_EQ(r[8], 64);         // TTL
    EXPECT_EQ(get16(r, 6), 0);   // no flags, no offset
    EXPECT_NE(get16(r, 26), 0);  // a sum is always sent
    EXPECT_EQ(std::string(r.begin() + 28, r.end()), payload);
    EXPECT_TRUE(checksumsHold(r));
  }
  // 65508 bytes plus 28 of headers is 65536, one more than the length field can hold, so an empty
  // packet comes back instead of a wrapped length.
  EXPECT_TRUE(udpReplyPacket(1, 2, 3, 4, std::string(65535 - 27, 'x')).empty());
}

TEST(Packet, NCSIProbeAnswers) {
  // Names match without regard to case or a final dot. Type 1 (A) gets the address. Type 28 (AAAA)
  // gets an answer marked empty, which differs from no answer at all, the result for type 15 and
  // for other names.
  auto a = ncsiDNSAnswer("DNS.msftncsi.com.", 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address, ip(131, 107, 255, 255));
  EXPECT_FALSE(a->empty);
  auto aaaa = ncsiDNSAnswer("dns.msftncsi.com", 28);
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(aaaa->empty);
  EXPECT_FALSE(ncsiDNSAnswer("dns.msftncsi.com", 15));
  EXPECT_FALSE(ncsiDNSAnswer("example.com", 1));
}

}  // namespace
}  // namespace zorv::appproxy
