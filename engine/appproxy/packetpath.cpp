/*
 * Decides what becomes of each captured packet: passed, dropped, held, taken to the relay or
 * carried by a UDP session. Network copies a packet into a Held record and lets Decide consult the
 * flow table, which is looked up by client port; a record whose owner is still unknown waits in
 * its capture's lane until Flush settles it. SocketEvent fills the same table as connections open
 * and close, so a held SYN can find its decision there. DNS hands out the fake addresses that
 * later connections are traced back to names by. A flow must be stored before its packet is
 * rewritten, because relay answers are matched by client port.
 */
#include "engine/appproxy/packetpath.h"

#include "engine/appproxy/engine.h"
#include "engine/appproxy/packet.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"

namespace zorv::appproxy {
namespace {

using fakedns::FormatIP;
using flow::Decision;

constexpr uint32_t kLoopback = 0x7f000001;

// The table is looked up by port alone, so the address tells apart two clients using the same port
// on different local addresses. A flow stored with address 0 matches any client.
bool clientMatches(const flow::Flow& f, uint32_t client) {
  return f.ClientIP == 0 || f.ClientIP == client;
}

bool special(uint32_t ip) {
  return ip == 0 || ip == 0xffffffff || ip >> 24 == 127 || ip >= 0xe0000000;
}

std::string domainOf(Engine& e, uint32_t ip) { return e.fake().Domain(ip).value_or(""); }

void logForward(Engine& e, std::string_view name, uint32_t pid, uint32_t client, uint16_t port,
                uint32_t target, uint16_t tport, std::string_view domain) {
  log::Debugf("[appproxy] 转发 {} pid={} {}:{} -> {}:{} -> {}", name.empty() ? "?" : name, pid,
              FormatIP(client), port, domain.empty() ? FormatIP(target) : std::string(domain),
              tport, e.proxyLabel());
}

// Returns the process text for the caller to store, with the "?" placeholder turned back into an
// empty string so that it is not kept as a name.
std::string logOther(Engine& e, std::string_view verb, uint16_t port, uint32_t client, uint32_t pid,
                     std::string_view name, uint32_t target, uint16_t tport,
                     std::string_view targetText, std::string_view extra) {
  std::string text = procText(e, name, pid);
  std::string shown = targetText.empty() ? FormatIP(target) : std::string(targetText);
  if (!extra.empty()) {
    log::Debugf("[appproxy] {} {} pid={} {}:{} -> {}:{} {}", verb, text, pid, FormatIP(client),
                port, shown, tport, extra);
  } else {
    log::Debugf("[appproxy] {} {} pid={} {}:{} -> {}:{}", verb, text, pid, FormatIP(client), port,
                shown, tport);
  }
  return text == "?" ? "" : text;
}

void dropFlow(Engine& e, uint16_t port, uint32_t client, uint32_t pid, std::string_view name,
              uint32_t target, uint16_t tport, bool clearFirst, std::string_view domain) {
  auto f = e.flows().Lookup(port);
  // A repeated packet of a flow already dropped for this client ends here, so retransmissions do
  // not log again.
  if (f && f->Decision == Decision::Drop && clientMatches(*f, client)) return;
  if (clearFirst) e.flows().Clear(port, 0);
  if (e.flows().SetDrop(port, client)) {
    auto text = logOther(e, "丢弃", port, client, pid, name, target, tport, domain, "");
    e.flows().Remember(port, pid, text);
  }
}

// Puts the owner's pid and name into the flow and the log. Decide::relayDirect passes neither, so
// decide calls this first.
void noteRelay(Engine& e, uint16_t port, uint32_t client, uint32_t pid, std::string_view name,
               uint32_t target, uint16_t tport, const std::string& domain) {
  std::string stored = procText(e, name, pid);
  if (stored == "?") stored.clear();
  if (e.flows().SetRelayDirect(port, client, target, tport, domain, pid, stored)) {
    logOther(e, "转发", port, client, pid, name, target, tport, domain, "直连");
  }
}

struct Foreign {
  uint32_t owner = 0;
  std::string name;
  bool foreign = false;
};

// Serves packets that belong to no stored flow and are not a SYN. Each early return yields foreign
// = false, so an owner that cannot be found is let through rather than cut.
Foreign isolateForeign(Engine& e, uint32_t client, uint16_t port, uint32_t target, uint16_t tport) {
  if (e.currentMode() != "isolate" || e.systemTCP(target, tport, false)) return {};
  if (e.stayLocal(target, tport)) return {};
  uint32_t owner = e.tcpOwner(client, port, target, tport);
  if (owner == 0 || owner == e.self() || owner == e.proxyPID() || e.localOnly(owner)) return {};
  auto c = e.classify(owner);
  return {owner, c.name, c.known && !c.listed};
}

// One packet's handling on the network loop.
class Decide {
 public:
  // Holds references and no state of its own, so one is built for each call.
  Decide(Engine& e, divert::Capture& net, const Clock& clock) : e_(e), net_(net), clock_(clock) {}

