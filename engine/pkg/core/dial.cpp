#include "engine/pkg/core/dial.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/text.h"
#include "engine/pkg/core/shadowsocks.h"
#include "engine/pkg/core/transport.h"
#include "engine/pkg/core/trojan.h"
#include "engine/pkg/core/vless.h"
#include "engine/pkg/core/vmess.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/directdial.h"
#include "engine/proxy/httpproxy.h"

namespace zorv::core {
namespace {

using proxy::Conn;
using ConnResult = Result<std::unique_ptr<Conn>>;

// The data path's clients speak to a proxy record; a core server is one.
config::ProxyConfig recordOf(const Outbound& o) {
  const ServerEndpoint& s = o.servers.front();
  config::ProxyConfig p;
  p.Addr = config::JoinAddr(s.address, std::to_string(s.port));
  p.Protocol = o.protocol == Protocol::Http ? "http" : "socks5";
  if (!s.users.empty()) {
    p.UserName = s.users.front().user;
    p.Password = s.users.front().pass;
  }
  return p;
}

bool isProxy(const Outbound& o) {
  return o.protocol != Protocol::Freedom && o.protocol != Protocol::Blackhole;
}

std::string serverAddr(const Outbound& o) {
  const ServerEndpoint& s = o.servers.front();
  return config::JoinAddr(s.address, std::to_string(s.port));
}

ShadowsocksKey shadowsocksKeyOf(const Account& a) { return {*a.cipher, a.pass}; }

VmessSecurity vmessSecurityOf(const Account& a) {
  if (!a.cipher) return VmessSecurity::None;
  return *a.cipher == AeadKind::Aes128Gcm ? VmessSecurity::Aes128Gcm
                                          : VmessSecurity::Chacha20Poly1305;
}

bool anyProxy(std::span<const Outbound* const> hops) {
  return std::ranges::any_of(hops, [](const Outbound* h) { return isProxy(*h); });
}

// A hop of an encrypted protocol over its transport, on a connection that reaches its server.
boost::asio::awaitable<ConnResult> encryptedHop(std::unique_ptr<Conn> conn, const Outbound& h,
                                                Network network, const std::string& next) {
  const ServerEndpoint& server = h.servers.front();
  auto t = co_await WrapTransport(std::move(conn), h.stream, server);
  if (!t) co_return fail(t.error());
  const Account& account = server.users.front();
  switch (h.protocol) {
    case Protocol::Trojan:
      co_return co_await TrojanConnect(std::move(*t), account, network, next);
    case Protocol::Vless:
      co_return co_await VlessConnect(std::move(*t), account, network, next);
    case Protocol::Shadowsocks:
      co_return co_await shadowsocksStream(std::move(*t), shadowsocksKeyOf(account), next);
    case Protocol::Vmess:
      co_return co_await vmessConnect(std::move(*t), account.user, vmessSecurityOf(account),
                                      network == Network::UDP ? kVmessUdp : kVmessTcp, next);
    default:
      (*t)->close();
      co_return fail(Error("protocol not implemented"));
  }
}

// What each hop has to reach: the server of the next proxy hop, or the destination when only
// freedom hops are left. Worked out from the last hop back, so that a long run of freedom hops
// costs one pass rather than one per hop.
std::vector<std::string> entriesOf(const std::vector<const Outbound*>& hops,
                                   const Destination& dest) {
  std::vector<std::string> entries(hops.size());
  for (size_t i = hops.size(); i-- > 0;) {
    if (i + 1 == hops.size()) {
      entries[i] = dest.String();
    } else if (isProxy(*hops[i + 1])) {
      entries[i] = serverAddr(*hops[i + 1]);
    } else {
      entries[i] = entries[i + 1];
    }
  }
  return entries;
}

Status refuseBlackhole(const std::vector<const Outbound*>& hops) {
  for (const auto* h : hops) {
    if (h->protocol == Protocol::Blackhole) {
      return fail(errorf("outbound {} refuses every connection", quote(h->tag)));
    }
  }
  return {};
}

// The SOCKS5 servers before hop `i`, through which a probe reaches it; nothing where a hop of
// another protocol stands between.
std::optional<std::vector<config::ProxyConfig>> socksBefore(
    const std::vector<const Outbound*>& hops, size_t i) {
  std::vector<config::ProxyConfig> before;
  for (size_t j = 0; j < i; ++j) {
    if (hops[j]->protocol == Protocol::Socks) {
      before.push_back(recordOf(*hops[j]));
    } else if (isProxy(*hops[j])) {
      return std::nullopt;
    }
  }
  return before;
}

// Greeting, login and request in one write where the server is known to take them so; the
// first connection to a server asks it once, in the background.
boost::asio::awaitable<Result<std::string>> socksHop(const std::vector<const Outbound*>& hops,
                                                     size_t i, const config::ProxyConfig& rec,
                                                     Conn& conn, const std::string& next) {
  // Known answers need none of the hops before.
  std::optional<bool> ahead = proxy::socks5Pipelining(rec.Addr);
  if (!ahead) {
    // Plain ifs: g++ 12 evaluates a co_await behind && even when the left side is false.
    auto before = socksBefore(hops, i);
    ahead = false;
    if (before) ahead = co_await proxy::socks5ReadsAhead(rec, std::move(*before));
  }
  if (*ahead) {
    co_return co_await proxy::socks5HandshakePipelined(conn, rec, proxy::kSocks5Connect, next);
  }
  co_return co_await proxy::socks5Handshake(conn, rec, proxy::kSocks5Connect, next);
}

// The records of the run of SOCKS5 hops from `i` that can all be asked in one write: each
// known to read ahead, and each but the last known to pass on what comes behind its CONNECT.
// The first connection through a server has that asked in the background.
boost::asio::awaitable<std::vector<config::ProxyConfig>> chainFrom(
    const std::vector<const Outbound*>& hops, size_t i) {
  std::vector<config::ProxyConfig> run{recordOf(*hops[i])};
  for (size_t k = i; k + 1 < hops.size() && hops[k + 1]->protocol == Protocol::Socks; ++k) {
    auto next = recordOf(*hops[k + 1]);
    if (proxy::socks5Pipelining(run.back().Addr) != true ||
        proxy::socks5Pipelining(next.Addr) != true)
      break;
    // Known answers need none of the hops before.
    std::optional<bool> carries = proxy::socks5Carrying(run.back().Addr);
    if (!carries) {
      auto before = socksBefore(hops, k);
      carries = false;
      if (before)
        carries = co_await proxy::socks5CarriesAhead(run.back(), next, std::move(*before));
    }
    if (!*carries) break;
    run.push_back(std::move(next));
  }
  co_return run;
}

boost::asio::awaitable<ConnResult> dialStream(const std::vector<const Outbound*>& hops,
                                              const Destination& dest) {
  std::unique_ptr<Conn> conn;
  const auto entries = entriesOf(hops, dest);
  for (size_t i = 0; i < hops.size(); ++i) {
    const Outbound& h = *hops[i];
    const std::string& next = entries[i];
    if (h.protocol == Protocol::Freedom) {
      // A freedom hop behind another is already where the previous one connected.
      if (conn) continue;
      auto c = co_await proxy::dialTCP(next);
      if (!c) co_return fail(wrapf(c.error(), "outbound {}", quote(h.tag)));
      conn = std::move(*c);
      continue;
    }
    const std::string server = serverAddr(h);
    if (!conn) {
      auto c = co_await proxy::dialTCP(server);
      if (!c) co_return fail(wrapf(c.error(), "outbound {}", quote(h.tag)));
      conn = std::move(*c);
    }
    if (h.protocol != Protocol::Socks && h.protocol != Protocol::Http) {
      auto c = co_await encryptedHop(std::move(conn), h, Network::TCP, next);
      if (!c) co_return fail(wrapf(c.error(), "outbound {}", quote(h.tag)));
      conn = std::move(*c);
      continue;
    }
    auto rec = recordOf(h);
    if (h.protocol == Protocol::Socks) {
      auto run = co_await chainFrom(hops, i);
      if (run.size() > 1) {
        std::vector<proxy::ChainHop> chain;
        for (size_t j = 0; j < run.size(); ++j) {
          chain.push_back({&run[j], entries[i + j]});
        }
        size_t failed = 0;
        auto bound = co_await proxy::socks5ChainPipelined(*conn, chain, failed);
        if (!bound) {
          conn->close();
          co_return fail(wrapf(bound.error(), "outbound {}", quote(hops[i + failed]->tag)));
        }
        i += run.size() - 1;
        continue;
      }
      auto bound = co_await socksHop(hops, i, rec, *conn, next);
      if (!bound) {
        conn->close();
        co_return fail(wrapf(bound.error(), "outbound {}", quote(h.tag)));
      }
    } else {
      auto t = co_await proxy::httpConnect(std::move(conn), rec, next);
      if (!t) co_return fail(wrapf(t.error(), "outbound {}", quote(h.tag)));
      conn = std::move(*t);
    }
  }
  co_return std::move(conn);
}

// The index of the last proxy hop of `hops`, if any.
std::optional<size_t> lastProxy(std::span<const Outbound* const> hops) {
  for (size_t k = hops.size(); k-- > 0;) {
    if (isProxy(*hops[k])) return k;
  }
  return std::nullopt;
}

// Refuses, before anything is dialled, a route whose datagrams would have to cross an http hop.
Status checkDatagramRoute(std::span<const Outbound* const> hops) {
  while (auto k = lastProxy(hops)) {
    const Outbound& h = *hops[*k];
    if (h.protocol == Protocol::Http) {
      return fail(errorf("outbound {}: http does not carry udp", quote(h.tag)));
    }
    // An encrypted hop carries its datagrams inside its stream; shadowsocks sends its own
    // across the hops before it, as a socks hop does.
    if (h.protocol != Protocol::Socks && h.protocol != Protocol::Shadowsocks) return {};
    hops = hops.first(*k);
  }
  return {};
}

// A stream to `server` through `before`, or straight to it where no proxy hop stands between.
boost::asio::awaitable<ConnResult> streamTo(std::span<const Outbound* const> before,
                                            const ServerEndpoint& server) {
  // Named: g++ 12 ends temporaries inside co_await too early.
  Destination dest{server.address, server.port};
  std::string addr = dest.String();
  if (!anyProxy(before)) co_return co_await proxy::dialTCP(addr);
  std::vector<const Outbound*> hops(before.begin(), before.end());
  co_return co_await dialStream(hops, dest);
}

// The last proxy hop carries the datagrams: a socks hop in an association of its own, whose
// control connection runs through the hops before it and whose datagrams travel through them
// in turn; shadowsocks in datagrams of its own to its server, through the hops before it; any
// other encrypted hop inside its stream.
boost::asio::awaitable<ConnResult> dialDatagram(std::span<const Outbound* const> hops,
                                                const std::string& target) {
  auto k = lastProxy(hops);
  if (!k) {
    auto c = co_await proxy::dialUDP(target);
    if (!c) co_return fail(wrapf(c.error(), "outbound {}", quote(hops.back()->tag)));
    co_return std::move(*c);
  }
  const Outbound& h = *hops[*k];
  auto before = hops.first(*k);
  if (h.protocol == Protocol::Shadowsocks) {
    const ServerEndpoint& sv = h.servers.front();
    const std::string server = config::JoinAddr(sv.address, std::to_string(sv.port));
    ConnResult pipe;
    if (anyProxy(before)) {
      pipe = co_await dialDatagram(before, server);
    } else {
      pipe = co_await proxy::dialUDP(server);
    }
    if (pipe)
      pipe = shadowsocksPacket(std::move(*pipe), shadowsocksKeyOf(sv.users.front()), target);
    if (!pipe) co_return fail(wrapf(pipe.error(), "outbound {}", quote(h.tag)));
    co_return std::move(*pipe);
  }
  auto ctrl = co_await streamTo(before, h.servers.front());
  if (!ctrl) co_return fail(wrapf(ctrl.error(), "outbound {}", quote(h.tag)));
  if (h.protocol != Protocol::Socks) {
    auto c = co_await encryptedHop(std::move(*ctrl), h, Network::UDP, target);
    if (!c) co_return fail(wrapf(c.error(), "outbound {}", quote(h.tag)));
    co_return std::move(*c);
  }
  auto rec = recordOf(h);
  auto relay =
      co_await proxy::socks5Handshake(**ctrl, rec, proxy::kSocks5UDPAssociate, "0.0.0.0:0");
  if (!relay) {
    (*ctrl)->close();
    co_return fail(wrapf(relay.error(), "outbound {}", quote(h.tag)));
  }
  auto relayAddr = proxy::splitSocksRelay(*relay, rec.Addr);
  if (!relayAddr) {
    (*ctrl)->close();
    co_return fail(wrapf(relayAddr.error(), "outbound {}", quote(h.tag)));
  }
  ConnResult pipe;
  if (anyProxy(before)) {
    pipe = co_await dialDatagram(before, *relayAddr);
  } else {
    pipe = co_await proxy::dialUDP(*relayAddr);
    if (!pipe)
      pipe = fail(wrapf(wrap(pipe.error(), "dial SOCKS5 udp relay"), "outbound {}", quote(h.tag)));
  }
  if (!pipe) {
    (*ctrl)->close();
    co_return fail(pipe.error());
  }
  auto header = proxy::socks5UDPHeader(target);
  if (!header) {
    (*pipe)->close();
    (*ctrl)->close();
    co_return fail(wrapf(header.error(), "outbound {}", quote(h.tag)));
  }
  co_return std::make_unique<proxy::socks5UDPConn>(std::move(*pipe), std::move(*ctrl),
                                                   std::move(*header));
}

}  // namespace

std::string Destination::String() const { return config::JoinAddr(host, std::to_string(port)); }

namespace {

// Each hop but the last asked for the next hop's server.
std::vector<proxy::ChainHop> hopsBefore(const std::vector<config::ProxyConfig>& servers) {
  std::vector<proxy::ChainHop> chain;
  for (size_t i = 0; i + 1 < servers.size(); ++i) {
    chain.push_back({&servers[i], servers[i + 1].Addr});
  }
  return chain;
}

}  // namespace

boost::asio::awaitable<std::optional<Result<PreparedStream>>> PrepareStream(const Instance& inst) {
  auto hops = inst.Route(Network::TCP);
  if (!hops || hops->empty() || !refuseBlackhole(*hops)) co_return std::nullopt;
  PreparedStream p;
  for (size_t i = 0; i < hops->size(); ++i) {
    const Outbound& h = *(*hops)[i];
    if (h.protocol != Protocol::Socks) co_return std::nullopt;
    p.servers.push_back(recordOf(h));
    p.tags.push_back(h.tag);
    const std::string& addr = p.servers.back().Addr;
    if (proxy::socks5Pipelining(addr) != true) co_return std::nullopt;
    if (i + 1 < hops->size() && proxy::socks5Carrying(addr) != true) co_return std::nullopt;
  }
  auto c = co_await proxy::dialTCP(p.servers.front().Addr);
  if (!c) co_return fail(wrapf(c.error(), "outbound {}", quote(p.tags.front())));
  auto chain = hopsBefore(p.servers);
  if (auto st = co_await proxy::socks5ChainAhead(**c, chain, p.servers.back()); !st) {
    (*c)->close();
    co_return fail(wrapf(st.error(), "outbound {}", quote(p.tags.front())));
  }
  p.conn = std::move(*c);
  co_return std::move(p);
}

boost::asio::awaitable<ConnResult> FinishStream(PreparedStream& p, const Destination& dest) {
  auto chain = hopsBefore(p.servers);
  size_t failed = 0;
  auto bound =
      co_await proxy::socks5ChainFinish(*p.conn, chain, p.servers.back(), dest.String(), failed);
  if (!bound) {
    p.conn->close();
    co_return fail(wrapf(bound.error(), "outbound {}", quote(p.tags[failed])));
  }
  co_return std::move(p.conn);
}

boost::asio::awaitable<ConnResult> Dial(const Instance& inst, Network network,
                                        const Destination& dest) {
  auto hops = inst.Route(network);
  if (!hops) co_return fail(hops.error());
  if (auto st = refuseBlackhole(*hops); !st) co_return fail(st.error());
  if (network == Network::UDP) {
    if (auto st = checkDatagramRoute(*hops); !st) co_return fail(st.error());
    std::string target = dest.String();
    co_return co_await dialDatagram(*hops, target);
  }
  co_return co_await dialStream(*hops, dest);
}

}  // namespace zorv::core
