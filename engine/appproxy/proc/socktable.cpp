/*
 * Turns raw socket tables into typed rows. A table is a 32-bit row count followed by rows of a
 * fixed size, and each decoder supplies the size and offsets for its layout while a shared loop
 * walks the rows. Words are read as little-endian, ports as big-endian. The default exact owner
 * lookup falls back on the scan in TCPOwnerOf.
 */
#include "engine/appproxy/proc/socktable.h"

#include <bit>

#include "engine/appproxy/proc/sockets.h"

namespace zorv::appproxy::proc {
namespace {

constexpr size_t kTcp4RowSize = 24;
constexpr size_t kTcp6RowSize = 56;

// Does no bounds check; the offsets must lie within the row.
uint32_t word(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

uint16_t port(std::span<const uint8_t> b, size_t at) {
  // Ports are in network order: bytes 0x1F 0x90 give 8080.
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The address bytes are in network order, so the little-endian word reads them swapped.
uint32_t hostIP(uint32_t raw) { return std::byteswap(raw); }

// Calls `row` with each whole row's bytes.
template <class F>
void eachRow(std::span<const uint8_t> table, size_t rowSize, F&& row) {
  if (table.size() < 4) return;
  uint32_t count = word(table, 0);
  size_t at = 4;
  // The count is not relied on alone: with a count of 3 but 52 bytes, only the two whole 24-byte
  // rows are read.
  for (uint32_t i = 0; i < count && at + rowSize <= table.size(); ++i, at += rowSize) {
    row(table.subspan(at, rowSize));
  }
}

}  // namespace

std::vector<tcpOwnerRow> decodeTcpOwnerTable(std::span<const uint8_t> table) {
  std::vector<tcpOwnerRow> rows;
  eachRow(table, kTcp4RowSize, [&](std::span<const uint8_t> r) {
    tcpOwnerRow o;
    o.state = word(r, 0);
    o.localAddr = word(r, 4);
    o.localPortRaw = word(r, 8);
    o.remoteAddr = word(r, 12);
    o.remotePortRaw = word(r, 16);
    o.pid = word(r, 20);
    o.localPort = port(r, 8);
    o.remotePort = port(r, 16);
    o.remoteIP = hostIP(o.remoteAddr);
    rows.push_back(o);
  });
  return rows;
}

std::vector<tcpRow> decodeTcpTable(std::span<const uint8_t> table) {
  std::vector<tcpRow> rows;
  eachRow(table, kTcp4RowSize, [&](std::span<const uint8_t> r) {
    rows.push_back(tcpRow{hostIP(word(r, 4)), port(r, 8), word(r, 20)});
  });
  return rows;
}

std::vector<tcpRow> decodeTcp6Table(std::span<const uint8_t> table) {
  std::vector<tcpRow> rows;
  eachRow(table, kTcp6RowSize, [&](std::span<const uint8_t> r) {
    // The IPv6 address is not decoded, so the row's address is 0.
    rows.push_back(tcpRow{0, port(r, 20), word(r, 52)});
  });
  return rows;
}

std::vector<udpRow> decodeUdpTable(std::span<const uint8_t> table, size_t rowSize,
                                   size_t portOffset, size_t pidOffset) {
  std::vector<udpRow> rows;
  eachRow(table, rowSize, [&](std::span<const uint8_t> r) {
    rows.push_back(udpRow{port(r, portOffset), word(r, pidOffset)});
  });
  return rows;
}

// The local address and the process list are ignored here.
uint32_t SocketTables::tcpOwnerExact(uint32_t, uint16_t localPort, uint32_t remoteIP,
                                     uint16_t remotePort, std::span<const uint32_t>) {
  return TCPOwnerOf(localPort, remoteIP, remotePort, *this);
}

}  // namespace zorv::appproxy::proc
