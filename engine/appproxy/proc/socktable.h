#pragma once

// The system's TCP and UDP owner tables, and deleting one TCP connection. Every read is a fresh
// snapshot; any failure reads as an empty table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/error.h"

namespace zorv::appproxy::proc {

// TCP states as the owner tables number them.
inline constexpr uint32_t kTcpClosed = 1;
inline constexpr uint32_t kTcpListen = 2;
inline constexpr uint32_t kTcpSynSent = 3;
inline constexpr uint32_t kTcpSynRcvd = 4;
inline constexpr uint32_t kTcpEstablished = 5;
inline constexpr uint32_t kTcpFinWait1 = 6;
inline constexpr uint32_t kTcpFinWait2 = 7;
inline constexpr uint32_t kTcpCloseWait = 8;
inline constexpr uint32_t kTcpClosing = 9;
inline constexpr uint32_t kTcpLastAck = 10;
inline constexpr uint32_t kTcpTimeWait = 11;
inline constexpr uint32_t kTcpDeleteTCB = 12;

// One row of an IPv4 TCP table, decoded; IPv6 listener rows leave `ip` 0.
struct tcpRow {
  uint32_t ip = 0;  // local address, host order
  uint16_t port = 0;
  uint32_t pid = 0;
};

// One row of the full IPv4 TCP owner table: the raw words as the table holds them (network
// order) to delete the row with, and the decoded values to match on.
struct tcpOwnerRow {
  uint32_t state = 0;
  uint32_t localAddr = 0;
  uint32_t localPortRaw = 0;
  uint32_t remoteAddr = 0;
  uint32_t remotePortRaw = 0;
  uint32_t pid = 0;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint32_t remoteIP = 0;  // host order
  // Where the system names each socket (Linux), a reset hits this very socket and not a later
  // one on the same address pair; 0 elsewhere.
  uint64_t cookie = 0;
};

struct udpRow {
  uint16_t port = 0;
  uint32_t pid = 0;
};

// Which IPv4 TCP rows to read: listeners only, or every socket.
enum class TcpClass { Listeners = 3, All = 5 };

// A local port of 0 asks for every row; another port, for the rows bound to it only, which
// spares finding the owners of all the others.
class SocketTables {
 public:
  virtual ~SocketTables() = default;
  virtual std::vector<tcpOwnerRow> tcpOwnerRows(uint16_t localPort = 0) = 0;
  virtual std::vector<tcpRow> tcpRows(TcpClass cls) = 0;
  virtual std::vector<tcpRow> tcp6Listeners() = 0;
  // The owners of the IPv6 TCP sockets bound to `localPort` that are connecting or connected
  // (`ip` left 0). Only needed where no socket events tell them; elsewhere none.
  virtual std::vector<tcpRow> tcp6Connections(uint16_t /*localPort*/) { return {}; }
  // The IPv4 or IPv6 UDP owner table, in table order.
  virtual std::vector<udpRow> udpRows(bool v6, uint16_t localPort = 0) = 0;
  // Resets the connection of `row`; the error says why the system refused.
  virtual Status deleteTcp(const tcpOwnerRow& row) = 0;
  // The owner of the one IPv4 TCP socket from localIP:localPort to remoteIP:remotePort (host
  // order) that is connecting or connected, looked for among the processes of `first` before
  // any other; 0 when there is none or its owner cannot be found. The base reads the owner
  // table of the local port.
  virtual uint32_t tcpOwnerExact(uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                                 uint16_t remotePort, std::span<const uint32_t> first);
};

// The platform's tables.
SocketTables& systemSocketTables();

// A process as the system recorded it: its id and when (boot-time nanoseconds), so that a record
// is not taken for a process given the same id later.
struct RecordedOwner {
  uint32_t pid = 0;
  uint64_t at = 0;
};

// The process that last created, bound, connected or sent from a socket, as the system recorded
// it at that moment, by the socket's cookie.
class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // A pid of 0 when nothing is recorded for the socket (one from before the recording began).
  virtual RecordedOwner Owner(uint64_t cookie) = 0;
};

// The owner tables as bytes (a row count, then fixed-size rows of little-endian words, ports in
// network order in the first two bytes of their word). Rows are taken while a whole row still
// fits in the written size, up to the row count; fewer than 4 bytes is an empty table.
std::vector<tcpOwnerRow> decodeTcpOwnerTable(std::span<const uint8_t> table);
std::vector<tcpRow> decodeTcpTable(std::span<const uint8_t> table);
std::vector<tcpRow> decodeTcp6Table(std::span<const uint8_t> table);
std::vector<udpRow> decodeUdpTable(std::span<const uint8_t> table, size_t rowSize,
                                   size_t portOffset, size_t pidOffset);

}  // namespace zorv::appproxy::proc
