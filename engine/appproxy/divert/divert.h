#pragma once

// The packet-diversion seam: captures by role, each with explicit receive, re-inject, drop,
// inject, shutdown and close. How a role is expressed to the driver (filters, layers, queue
// settings, overlapped receives) belongs to the backend.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/appproxy/divert/address.h"
#include "engine/common/error.h"

namespace zorv::appproxy::divert {

enum class Role {
  Network,       // outbound IPv4 TCP and non-DNS UDP, and loopback IPv4 TCP
  DNS,           // UDP to or from port 53, both ways
  SocketEvents,  // TCP connect and close, UDP bind, connect and close; a copy, never held
  IPv6Drop,      // outbound IPv6 TCP and non-DNS UDP
  UDP,           // outbound IPv4 non-DNS UDP, where the diverter takes it apart (SeparateUDP)
  UDPCarried,    // the later datagrams of flows the engine carries (Carry), where SeparateUDP
};

std::string_view RoleName(Role role);

// One open capture. One thread receives while others re-inject and inject on it; Shutdown may
// come from any thread, Close only once no receive is running.
class Capture {
 public:
  virtual ~Capture() = default;

  // Blocks until a packet arrives or the capture is shut down (an error). An empty buffer
  // receives only the address record.
  virtual Result<size_t> Recv(std::span<uint8_t> buf, Address& addr) = 0;
  // As Recv, but gives up after `wait` with nothing; a receive still under way is kept for the
  // next call.
  virtual Result<std::optional<size_t>> RecvFor(std::span<uint8_t> buf, Address& addr,
                                                std::chrono::milliseconds wait) = 0;
  // Lets a received packet go on, as given (possibly rewritten, checksums done by the caller).
  virtual Status Reinject(std::span<const uint8_t> packet, const Address& addr) = 0;
  // Lets a received packet go on unchanged; a backend whose driver keeps the packet answers
  // without its bytes.
  virtual Status Accept(std::span<const uint8_t> packet, const Address& addr) {
    return Reinject(packet, addr);
  }
  // As Accept, but leaves the packet's connection undecided where the system keeps verdicts:
  // its next packet is captured and looked at again.
  virtual Status Pass(std::span<const uint8_t> packet, const Address& addr) {
    return Accept(packet, addr);
  }
  // Lets a connection's first packet go on unchanged, with the connection sent to the relay by
  // the system's address translation; only where the diverter's KernelRedirect says so.
  virtual Status Redirect(std::span<const uint8_t>, const Address&) {
    return fail(Error("redirect not supported"));
  }
  // Ends a received packet here.
  virtual void Drop(const Address& addr) = 0;
  // Ends a received IPv4 datagram here, since the engine carries or discards its flow itself.
  // Where the system keeps verdicts, the flow's later datagrams come to the UDPCarried capture,
  // which drops rather than lets them go on whenever the engine cannot take them.
  virtual void Carry(std::span<const uint8_t>, const Address& addr) { Drop(addr); }
  // Sends a packet of the engine's own making the way `addr` says (direction, interface).
  virtual Status Inject(std::span<const uint8_t> packet, const Address& addr) = 0;
  // Stops the receive side; a blocked receive returns an error. Sending still works.
  virtual void Shutdown() = 0;
  // Once no receive runs: takes no more packets, and lets those still waiting for a verdict go
  // on unchanged. Injecting still works until Close.
  virtual void Release() {}
  // Releases the capture; a receive still pending is cancelled and drained first.
  virtual void Close() = 0;
};

class Diverter {
 public:
  virtual ~Diverter() = default;
  virtual Result<std::unique_ptr<Capture>> Open(Role role) = 0;
  // Whether the SocketEvents capture reports anything. Where it does not, a connection's owner
  // comes from the socket tables alone and no event ever clears a port's decision.
  virtual bool SocketEvents() const { return true; }
  // Whether the network capture leaves UDP to a capture of its own (Role::UDP), so that no
  // connection's first packet waits behind a backlog of datagrams.
  virtual bool SeparateUDP() const { return false; }
  // Whether relayed TCP connections reach the relay by the system's address translation
  // (Redirect on their first packet, the rest never captured) rather than by rewriting each
  // of their packets both ways.
  virtual bool KernelRedirect() const { return false; }
  // The relay's port, for that translation; given before the network capture opens.
  virtual void SetRelayPort(uint16_t) {}
  // Where the system keeps a connection's verdict so that its later packets are never captured,
  // forgets every such verdict: each connection's next packet is captured and decided again.
  virtual Status ForgetDecisions() { return {}; }
};

}  // namespace zorv::appproxy::divert
