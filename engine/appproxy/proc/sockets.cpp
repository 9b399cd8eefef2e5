/*
 * Answers who owns a connection or port by scanning the rows a SocketTables supplies, and cuts
 * connections by handing chosen rows back to it. Nothing is kept between calls. Where one owner is
 * sought, the first fitting row in table order decides. Process id 0 means no owner, in rows as in
 * answers, so it is refused as a process to search for. Addresses are compared in host order.
 */
#include "engine/appproxy/proc/sockets.h"

#include <algorithm>
#include <unordered_set>

namespace zorv::appproxy::proc {
namespace {

bool loopback(uint32_t ip) { return ip >> 24 == 127; }

// Zero is a wildcard on either side, for addresses and ports alike.
bool anyOrEqual(uint32_t asked, uint32_t row) { return asked == 0 || row == 0 || asked == row; }

}  // namespace

uint32_t TCPOwnerOf(uint16_t localPort, uint32_t remoteIP, uint16_t remotePort,
                    SocketTables& tables) {
  if (localPort == 0) return 0;
  for (const auto& r : tables.tcpOwnerRows(localPort)) {
    // The port is compared again, so the tables may return rows beyond those asked for.
    if (r.localPort != localPort || r.pid == 0) continue;
    if (r.state != kTcpSynSent && r.state != kTcpSynRcvd && r.state != kTcpEstablished) continue;
    if (anyOrEqual(remotePort, r.remotePort) && anyOrEqual(remoteIP, r.remoteIP)) return r.pid;
  }
  return 0;
}

uint32_t UDPOwner(uint16_t port, SocketTables& tables) {
  for (bool v6 : {false, true}) {
    for (const auto& r : tables.udpRows(v6, port)) {
      if (r.port == port) {
        if (r.pid != 0) return r.pid;
        // An ownerless IPv4 row ends only the IPv4 scan; the IPv6 table is still asked.
        break;
      }
    }
  }
  return 0;
}

uint32_t ListenerPID(uint32_t ip, uint16_t port, SocketTables& tables) {
  for (const auto& r : tables.tcpRows(TcpClass::Listeners)) {
    if (r.port == port && r.ip == ip) return r.pid;
  }
  return 0;
}

uint32_t UpstreamListenerPID(uint32_t ip, uint16_t port, SocketTables& tables) {
  if (ip == 0 || port == 0) return 0;
  auto listeners = tables.tcpRows(TcpClass::Listeners);
  for (const auto& r : listeners) {
    // An exact binding wins over a wildcard one, even when its owner is unknown and the answer is
    // 0.
    if (r.port == port && r.ip == ip) return r.pid;
  }
  // A wildcard listener serves the address only when the address is one of this machine's; that
  // is asked last, since every connection's row, and each one's owner, is the costly table.
  const uint32_t wildcard = [&]() -> uint32_t {
    for (const auto& r : listeners) {
      if (r.port == port && r.ip == 0 && r.pid != 0) return r.pid;
    }
    for (const auto& r : tables.tcp6Listeners()) {
      if (r.port == port && r.pid != 0) return r.pid;
    }
    return 0;
  }();
  if (wildcard == 0) return 0;
  bool ours = loopback(ip) || std::ranges::any_of(tables.tcpRows(TcpClass::All),
                                                  [&](const tcpRow& r) { return r.ip == ip; });
  return ours ? wildcard : 0;
}

std::set<uint16_t> ListenPorts(uint32_t pid, SocketTables& tables) {
  std::set<uint16_t> ports;
  if (pid == 0) return ports;
  for (const auto& r : tables.tcpRows(TcpClass::Listeners)) {
    if (r.pid == pid && r.port != 0) ports.insert(r.port);
  }
  for (const auto& r : tables.tcp6Listeners()) {
    if (r.pid == pid && r.port != 0) ports.insert(r.port);
  }
  return ports;
}

std::vector<uint16_t> PortsOf(uint32_t pid, SocketTables& tables) {
  std::vector<uint16_t> ports;
  if (pid == 0) return ports;
  for (const auto& r : tables.tcpRows(TcpClass::All)) {
    if (r.pid == pid && r.port != 0) ports.push_back(r.port);
  }
  return ports;
}

int ResetTCP(std::span<const uint32_t> pids, uint16_t spared, const LoopbackFilter& filter,
             SocketTables& tables) {
  std::unordered_set<uint32_t> set;
  // Dropping 0 matters: ownerless rows carry it and would otherwise be selected.
  for (uint32_t pid : pids) {
    if (pid != 0) set.insert(pid);
  }
  if (set.empty()) return 0;
  int n = 0;
  for (const auto& r : tables.tcpOwnerRows()) {
    if (!set.contains(r.pid)) continue;
    // A half-open inbound connection is left to finish or fail on its own.
    if (r.state != kTcpSynSent && r.state != kTcpEstablished) continue;
    if (spared != 0 && (r.localPort == spared || r.remotePort == spared)) continue;
    // A loopback connection needs both a filter and its consent; an empty filter spares them all.
    if (loopback(r.remoteIP) && !(filter && filter(r.remoteIP, r.remotePort))) continue;
    if (tables.deleteTcp(r)) ++n;
  }
  return n;
}

}  // namespace zorv::appproxy::proc
