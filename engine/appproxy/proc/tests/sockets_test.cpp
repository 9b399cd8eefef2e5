/*
 * Checks the questions asked of the system's socket tables: who owns a port, who listens at an
 * address, which ports a process holds and which connections to cut. FakeSocketTables supplies the
 * rows, records the deleted ones and counts reads, so a test can also show that a question with no
 * possible answer reads no table. The last test does without the fake and feeds raw table bytes to
 * the decoders.
 */
#include "engine/appproxy/proc/sockets.h"

#include <gtest/gtest.h>

#include "engine/appproxy/proc/tests/fake_socktable.h"

namespace zorv::appproxy::proc {
namespace {

// Host order with the first part in the top byte: ip(127, 0, 0, 1) is 0x7f000001.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

const uint32_t kLocal = ip(192, 168, 1, 5);
const uint32_t kRemote = ip(93, 184, 216, 34);

TEST(TCPOwnerOf, AnswersTheFirstLiveConnectionThatFits) {
  FakeSocketTables t;
  // Rows are tried in order. For port 5000 the TIME_WAIT row and the row with owner 0 are passed
  // over, and the SYN_SENT row of 13 answers before the established one of 14.
  t.owners = {
      ownerRow(kTcpTimeWait, kLocal, 5000, kRemote, 443, 11),
      ownerRow(kTcpEstablished, kLocal, 5000, kRemote, 443, 0),
      ownerRow(kTcpListen, 0, 5001, 0, 0, 12),
      ownerRow(kTcpSynSent, kLocal, 5000, kRemote, 443, 13),
      ownerRow(kTcpEstablished, kLocal, 5000, kRemote, 443, 14),
      ownerRow(kTcpSynRcvd, kLocal, 6000, kRemote, 80, 15),
      ownerRow(kTcpEstablished, kLocal, 7000, 0, 0, 16),
  };
  struct Case {
    uint16_t port;
    uint32_t remote;
    uint16_t remotePort;
    uint32_t want;
  };
  const Case kCases[] = {
      {5000, kRemote, 443, 13},
      {5000, 0, 0, 13},
      {5000, kRemote, 0, 13},
      {5000, kRemote, 80, 0},
      {5000, ip(1, 1, 1, 1), 443, 0},
      {5001, 0, 0, 0},
      {6000, kRemote, 80, 15},
      {7000, ip(8, 8, 8, 8), 53, 16},
      {0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.port << " " << c.remote << ":" << c.remotePort);
    EXPECT_EQ(TCPOwnerOf(c.port, c.remote, c.remotePort, t), c.want);
  }
}

TEST(UDPOwner, FallsBackToTheIPv6Table) {
  FakeSocketTables t;
  // Owner 0 counts as no answer, so port 53 goes on to 21 in the IPv6 table, while 5353 stops at
  // 20 here.
  t.udp4 = {{53, 0}, {5353, 20}};
  t.udp6 = {{53, 21}, {5353, 22}, {6000, 23}};
  EXPECT_EQ(UDPOwner(5353, t), 20u);
  EXPECT_EQ(UDPOwner(53, t), 21u);
  EXPECT_EQ(UDPOwner(6000, t), 23u);
  EXPECT_EQ(UDPOwner(7000, t), 0u);
}

TEST(ListenerTables, ExactAddressAndBothFamilies) {
  FakeSocketTables t;
  t.listeners = {{0, 1080, 30}, {ip(127, 0, 0, 1), 8080, 31}, {ip(127, 0, 0, 1), 9090, 32}};
  t.listeners6 = {{0, 9443, 32}, {0, 0, 32}};
  t.all = {{0, 9090, 32}, {0, 50000, 32}, {0, 50000, 32}, {0, 50001, 33}};
  EXPECT_EQ(ListenerPID(ip(127, 0, 0, 1), 8080, t), 31u);
  EXPECT_EQ(ListenerPID(ip(127, 0, 0, 1), 1080, t), 0u);
  EXPECT_EQ(ListenerPID(0, 1080, t), 30u);
  // ListenPorts joins both families into a set and drops the row with port 0. PortsOf reads the
  // table of all connections instead and keeps 50000 twice.
  EXPECT_EQ(ListenPorts(32, t), (std::set<uint16_t>{9090, 9443}));
  EXPECT_EQ(PortsOf(32, t), (std::vector<uint16_t>{9090, 50000, 50000}));
  // Process 0 must be answered before any table is read.
  t.reads = 0;
  EXPECT_TRUE(ListenPorts(0, t).empty());
  EXPECT_TRUE(PortsOf(0, t).empty());
  EXPECT_EQ(t.reads, 0);
}

TEST(UpstreamListenerPID, WildcardListenersServeThisMachinesAddresses) {
  FakeSocketTables t;
  t.listeners = {{0, 1080, 30}, {ip(127, 0, 0, 1), 8080, 31}, {ip(127, 0, 0, 2), 1080, 34}};
  t.listeners6 = {{0, 7890, 35}};
  t.all = {{ip(192, 168, 1, 5), 50000, 40}};
  struct Case {
    uint32_t ip;
    uint16_t port;
    uint32_t want;
  };
  const Case kCases[] = {
      {ip(127, 0, 0, 1), 8080, 31},    // exact
      {ip(127, 0, 0, 2), 1080, 34},    // exact beats the wildcard
      {ip(127, 0, 0, 1), 1080, 30},    // 0.0.0.0
      {ip(192, 168, 1, 5), 1080, 30},  // an address of this machine
      {ip(127, 0, 0, 1), 7890, 35},    // a dual-stack listener on ::
      {ip(203, 0, 113, 9), 1080, 0},   // another machine's proxy
      {ip(127, 0, 0, 1), 9999, 0},     // nobody listens
      {0, 1080, 0},                    // unresolved upstream
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(UpstreamListenerPID(c.ip, c.port, t), c.want);
  }
}

TEST(ResetTCP, CutsChosenConnectionsAndSparesRelayAndLoopback) {
  const uint32_t lo = ip(127, 0, 0, 1);
  const uint32_t lo2 = ip(127, 0, 0, 2);
  FakeSocketTables t;
  t.owners = {
      ownerRow(kTcpEstablished, kLocal, 5000, kRemote, 443, 40),  // 0: reset
      ownerRow(kTcpSynSent, kLocal, 5001, kRemote, 443, 41),      // 1: reset
      ownerRow(kTcpSynRcvd, kLocal, 5002, kRemote, 443, 40),      // 2: half-open inbound
      ownerRow(kTcpTimeWait, kLocal, 5003, kRemote, 443, 40),     // 3
      ownerRow(kTcpEstablished, kLocal, 5004, kRemote, 443, 99),  // 4: not listed
      ownerRow(kTcpEstablished, lo, 5005, lo, 7890, 40),          // 5: to the relay
      ownerRow(kTcpEstablished, lo, 7890, lo, 5006, 40),          // 6: from the relay
      ownerRow(kTcpEstablished, lo, 5007, lo2, 1080, 40),         // 7: a system proxy
      ownerRow(kTcpEstablished, lo, 5008, lo, 3000, 40),          // 8: other loopback
      ownerRow(kTcpEstablished, kLocal, 5009, kRemote, 443, 42),  // 9: refused
  };
  t.refuse = {5009};
  const uint32_t pids[] = {0, 40, 41, 42};
  // Empties the deleted list as it reads it, so that each reset is judged alone.
  auto ports = [&] {
    std::vector<uint16_t> out;
    for (const auto& r : t.deleted) out.push_back(r.localPort);
    t.deleted.clear();
    return out;
  };

  // Without a filter all loopback rows are spared. Port 5009 is tried but refused, and a refused
  // row is not counted.
  EXPECT_EQ(ResetTCP(pids, 7890, {}, t), 2);
  EXPECT_EQ(ports(), (std::vector<uint16_t>{5000, 5001}));

  LoopbackFilter proxy = [&](uint32_t addr, uint16_t port) { return addr == lo2 && port == 1080; };
  EXPECT_EQ(ResetTCP(pids, 7890, proxy, t), 3);
  EXPECT_EQ(ports(), (std::vector<uint16_t>{5000, 5001, 5007}));

  // Without a spared port the relay's own connections are fair game for the filter.
  LoopbackFilter any = [](uint32_t, uint16_t) { return true; };
  // Ports 5000 and 5001 plus the four loopback rows 5005, 7890, 5007 and 5008 make six. The
  // deleted list is not emptied afterwards, as the checks below need its first row.
  EXPECT_EQ(ResetTCP(pids, 0, any, t), 6);

  // The deleted row carries the table's raw words.
  EXPECT_EQ(t.deleted[0].localPortRaw, t.owners[0].localPortRaw);
  EXPECT_EQ(t.deleted[0].remoteAddr, t.owners[0].remoteAddr);

  t.reads = 0;
  const uint32_t none[] = {0};
  EXPECT_EQ(ResetTCP(none, 7890, any, t), 0);
  EXPECT_EQ(ResetTCP({}, 7890, any, t), 0);
  EXPECT_EQ(t.reads, 0);
}

TEST(OwnerTables, DecodeRowsThatFitUpToTheCount) {
  // Two IPv4 owner rows: 10.0.0.1:1234 -> 93.184.216.34:443 ESTABLISHED pid 77, then a
  // listener; the count claims three but only two fit.
  std::vector<uint8_t> t4 = {3, 0, 0, 0};
  auto put = [](std::vector<uint8_t>& b, std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
  };
  // A row is 24 bytes: state, local address and port, remote address and port, process id. Ports
  // are in network order, so 0x04 0xd2 is 4 * 256 + 210 = 1234, while the state and the id are
  // little-endian.
  put(t4,
      {5, 0, 0, 0, 10, 0, 0, 1, 0x04, 0xd2, 0, 0, 93, 184, 216, 34, 0x01, 0xbb, 0, 0, 77, 0, 0, 0});
  put(t4, {2, 0, 0, 0, 127, 0, 0, 1, 0x1f, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x27, 0, 0});
  // The start of a third row, too short to decode: the buffer's length must bound the loop as well
  // as the count.
  put(t4, {1, 2, 3});

  auto owners = decodeTcpOwnerTable(t4);
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].state, kTcpEstablished);
  EXPECT_EQ(owners[0].localPort, 1234);
  EXPECT_EQ(owners[0].remotePort, 443);
  EXPECT_EQ(owners[0].remoteIP, ip(93, 184, 216, 34));
  EXPECT_EQ(owners[0].pid, 77u);
  // The raw words are the same bytes read little-endian, 10, 0, 0, 1 giving 0x0100000a. They are
  // kept because deleting a connection hands them back unchanged.
  EXPECT_EQ(owners[0].localAddr, 0x0100000au);
  EXPECT_EQ(owners[0].localPortRaw, 0xd204u);
  auto rows = decodeTcpTable(t4);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ip, ip(127, 0, 0, 1));
  EXPECT_EQ(rows[1].port, 8080);
  EXPECT_EQ(rows[1].pid, 10000u);
  // Three bytes cannot even hold the four-byte count.
  EXPECT_TRUE(decodeTcpOwnerTable(std::span<const uint8_t>(t4.data(), 3)).empty());

  // One IPv6 row of 56 bytes after the count, with the local port at offset 20 (0x01bb is 443) and
  // the process id at offset 52.
  std::vector<uint8_t> t6(4 + 56, 0);
  t6[0] = 1;
  t6[4 + 20] = 0x01;
  t6[4 + 21] = 0xbb;
  t6[4 + 52] = 9;
  auto rows6 = decodeTcp6Table(t6);
  ASSERT_EQ(rows6.size(), 1u);
  EXPECT_EQ(rows6[0].port, 443);
  EXPECT_EQ(rows6[0].pid, 9u);

  std::vector<uint8_t> u4 = {2, 0, 0, 0, 0, 0, 0, 0, 0, 53, 0, 0, 8, 0, 0, 0};
  // The numbers are the row size and the offsets of port and process id. The count says two, but
  // after its four bytes only 12 remain, enough for one row.
  auto udp = decodeUdpTable(u4, 12, 4, 8);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].port, 53);
  EXPECT_EQ(udp[0].pid, 8u);
}

}  // namespace
}  // namespace zorv::appproxy::proc