  void sendUnchanged(const Held& h) {
    if (net_.Accept(h.pkt, h.addr)) ++e_.statDirect;
  }
  // Unchanged, its flow left undecided: the next datagram is looked at again.
  void passUndecided(const Held& h) {
    if (net_.Pass(h.pkt, h.addr)) ++e_.statDirect;
  }
  void discard(const Held& h) { net_.Drop(h.addr); }
  // A datagram of a flow the engine carries or discards for good: none of the flow's datagrams
  // may leave by itself, whatever the load.
  void carry(const Held& h) { net_.Carry(h.pkt, h.addr); }

  void sendChanged(Held& h, bool relayAnswer) {
    // The reflect functions leave the old checksums in place, so they are recomputed before the
    // packet goes out. The counters move only once the packet was accepted for sending.
    checksumIPv4TCP(h.pkt);
    if (auto ok = net_.Reinject(h.pkt, h.addr); !ok) {
      log::Errorf("[appproxy] 注入改写包失败: {}", ok.error().text());
      return;
    }
    ++(relayAnswer ? e_.statRelay : e_.statProxy);
  }

  void release(const Held& h) {
    e_.flows().ReleaseOwn(h.clientPort, h.clientIP);
    sendUnchanged(h);
  }

  void toRelay(Held& h) {
    // Must come before forward, which may rewrite the packet and its address: reflectToClient
    // later needs the client's address and interface from the flow to send the answer back.
    e_.flows().NoteClient(h.clientPort, h.clientIP, h.addr.IfIdx());
    forward(h);
  }

  // The packet towards the relay: the system's address translation takes the connection there
  // where it can, else the packet is rewritten.
  void forward(Held& h) {
    if (e_.kernelRedirect()) {
      if (auto ok = net_.Redirect(h.pkt, h.addr); !ok) {
        log::Errorf("[appproxy] 转交中继失败: {}", ok.error().text());
        return;
      }
      ++e_.statProxy;
      return;
    }
    reflectToRelay(h.pkt, h.addr, static_cast<uint16_t>(e_.Port()), e_.loopIf());
    sendChanged(h, false);
  }

  // Stores the flow as RelayDirect, not Proxy, together with the domain, so that a connection to a
  // fake address keeps the name it stands for.
  void relayDirect(Held& h, const std::string& domain) {
    e_.flows().SetRelayDirect(h.clientPort, h.clientIP, h.dstIP, h.dstPort, domain, 0, "");
    toRelay(h);
  }

  void publish(Held& h, uint32_t pid, const std::string& name) {
    std::string domain = domainOf(e_, h.dstIP);
    // Names that pkiProbe accepts go by RelayDirect even when the program is listed.
    if (pkiProbe(domain)) return relayDirect(h, domain);
    if (e_.sysProxyHas(h.dstIP, h.dstPort)) {
      log::Infof("[appproxy] 接管系统代理 {} pid={} -> {}:{}", name, pid, FormatIP(h.dstIP),
                 h.dstPort);
    }
    // The result decides just whether to log; the packet goes to the relay either way.
    if (e_.flows().SetProxy(h.clientPort, h.clientIP, h.dstIP, h.dstPort, pid, name, true,
                            domain)) {
      logForward(e_, name, pid, h.clientIP, h.clientPort, h.dstIP, h.dstPort, domain);
    }
    toRelay(h);
  }

  // The engine's own connection. A fake address with a name goes through the relay, one without a
  // name has no real host to be turned into and is dropped, and a real address leaves unchanged.
  void releaseSelf(Held& h) {
    if (auto name = e_.fake().Domain(h.dstIP)) return relayDirect(h, *name);
    if (fakedns::InFakeRange(h.dstIP)) {
      log::Warnf("[appproxy] 本进程连到无映射的 FakeDNS 地址 {}:{}，丢弃", FormatIP(h.dstIP),
                 h.dstPort);
      return discard(h);
    }
    release(h);
  }

  // Ends the wait with a fresh owner lookup. The owner may still be 0, which decide has to cope
  // with.
  void finishHeld(Held& h) {
    if (e_.stayLocal(h.dstIP, h.dstPort)) return release(h);
    decide(h, e_.tcpOwner(h.clientIP, h.clientPort, h.dstIP, h.dstPort));
  }

