/*
 * Hands captured packets back to their capture unchanged and keeps the system-proxy list current.
 * RefreshSysProxy publishes the list that SysProxyHas answers from, and when it changed and resets
 * are asked for, cuts the connections it affects.
 */
#include "engine/appproxy/pieces.h"

#include "engine/appproxy/engine.h"
#include "engine/log/logger.h"

namespace zorv::appproxy {

void Pieces::Network(Engine&, divert::Capture& net, std::span<uint8_t> packet,
                     divert::Address& addr) {
  (void)net.Accept(packet, addr);
}

void Pieces::DNS(Engine&, divert::Capture& dns, std::span<uint8_t> packet, divert::Address& addr) {
  (void)dns.Accept(packet, addr);
}

void Pieces::IPv6(Engine&, divert::Capture& drop, std::span<uint8_t> packet,
                  divert::Address& addr) {
  (void)drop.Accept(packet, addr);
}

void Pieces::RefreshSysProxy(Engine& e, Clock::time_point now, bool resets) {
  // Taken before refresh, because the reset below has to match the endpoints that were just
  // replaced.
  std::vector<endpoint> former = sysState_.list();
  bool changed = sysState_.refresh(now, e.sysProxyInputs());
  // Stored before any reset, so that a program reconnecting afterwards is judged by the new list.
  sys_.Store(sysState_.list());
  if (!changed || !resets) return;
  e.resetAppConnections();
  if (former.empty()) return;
  // Programs still talking to a proxy that is gone (or moved) would never come through the relay.
  int n = e.resetListed([&](uint32_t ip, uint16_t port) { return toEndpoint(former, ip, port); });
  if (n == 0) return;
  if (sysState_.list().empty()) {
    log::Infof("[appproxy] 系统代理已关闭，复位旧代理连接 {} 条", n);
  } else {
    log::Infof("[appproxy] 系统代理地址已变，复位旧代理连接 {} 条", n);
  }
}

}  // namespace zorv::appproxy
