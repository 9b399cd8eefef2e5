#pragma once

// Who owns a TCP connection or a UDP port, which ports a process listens on, and cutting the
// TCP connections of chosen processes so that they reconnect through the interception. Every
// call reads fresh tables; an owner may change between the read and its use.

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <vector>

#include "engine/appproxy/proc/socktable.h"

namespace zorv::appproxy::proc {

// The owner of the SYN_SENT, SYN_RCVD or ESTABLISHED connection from `localPort` to the remote
// address and port; a remote value of 0 matches any. 0 when there is none.
uint32_t TCPOwnerOf(uint16_t localPort, uint32_t remoteIP, uint16_t remotePort,
                    SocketTables& tables = systemSocketTables());

// The owner of a local UDP port, IPv4 first, then IPv6 (dual-stack sockets); 0 when none.
uint32_t UDPOwner(uint16_t port, SocketTables& tables = systemSocketTables());

// The IPv4 listener bound exactly to `ip` (host order) and `port`: a wildcard listener is found
// only when 0.0.0.0 is asked. 0 when none.
uint32_t ListenerPID(uint32_t ip, uint16_t port, SocketTables& tables = systemSocketTables());

// The process serving an upstream proxy at `ip`:`port` on this machine: the listener bound to
// that address, else, when the address is this machine's, one on 0.0.0.0 or on any IPv6
// address for the port (which takes IPv4 too). 0 when none.
uint32_t UpstreamListenerPID(uint32_t ip, uint16_t port,
                             SocketTables& tables = systemSocketTables());

// The ports the process listens on, IPv4 and IPv6.
std::set<uint16_t> ListenPorts(uint32_t pid, SocketTables& tables = systemSocketTables());

// The local ports of all the process's IPv4 TCP sockets, in table order, repeats possible.
std::vector<uint16_t> PortsOf(uint32_t pid, SocketTables& tables = systemSocketTables());

// Decides whether a connection to 127.0.0.0/8 (remote address host order, remote port) may be
// reset; without one, loopback connections never are.
using LoopbackFilter = std::function<bool(uint32_t remoteIP, uint16_t remotePort)>;

// Resets the SYN_SENT and ESTABLISHED IPv4 connections of the processes, except those from or
// to `spared` (when not 0); answers how many the system deleted.
int ResetTCP(std::span<const uint32_t> pids, uint16_t spared, const LoopbackFilter& filter = {},
             SocketTables& tables = systemSocketTables());

}  // namespace zorv::appproxy::proc