  // A new connection of `owner` (0: not found).
  void decide(Held& h, uint32_t owner) {
    if (owner == e_.self()) return releaseSelf(h);
    // An owner that cannot be found goes on to the tests below, so a fake target never leaves
    // unrewritten into the 198.18.0.0/15 range.
    if ((owner != 0 && owner == e_.proxyPID()) || e_.localOnly(owner)) return release(h);
    auto named = e_.fake().Domain(h.dstIP);
    std::string domain = named.value_or("");
    auto c = e_.classify(owner);
    // Tested before the system services, so a listed program is relayed even when it talks to one
    // of them.
    if (c.listed) {
      if (named && pkiProbe(domain)) return relayDirect(h, domain);
      return publish(h, owner, c.name);
    }
    if (e_.systemTCP(h.dstIP, h.dstPort, false)) {
      // A real address can be reached without help, but a fake one exists only in the mapping and
      // needs the relay.
      if (!named) return release(h);
      noteRelay(e_, h.clientPort, h.clientIP, owner, c.name, h.dstIP, h.dstPort, domain);
      return relayDirect(h, domain);
    }
    // An owner of 0 is not cut here; it goes on to the two fake address tests and otherwise
    // passes.
    if (e_.currentMode() == "isolate" && owner != 0 && c.known) {
      dropFlow(e_, h.clientPort, h.clientIP, owner, c.name, h.dstIP, h.dstPort, true, domain);
      return discard(h);
    }
    if (named) {
      noteRelay(e_, h.clientPort, h.clientIP, owner, c.name, h.dstIP, h.dstPort, domain);
      return relayDirect(h, domain);
    }
    if (fakedns::InFakeRange(h.dstIP)) {
      dropFlow(e_, h.clientPort, h.clientIP, owner, c.name, h.dstIP, h.dstPort, true, "");
      return discard(h);
    }
    // Recorded so that later packets of the connection pass in onTCP without another owner lookup.
    e_.flows().SetDirect(h.clientPort, h.clientIP);
    sendUnchanged(h);
  }

  void reopenDropped(Held& h) {
    if (e_.stayLocal(h.dstIP, h.dstPort)) return release(h);
    h.born = clock_.now();
    finishHeld(h);
  }

  // Answers whether the packet is to be held.
  bool onTCP(Held& h, const Segment& s) {
    uint16_t relayPort = static_cast<uint16_t>(e_.Port());
    // The relay alone holds 127.0.0.1 at its port; a program may bind the same port number on
    // another address, and its packets must never reach a relayed client as the target's.
    if (h.addr.Outbound() && s.srcPort == relayPort && s.src == kLoopback) {
      // reflectToRelay kept the client's port, so the relay's answer is addressed to it. A client
      // on port 50000 that asked for port 443 is found by Lookup(50000), and the answer goes out
      // as coming from port 443.
      auto f = e_.flows().Lookup(s.dstPort);
      if (f && (f->Decision == Decision::Proxy || f->Decision == Decision::RelayDirect) &&
          f->TargetPort != 0) {
        reflectToClient(h.pkt, h.addr, e_.loopIf(), *f);
        sendChanged(h, true);
      } else {
        sendUnchanged(h);
      }
      return false;
    }
    if (!h.addr.Outbound()) {
      // Inbound packets pass, except a loopback SYN to a system proxy address, which is settled at
      // once and not held.
      if (h.addr.Loopback() && s.syn() && e_.sysProxyHas(s.dst, s.dstPort)) {
        log::Infof("[appproxy] 系统代理入站 SYN {}:{} -> {}:{}，改走中继", FormatIP(s.src),
                   s.srcPort, FormatIP(s.dst), s.dstPort);
        finishHeld(h);
      } else {
        sendUnchanged(h);
      }
      return false;
    }
    // The comma form, used throughout, runs the action and then answers false: the packet is dealt
    // with and not to be held.
    if (e_.stayLocal(h.dstIP, h.dstPort)) return release(h), false;
    bool sysProxy = e_.sysProxyHas(h.dstIP, h.dstPort);
    if (s.syn() && sysProxy) {
      log::Infof("[appproxy] 系统代理 SYN {}:{} -> {}:{}，改走中继", FormatIP(h.clientIP),
                 h.clientPort, FormatIP(h.dstIP), h.dstPort);
    }
    // Comes before the flow lookup, so a slot left on the port by another program cannot decide
    // the engine's own connection.
    if (e_.selfPort(h.clientPort)) return releaseSelf(h), false;
    auto f = e_.flows().Lookup(h.clientPort);
    bool mine = f && clientMatches(*f, h.clientIP);
    // Where no socket events come, nothing clears a port's slot when its connection ends, so a
    // SYN is decided afresh by its owner, whatever an earlier connection on the port left.
    if (mine && s.syn() && !e_.socketEvents()) {
      e_.flows().Clear(h.clientPort, 0);
      f.reset();
      mine = false;
    }
    if (mine && f->Decision == Decision::Drop) return reopenDropped(h), false;
    if (mine && f->Decision == Decision::Direct) {
      // A Direct slot may predate this connection. A fake address must not leave as it is, so the
      // packet is decided again.
      if (e_.fake().Domain(h.dstIP) || fakedns::InFakeRange(h.dstIP)) return finishHeld(h), false;
      return sendUnchanged(h), false;
    }
    // The target has to match as well, since a slot for another target describes a different
    // connection on the same port.
    if (mine && (f->Decision == Decision::Proxy || f->Decision == Decision::RelayDirect) &&
        f->TargetIP == h.dstIP && f->TargetPort == h.dstPort) {
      // A SYN for a stored flow, such as a retransmission, is published again with the stored pid
      // and name, without an owner lookup.
      if (s.syn() && f->Decision == Decision::Proxy) return publish(h, f->PID, f->Name), false;
      // The name the fake address maps to now is preferred; the stored one serves when the mapping
      // is gone.
      if (s.syn()) return relayDirect(h, e_.fake().Domain(h.dstIP).value_or(f->Domain)), false;
      // Without an interface index, reflectToClient would send the answer over loopback.
      if (f->IfIdx == 0) e_.flows().NoteClient(h.clientPort, h.clientIP, h.addr.IfIdx());
      return forward(h), false;
    }
    // Traffic to the relay's own port number is left alone, as are new connections to special
    // addresses unless the system proxy is there.
    if (h.dstPort == relayPort || (s.syn() && special(h.dstIP) && !sysProxy)) {
      return release(h), false;
    }
    // Connections of the proxy program pass untouched; relaying them would feed its upstream
    // traffic back to it.
    if (e_.proxyPort(h.clientPort) || e_.ownListen(h.clientPort)) return sendUnchanged(h), false;
    if (s.syn()) {
      uint32_t owner = e_.tcpOwner(h.clientIP, h.clientPort, h.dstIP, h.dstPort);
      if (owner == e_.self()) return releaseSelf(h), false;
      // The hold waits for the connection's socket event; without them an owner found now
      // decides at once, and one not found yet gets the hold's time to appear.
      if (owner != 0 && !e_.socketEvents()) return decide(h, owner), false;
      return true;
    }
    // Not a SYN and no slot: the connection was opened before the engine had a record of it. The
    // relay never saw its handshake and could not take it over, so it is either cut by isolation
    // or marked Direct. A slot of another client on this port is not overwritten.
    if (!f) {
      auto fo = isolateForeign(e_, h.clientIP, h.clientPort, h.dstIP, h.dstPort);
      if (fo.foreign) {
        dropFlow(e_, h.clientPort, h.clientIP, fo.owner, fo.name, h.dstIP, h.dstPort, false, "");
        return discard(h), false;
      }
      e_.flows().SetDirect(h.clientPort, h.clientIP);
    }
    sendUnchanged(h);
    return false;
  }

