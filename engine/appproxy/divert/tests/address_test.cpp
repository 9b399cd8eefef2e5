/*
 * Pins the byte layout of the address record that travels with each diverted packet or socket
 * event. The tests write raw bytes and read them through the accessors, or call the setters and
 * inspect the bytes. Filling the record with a non-zero pattern first exposes a setter or check
 * that touches bytes outside its own field.
 */
#include "engine/appproxy/divert/address.h"

#include <gtest/gtest.h>

namespace zorv::appproxy::divert {
namespace {

TEST(Address, ReadsSocketFieldsLittleEndian) {
  Address a;
  a.raw[9] = 4;
  a.raw[10] = 0x02 | 0x04 | 0x10;  // bits 17, 18, 20
  // Each field is written lowest byte first, so 0x11223344 puts 0x44 at offset 16 and 0x11 at
  // offset 19.
  for (size_t i = 0; i < 4; ++i) {
    a.raw[16 + i] = static_cast<uint8_t>(0x11223344u >> (8 * i));
    a.raw[32 + i] = static_cast<uint8_t>(4242u >> (8 * i));
    a.raw[36 + i] = static_cast<uint8_t>(0x0a000001u >> (8 * i));
    a.raw[52 + i] = static_cast<uint8_t>(0xc6120005u >> (8 * i));
  }
  a.raw[68] = 0x39;  // 12345
  a.raw[69] = 0x30;
  a.raw[70] = 0xbb;  // 443
  a.raw[71] = 0x01;
  a.raw[72] = 6;
  EXPECT_EQ(a.Event(), 4);
  EXPECT_TRUE(a.Outbound());
  EXPECT_TRUE(a.Loopback());
  EXPECT_TRUE(a.IPv6());
  EXPECT_EQ(a.IfIdx(), 0x11223344u);
  EXPECT_EQ(a.ProcessID(), 4242u);
  EXPECT_EQ(a.LocalIP(), 0x0a000001u);
  EXPECT_EQ(a.RemoteIP(), 0xc6120005u);
  EXPECT_EQ(a.LocalPort(), 12345);
  EXPECT_EQ(a.RemotePort(), 443);
  EXPECT_EQ(a.Protocol(), 6);

  Address b;
  b.SetSocket(4242, 6, 0x0a000001, 12345, 0xc6120005, 443);
  // Starts at 32 because SetSocket is given no event, flags or interface; the bytes before that
  // differ.
  for (size_t i = 32; i < 80; ++i) EXPECT_EQ(b.raw[i], a.raw[i]) << "byte " << i;
}

TEST(Address, DirectionSettersChangeOnlyTheirBits) {
  Address a;
  a.raw.fill(0xff);
  a.SetInbound(7);
  // The expected value is 0xff99ffff: only the byte at offset 10 changes, from 0xff to 0x99.
  EXPECT_EQ(a.flags(), 0xffffffffu & ~((1u << 17) | (1u << 18) | (1u << 21) | (1u << 22)));
  EXPECT_TRUE(a.IPv6());
  EXPECT_EQ(a.raw[8], 0xff);
  EXPECT_EQ(a.raw[9], 0xff);
  EXPECT_EQ(a.raw[11], 0xff);
  EXPECT_EQ(a.IfIdx(), 7u);
  for (size_t i = 20; i < 24; ++i) EXPECT_EQ(a.raw[i], 0) << "sub-interface byte " << i;
  EXPECT_EQ(a.raw[24], 0xff);

  Address b;
  b.raw.fill(0xff);
  b.setFlags(0);
  b.raw[20] = 9;
  b.SetLoopbackOut(1);
  EXPECT_EQ(b.flags(), (1u << 17) | (1u << 18));
  EXPECT_EQ(b.IfIdx(), 1u);
  EXPECT_EQ(b.raw[20], 0);

  Address c;
  c.raw.fill(0xff);
  c.SetOutbound(false);
  EXPECT_EQ(c.flags(), ~(1u << 17));
  c.SetOutbound(true);
  EXPECT_EQ(c.flags(), 0xffffffffu);
}

TEST(Address, SkipIPv6RemoteTable) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<size_t, uint8_t>> bytes;  // offsets in the remote address
    bool want;
  };
  const Case kCases[] = {
      {"unspecified", {}, true},
      {"multicast", {{0, 0xff}, {1, 0x02}, {15, 1}}, true},
      {"loopback", {{15, 1}}, true},
      {"leading one", {{0, 1}}, false},
      {"ends in two", {{15, 2}}, false},
      {"global ending in one", {{0, 0x20}, {1, 0x01}, {15, 1}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Address a;
    // The remote address is the 16 bytes from 52 to 67. The pattern around it makes a check that
    // strays outside them fail the zero and loopback cases.
    a.raw.fill(0x55);
    for (size_t i = 52; i < 68; ++i) a.raw[i] = 0;
    for (auto [at, v] : c.bytes) a.raw[52 + at] = v;
    EXPECT_EQ(a.SkipIPv6Remote(), c.want);
  }
}

TEST(Address, TagRoundTripsInTheLeadingBytes) {
  Address a;
  a.SetTag(0x0102030405060708ull);
  EXPECT_EQ(a.Tag(), 0x0102030405060708ull);
  // The lowest byte comes first, and the zero at offset 8 shows that the tag ends after eight
  // bytes.
  EXPECT_EQ(a.raw[0], 0x08);
  EXPECT_EQ(a.raw[8], 0);
}

}  // namespace
}  // namespace zorv::appproxy::divert
