#pragma once

// What the engine's loops do with each packet, socket event and DNS message, and the system-
// proxy endpoints: the seam that the packet path, socket events, DNS loop, UDP replies and
// system-proxy discovery fill in. The base form keeps every packet flowing unchanged and finds
// the system proxies itself.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/appproxy/divert/divert.h"
#include "engine/appproxy/sysproxy.h"
#include "engine/appproxy/udpsessions.h"
#include "engine/common/clock.h"

namespace zorv::appproxy {

class Engine;

class Pieces {
 public:
  virtual ~Pieces() = default;
  // A packet of the network capture: re-inject, rewrite, hold or drop it.
  virtual void Network(Engine& e, divert::Capture& net, std::span<uint8_t> packet,
                       divert::Address& addr);
  // Every pass of a network loop, with or without a packet: the capture's held packets whose
  // time is up.
  virtual void Flush(Engine&, divert::Capture&, Clock::time_point) {}
  // Whether packets of the capture are held, for Flush to look at soon.
  virtual bool Holding(const divert::Capture&) const { return false; }
  // Once the capture's loop has ended: every packet it held goes on unchanged.
  virtual void ReleaseHeld(Engine&, divert::Capture&) {}
  virtual void SocketEvent(Engine&, const divert::Address&) {}
  virtual void DNS(Engine& e, divert::Capture& dns, std::span<uint8_t> packet,
                   divert::Address& addr);
  virtual void IPv6(Engine& e, divert::Capture& drop, std::span<uint8_t> packet,
                    divert::Address& addr);
  // An answer of a UDP session, to be injected on `net` towards the client.
  virtual void UDPReply(Engine&, divert::Capture&, const udpPeer&, std::string_view) {}
  // Reads the system proxy settings; with `resets`, changes cut the affected connections.
  virtual void RefreshSysProxy(Engine& e, Clock::time_point now, bool resets);
  // Whether a system proxy of this machine listens at the address (host order) and port.
  virtual bool SysProxyHas(uint32_t ip, uint16_t port) const { return sys_.Has(ip, port); }

 private:
  endpointSet sys_;
  sysProxy sysState_;
};

}  // namespace zorv::appproxy