  // A datagram whose owner is known (or given up on): carried, discarded or passed.
  void routeUDP(const Held& h, const udpOwner& owner) {
    auto domain = e_.fake().Domain(h.dstIP);
    // Tested before the rest, so a cut-off owner gets neither a session nor a way to a fake
    // address.
    if (e_.cutOff(owner.pid, owner.target)) {
      noteUDPDrop(e_, owner, h.clientIP, h.clientPort, h.dstIP, h.dstPort, domain.value_or(""));
      return discard(h);
    }
    if (owner.target) {
      if (e_.udpEnabled()) return sendUDP(h, owner, false, domain.value_or(""));
      // QUIC: the program falls back to TCP, which is captured.
      if (h.dstPort == 443) return carry(h);
    }
    // A datagram cannot reach a fake address by itself, so even a program that is not proxied
    // needs a session here, marked direct.
    if (domain) return sendUDP(h, owner, true, *domain);
    // Without a known owner the datagram decides nothing for its flow, until a later lookup
    // misses too.
    if (owner.pid == 0 && !owner.givenUp) return passUndecided(h);
    sendUnchanged(h);
  }

  void sendUDP(const Held& h, const udpOwner& owner, bool direct, const std::string& domain) {
    auto u = parseUDP(h.pkt);
    if (!u) return sendUnchanged(h);
    std::string payload(h.pkt.begin() + static_cast<ptrdiff_t>(u->payloadOffset),
                        h.pkt.begin() + static_cast<ptrdiff_t>(u->size));
    udpRoute how{
        .clientIP = h.clientIP, .addr = h.addr, .domain = domain, .direct = direct, .owner = owner};
    // The payload is handed over and the original is then given to carry whatever Send answers;
    // only queued payloads are counted. A payload that was not queued is therefore lost, not
    // leaked past the session.
    auto sent = e_.udp().Send(udpKey{h.clientPort, h.dstPort, h.dstIP}, how, std::move(payload));
    if (sent == UDPSessions::Sent::Queued) ++e_.statProxy;
    carry(h);
  }

  // Answers whether the datagram is to be held until its owner is known.
  bool onUDP(const Held& h) {
    // DNS has its own handler, PacketPath::DNS, so port 53 passes here.
    if (h.dstPort == 53 || systemUDP(h.dstIP, h.dstPort, h.clientPort)) {
      return sendUnchanged(h), false;
    }
    auto owner = udpOwnerOf(e_, h.clientPort);
    if (!owner) return true;
    routeUDP(h, *owner);
    return false;
  }

  bool flushUDP(const Held& h, Clock::time_point now) {
    // A cached owner settles the datagram at once. Otherwise it waits until kHoldFor has passed
    // since it was captured; then one last lookup is made, and if that finds nothing a default
    // owner is used.
    if (auto owner = e_.udp().CachedOwner(h.clientPort)) return routeUDP(h, *owner), false;
    if (now - h.born < PacketPath::kHoldFor) return true;
    routeUDP(h, udpOwnerOf(e_, h.clientPort, true).value_or(udpOwner{}));
    return false;
  }

  // Answers whether the record stays held.
  bool flushOne(Held& h, Clock::time_point now) {
    if (h.udp) return flushUDP(h, now);
    // A socket event may have filled the slot while the packet waited, so the flow is looked at
    // before the clock.
    auto f = e_.flows().Lookup(h.clientPort);
    if (f && clientMatches(*f, h.clientIP)) {
      // A Proxy or RelayDirect slot for another target belongs to a different connection; the
      // packet then goes on waiting.
      bool same = f->TargetIP == h.dstIP && f->TargetPort == h.dstPort;
      switch (f->Decision) {
        case Decision::Direct:
          return sendUnchanged(h), false;
        case Decision::Proxy:
          if (same) return publish(h, f->PID, f->Name), false;
          break;
        case Decision::RelayDirect:
          if (same) return relayDirect(h, f->Domain), false;
          break;
        case Decision::Drop:
          return reopenDropped(h), false;
        case Decision::None:
          break;
      }
    }
    if (e_.proxyPort(h.clientPort)) return sendUnchanged(h), false;
    // Time is up: the packet is decided with whatever owner can be found now.
    if (now - h.born >= PacketPath::kHoldFor) return finishHeld(h), false;
    return true;
  }

 private:
  Engine& e_;
  divert::Capture& net_;
  const Clock& clock_;
};

uint16_t get16(std::span<const uint8_t> p, size_t off) {
  return static_cast<uint16_t>(p[off] << 8 | p[off + 1]);
}

// Isolation cuts a known program that is not listed, unless it talks only within this machine
// or to the system's own services.
bool isolated(Engine& e, uint32_t pid, const Engine::Class& c, uint32_t remote, uint16_t rport,
              bool v6) {
  return e.currentMode() == "isolate" && c.known && !e.localOnly(pid) &&
         !e.systemTCP(remote, rport, v6);
}

}  // namespace

// Never returns an empty string: the given name, else the executable's name by pid, else "?".
std::string procText(Engine& e, std::string_view name, uint32_t pid) {
  std::string text(trimSpace(name));
  if (text.empty() && pid != 0) text = e.exeName(pid);
  return text.empty() ? "?" : text;
}

void PacketPath::Network(Engine& e, divert::Capture& net, std::span<uint8_t> packet,
                         divert::Address& addr) {
  Decide d(e, net, clock_);
  // The bytes are copied because a held record outlives the caller's buffer.
  Held h{.pkt = {packet.begin(), packet.end()}, .addr = addr, .born = clock_.now()};
  if (auto u = parseUDP(h.pkt)) {
    h.clientPort = u->srcPort;
    h.clientIP = u->src;
    h.dstIP = u->dst;
    h.dstPort = u->dstPort;
    h.udp = true;
    if (!d.onUDP(h)) return;
    auto& held = laneOf(net).held;
    if (held.size() < kMaxHeld) return held.push_back(std::move(h));
    // A full lane does not grow. The datagram is routed at once with a default owner, as when a
    // lookup has found nothing.
    return d.routeUDP(h, udpOwner{});
  }
  auto s = parseTCP(h.pkt);
  // Whatever does not add up passes unchanged.
  if (!s) return d.sendUnchanged(h);
  // Cuts link padding off, so only bytes within the IPv4 total length are held and sent on.
  h.pkt.resize(s->size);
  h.clientPort = s->srcPort;
  h.clientIP = s->src;
  h.dstIP = s->dst;
  h.dstPort = s->dstPort;
  if (!d.onTCP(h, *s)) return;
  auto& held = laneOf(net).held;
  if (held.size() < kMaxHeld) {
    held.push_back(std::move(h));
  } else {
    // With the lane full, the SYN is decided now and loses only the time in which its owner might
    // have appeared.
    d.finishHeld(h);
  }
}

PacketPath::lane& PacketPath::laneOf(const divert::Capture& net) const {
  std::lock_guard lock(lanesMu_);
  for (auto& [c, l] : lanes_) {
    if (c == &net) return *l;
  }
  // Each lane lives behind a unique_ptr, so the returned reference stays valid when more lanes are
  // added.
  return *lanes_.emplace_back(&net, std::make_unique<lane>()).second;
}

size_t PacketPath::HeldCount() const {
  std::lock_guard lock(lanesMu_);
  size_t n = 0;
  for (const auto& [c, l] : lanes_) n += l->held.size();
  return n;
}

void PacketPath::Flush(Engine& e, divert::Capture& net, Clock::time_point now) {
  auto& l = laneOf(net);
  // The first call starts the lane's clock, so its first flush comes one kFlushEvery later.
  if (!l.started) {
    l.started = true;
    l.lastFlush = now;
  }
  auto ticks = now.time_since_epoch().count();
  // One timestamp is shared by all lanes. The first caller sets it without logging; later, the
  // exchange succeeds for one caller per interval, so two loops arriving together do not both
  // print the totals.
  auto last = lastStats_.load();
  if (last == 0) {
    lastStats_.compare_exchange_strong(last, ticks);
  } else if (Clock::time_point::duration(ticks - last) >= kStatsEvery &&
             lastStats_.compare_exchange_strong(last, ticks)) {
    log::Debugf("[appproxy] 统计 放行 {} 包，转发 {} 包，中继回包 {}，活动连接 {}",
                e.statDirect.load(), e.statProxy.load(), e.statRelay.load(),
                e.flows().ProxyCount());
  }
  if (l.held.empty() || now - l.lastFlush < kFlushEvery) return;
  l.lastFlush = now;
  Decide d(e, net, clock_);
  // Records still waiting are moved to a new list in their old order, which then replaces the
  // lane's list.
  std::vector<Held> kept;
  for (auto& h : l.held) {
    if (d.flushOne(h, now)) kept.push_back(std::move(h));
  }
  l.held = std::move(kept);
}

// Lets everything held go without deciding its owner. Datagrams are passed as undecided, so the
// next one of the flow is looked at again.
void PacketPath::ReleaseHeld(Engine& e, divert::Capture& net) {
  auto& l = laneOf(net);
  Decide d(e, net, clock_);
  for (const auto& h : l.held) h.udp ? d.passUndecided(h) : d.sendUnchanged(h);
  l.held.clear();
}

void PacketPath::SocketEvent(Engine& e, const divert::Address& addr) {
  uint32_t pid = addr.ProcessID();
  uint16_t lport = addr.LocalPort();
  uint16_t rport = addr.RemotePort();
  uint8_t proto = addr.Protocol();
  auto& flows = e.flows();
  if (proto == kProtoUDP) {
    if (pid == 0 || lport == 0) return;
    if (addr.Event() == divert::Address::kEventClose) return e.udp().ClearPort(lport, pid);
    noteUDPSocket(e, pid, lport);
    return;
  }
  if (proto != kProtoTCP) return;
  if (addr.Event() == divert::Address::kEventClose) {
    if (pid != 0 && pid == e.proxyPID()) e.noteProxy(lport, false);
    if (pid == e.self()) e.noteSelf(lport, false);
    flows.Clear(lport, pid);
    // Blocks are kept by protocol and local port, so one left behind would also hit the next
    // connection that gets this port.
    e.unblock(proto, lport);
    return;
  }
  if (addr.Event() != divert::Address::kEventConnect) return;
  auto [local, remote] = repairLoopback({addr.LocalIP(), addr.RemoteIP()}, addr.Loopback());
  if (pid == 0 || lport == 0 || rport == 0) return;
  bool v6 = addr.IPv6();
  if (v6 && (addr.SkipIPv6Remote() || e.ownListen(rport))) return e.unblock(proto, lport);
  if (!v6) {
    if (remote == 0) {
      if (!e.sysProxyHas(kLoopback, rport)) return flows.ReleaseOwn(lport, local);
      remote = kLoopback;
    } else if (special(remote) && !e.sysProxyHas(remote, rport)) {
      return flows.ReleaseOwn(lport, local);
    }
    if (rport == e.Port()) return flows.ReleaseOwn(lport, local);
  }
  if (pid == e.self()) {
    // Noted before anything else is decided, because onTCP recognises the engine's own packets by
    // this port.
    e.noteSelf(lport, true);
    if (v6) return;
    if (auto name = e.fake().Domain(remote)) {
      flows.SetRelayDirect(lport, local, remote, rport, *name, pid, procText(e, "", pid));
    } else if (!fakedns::InFakeRange(remote)) {
      // For a fake address without a name nothing is stored; releaseSelf discards the SYN when it
      // comes.
      flows.ReleaseOwn(lport, local);
    }
    return;
  }
  if (!v6 && e.stayLocal(remote, rport)) return flows.ReleaseOwn(lport, local);
  if (pid == e.proxyPID()) return e.noteProxy(lport, true);
  // Takes back the mark an earlier proxy connection may have left on a reused port; with it, onTCP
  // would let this program's packets pass.
  e.noteProxy(lport, false);
  auto c = e.classify(pid);
  if (c.listed) {
    // The relay rewriting handles IPv4 only, so a listed program's IPv6 connection is blocked
    // instead of escaping the proxy.
    if (v6) {
      e.block(proto, lport);
      log::Debugf("[appproxy] 丢弃 {} pid={} 的 IPv6", c.name, pid);
      return;
    }
    std::string domain = domainOf(e, remote);
    if (pkiProbe(domain)) {
      flows.SetRelayDirect(lport, local, remote, rport, domain, pid, c.name);
      return;
    }
    if (flows.SetProxy(lport, local, remote, rport, pid, c.name, false, domain)) {
      if (e.sysProxyHas(remote, rport)) {
        log::Infof("[appproxy] 接管系统代理 {} pid={} -> {}:{}", c.name, pid, FormatIP(remote),
                   rport);
      }
      logForward(e, c.name, pid, local, lport, remote, rport, domain);
    }
    return;
  }
  if (isolated(e, pid, c, remote, rport, v6)) {
    // The result keeps a repeated IPv6 event from logging twice; dropFlow makes its own check for
    // IPv4.
    bool newly = e.block(proto, lport);
    if (!v6) {
      dropFlow(e, lport, local, pid, c.name, remote, rport, false, "");
    } else if (newly) {
      logOther(e, "丢弃", lport, local, pid, c.name, remote, rport, "ipv6", "");
    }
    return;
  }
  if (v6) return;
  if (auto name = e.fake().Domain(remote)) {
    noteRelay(e, lport, local, pid, c.name, remote, rport, *name);
  } else {
    // Also reached for a fake address without a name. onTCP and its Direct branch catch that case
    // and decide the packet again.
    flows.SetDirect(lport, local);
  }
}

void PacketPath::UDPReply(Engine& e, divert::Capture& net, const udpPeer& peer,
                          std::string_view payload) {
  // Source and destination are swapped relative to the session key: the answer comes from the
  // target's address and port and goes to the client's port. An empty result means the payload was
  // too long for one packet, and it is dropped.
  auto reply =
      udpReplyPacket(peer.key.dstIP, peer.key.dstPort, peer.clientIP, peer.key.srcPort, payload);
  if (reply.empty()) return;
  divert::Address a = peer.addr;
  a.SetInbound(a.IfIdx());
  if (auto ok = net.Inject(reply, a); !ok) {
    log::Errorf("[appproxy] 注入 UDP 回包失败: {}", ok.error().text());
    return;
  }
  ++e.statRelay;
}

namespace {

// Byte 2 of a DNS header holds QR and the opcode: only answers are sunk, and only standard
// queries are answered, so a DNS server on this machine talks to its peers undisturbed.
bool dnsResponse(std::string_view msg) {
  return msg.size() > 2 && (static_cast<uint8_t>(msg[2]) & 0x80) != 0;
}
bool dnsStandardQuery(std::string_view msg) {
  // The mask covers the QR bit and the four opcode bits. A byte of 0x01, with just recursion
  // desired set, passes; 0x81 is an answer and does not.
  return msg.size() > 2 && (static_cast<uint8_t>(msg[2]) & 0xf8) == 0;
}

}  // namespace

bool sendDNSReply(divert::Capture& c, std::span<const uint8_t> query, const divert::Address& addr,
                  std::string_view payload) {
  auto reply = dnsReply(query, payload);
  if (reply.empty()) return false;
  // Works on a copy, since the caller still needs the query's own address to drop the query.
  // Turned inbound, the reply reaches the asker as if it came from the server.
  divert::Address a = addr;
  a.SetOutbound(false);
  return c.Inject(reply, a).has_value();
}

void PacketPath::DNS(Engine& e, divert::Capture& dns, std::span<uint8_t> packet,
                     divert::Address& addr) {
  if (packet.empty()) return;
  auto pass = [&] { (void)dns.Accept(packet, addr); };
  // The replies built here are IPv4, so IPv6 queries are dropped rather than let past the fake
  // answers; inbound IPv6 passes.
  if (packet[0] >> 4 == 6) {
    if (addr.Outbound()) return dns.Drop(addr);
    return pass();
  }
  auto s = parseUDP(packet);
  if (!s) return pass();
  std::string_view payload(reinterpret_cast<const char*>(packet.data()) + s->payloadOffset,
                           s->size - s->payloadOffset);
  auto q = fakedns::ParseQuestion(payload);
  bool out = addr.Outbound();
  // The port on this machine's side, whichever way the packet travels: the source when it leaves,
  // the destination when it arrives.
  uint16_t localPort = out ? s->srcPort : s->dstPort;
  if (e.fake().Bypassed(localPort)) return pass();
  // A lambda so that the owner lookup runs only when the cheaper tests before it have not settled
  // the packet. An owner that is not found counts as a foreign asker.
  auto ownAsker = [&] {
    auto owner = udpOwnerOf(e, localPort);
    return owner && (owner->pid == e.self() || owner->pid == e.proxyPID());
  };
  if (!out) {
    // The engine's own lookups and the local upstream's get real answers even for faked names.
    if (q && dnsResponse(payload) && e.fake().SinkResponse(q->Name, q->Type) && !ownAsker()) {
      return dns.Drop(addr);
    }
    return pass();
  }
  if (!q || s->dstPort != 53 || !dnsStandardQuery(payload)) return pass();
  if (ownAsker()) return pass();
  std::string reply;
  // Tried before Claim, so the connectivity probe gets its fixed address and not a fake one.
  if (auto n = ncsiDNSAnswer(q->Name, q->Type)) {
    reply = fakedns::BuildResponse(payload, q->End, !n->empty, n->address);
  } else {
    auto claim = e.fake().Claim(q->Name, q->Type);
    // Without a claim the query goes on to the real server.
    if (!claim) return pass();
    if (claim->Fresh && !claim->Empty) {
      log::Debugf("[appproxy] FakeDNS {} -> {}", q->Name, FormatIP(claim->Address));
    }
    reply = fakedns::BuildResponse(payload, q->End, !claim->Empty, claim->Address);
  }
  // The whole packet: its IPv4 length may run past the UDP length, and the reply is built
  // from the headers alone.
  if (!sendDNSReply(dns, packet, addr, reply)) {
    log::Errorf("[appproxy] 回写 FakeDNS 应答失败");
  }
  // The query is dropped even if the reply could not be sent, so a real address does not reach the
  // asker in place of the fake one.
  dns.Drop(addr);
}

namespace {

// What a connect event decides for an IPv6 connection, taken from the owner of its SYN where no
// socket events come; retransmitted SYNs find the same answer and log nothing new.
void decideIPv6SYN(Engine& e, uint16_t sport, uint16_t dport) {
  uint32_t pid = e.tcp6Owner(sport);
  bool cut = false;
  Engine::Class c;
  if (pid != 0 && pid != e.self() && pid != e.proxyPID()) {
    c = e.classify(pid);
    cut = c.listed || isolated(e, pid, c, 0, dport, true);
  }
  // Unblocking also clears what an earlier connection on the same source port left behind. Unknown
  // owners, the engine and the proxy program end up here.
  if (!cut) return e.unblock(kProtoTCP, sport);
  if (!e.block(kProtoTCP, sport)) return;
  if (c.listed) {
    log::Debugf("[appproxy] 丢弃 {} pid={} 的 IPv6", c.name, pid);
  } else {
    logOther(e, "丢弃", sport, 0, pid, c.name, 0, dport, "ipv6", "");
  }
}

}  // namespace

bool dropIPv6(Engine& e, std::span<const uint8_t> p, bool* undecided) {
  // 48 bytes are the 40-byte IPv6 header and the first 8 of the transport header, which cover both
  // ports. The next-header byte is read directly, so a packet with extension headers is neither
  // TCP nor UDP here and is not dropped.
  if (p.size() < 48 || p[0] >> 4 != 6) return false;
  uint16_t sport = get16(p, 40);
  uint16_t dport = get16(p, 42);
  if (ipv6LoopbackDest(p) || e.ownListen(dport)) return false;
  if (p[6] == kProtoTCP) {
    // Byte 53 holds the TCP flags (40 + 13), hence the longer minimum of 60. SYN with ACK is an
    // answer and starts no decision.
    if (!e.socketEvents() && p.size() >= 60 && (p[53] & (kFlagSYN | kFlagACK)) == kFlagSYN) {
      decideIPv6SYN(e, sport, dport);
    }
    return e.isBlocked(kProtoTCP, sport);
  }
  if (p[6] != kProtoUDP) return false;
  // DHCPv6 (ports 546 and 547) and multicast destinations, which start with 0xff, are left alone.
  if (dport == 547 || sport == 546 || p[24] == 0xff) return false;
  auto owner = udpOwnerOf(e, sport, true, true);
  if (owner->pid == 0) {
    if (undecided != nullptr) *undecided = !owner->givenUp;
    return false;
  }
  if (e.cutOff(owner->pid, owner->target)) {
    noteUDPDrop(e, *owner, 0, sport, 0, dport, "ipv6");
    return true;
  }
  // IPv6 datagrams are not carried by a session. A listed program's QUIC is dropped in either
  // case, and its other UDP only while UDP is proxied, when passing it would go around the proxy.
  if (owner->target) return dport == 443 || e.udpEnabled();
  return false;
}

void PacketPath::IPv6(Engine& e, divert::Capture& drop, std::span<uint8_t> packet,
                      divert::Address& addr) {
  if (packet.empty()) return;
  bool undecided = false;
  if (dropIPv6(e, packet, &undecided)) return drop.Drop(addr);
  (void)(undecided ? drop.Pass(packet, addr) : drop.Accept(packet, addr));
}

}  // namespace zorv::appproxy
