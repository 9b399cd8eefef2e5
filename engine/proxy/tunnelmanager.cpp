/*
 * Turns a target address into an open connection, choosing the road from the region policy and the
 * kind of upstream record. The choice is made anew at each call, so a policy change takes hold
 * with the next connection. Under the overseas policy the engine dials by itself; otherwise an
 * instance of the installed proxy core carries the traffic. A TCP connect can finish a connection
 * readied earlier and falls back to a fresh dialer, while UDP and HTTP forwarding dial afresh. The
 * factory has to be installed before the first dial that needs the core.
 */
#include "engine/proxy/tunnelmanager.h"

#include <mutex>

#include "engine/log/logger.h"
#include "engine/proxy/directdial.h"
#include "engine/proxy/httpproxy.h"
#include "engine/proxy/socks/hostname.h"
#include "engine/proxy/vv/region.h"

namespace zorv::proxy {
namespace {

struct Factory {
  std::mutex mu;
  EngineFactory make;
};

// Built on first use, which the language makes thread-safe, so a factory can be installed even
// during static initialisation.
Factory& factory() {
  static Factory f;
  return f;
}

}  // namespace

void SetEngineFactory(EngineFactory f) {
  std::lock_guard lock(factory().mu);
  factory().make = std::move(f);
}

Result<std::unique_ptr<Dialer>> newEngine(const config::ProxyConfig* upstream) {
  // The factory is copied under the lock and called after its release: starting an instance then
  // blocks no other dial, and a factory that installs another one cannot deadlock.
  EngineFactory make;
  {
    std::lock_guard lock(factory().mu);
    make = factory().make;
  }
  // Without a proxy core there is no node to leave through.
  if (!make) return fail(Error("no vv base config available"));
  return make(upstream);
}

std::shared_ptr<TunnelManager> NewTunnelManager(ProxyConfigPtr targetProxy) {
  return std::make_shared<TunnelManager>(std::move(targetProxy));
}

// The test is for a colon anywhere: "example.com" becomes "example.com:80", "example.com:443"
// comes back unchanged.
std::string normalizeAddress(std::string_view target) {
  if (target.find(':') == std::string_view::npos) return std::string(target) + ":80";
  return std::string(target);
}

namespace {

// The dialer of one connection for the upstream record `proxy` under the policy in force.
Result<std::unique_ptr<Dialer>> dialerFor(const ProxyConfigPtr& proxy) {
  const auto& p = *proxy;
  // Checked before the policy is read, so an unsupported protocol is refused under either policy.
  if (!p.IsNoProxy() && !p.IsSupportedTargetProtocol())
    return fail(errorf("unsupported target proxy protocol: {} (only http and socks5 are supported)",
                       p.Protocol));
  if (vv::IsOverseas()) {
    log::Debugf("[tunnel] direct {}", p.String());
    return newDirectDialer(proxy);
  }
  if (p.IsNoProxy()) {
    auto e = newEngine(nullptr);
    if (!e) return fail(wrap(e.error(), "create vv engine failed"));
    log::Debugf("[tunnel] vv only");
    return std::move(*e);
  }
  // The core runs without an upstream here and only carries the connection to the HTTP proxy; the
  // dialer wrapped around it then asks that proxy for the target.
  if (p.IsHTTP()) {
    auto e = newEngine(nullptr);
    if (!e) return fail(wrap(e.error(), "create vv engine failed"));
    return std::unique_ptr<Dialer>(NewHTTPTargetDialer(std::move(*e), proxy));
  }
  // The checks above leave a SOCKS5 record, which the core chains to by itself.
  auto e = newEngine(&p);
  if (!e) return fail(wrap(e.error(), "create vv engine failed"));
  log::Debugf("[tunnel] vv chain {}", p.String());
  return std::move(*e);
}

}  // namespace

Result<std::unique_ptr<Dialer>> TunnelManager::CreateDialer() const {
  return dialerFor(targetProxy_);
}

asio::awaitable<Result<Tunnel>> TunnelManager::Connect(std::string_view target) const {
  return Connect(target, nullptr);
}

std::unique_ptr<PreparedDial> TunnelManager::Prepare(asio::any_io_executor ex,
                                                     std::weak_ptr<const void> owner) const {
  if (vv::IsOverseas()) return PreparedDial::Take(std::move(ex), targetProxy_, std::move(owner));
  const auto& p = *targetProxy_;
  // An HTTP upstream is asked by a dialer of its own behind the core's.
  if (!p.IsNoProxy() && (!p.IsSupportedTargetProtocol() || p.IsHTTP())) return nullptr;
  // The lambda holds its own reference to the record, so it can make a dialer even after this
  // manager is gone, and it reads the policy again when it runs.
  return PreparedDial::Take(std::move(ex), targetProxy_, std::move(owner),
                            [proxy = targetProxy_] { return dialerFor(proxy); });
}

asio::awaitable<Result<Tunnel>> TunnelManager::Connect(
    std::string_view target, std::unique_ptr<PreparedDial> prepared) const {
  if (auto st = socks::CheckTarget(normalizeAddress(target)); !st) co_return fail(st.error());
  // A connection readied through the core fits only while the policy is not overseas, and the
  // reverse. After a switch to overseas, true == false fails here and a fresh dial follows.
  if (prepared && prepared->throughCore() == !vv::IsOverseas()) {
    std::string addr = normalizeAddress(target);
    std::string description = prepared->description();
    auto c = co_await prepared->Finish(addr);
    // Two layers of answer: an empty `c` falls through to the fresh dial below, while a `c`
    // holding an error is final and is not retried.
    if (c && !*c) co_return fail(wrapf((*c).error(), "dial {} failed", addr));
    if (c) {
      log::Debugf("[tunnel] {} via {}", addr, description);
      co_return Tunnel{std::move(**c), std::move(description)};
    }
  }
  // Lets go of the unused connection before a second one is opened for the same target.
  prepared.reset();
  auto d = CreateDialer();
  if (!d) co_return fail(wrap(d.error(), "create dialer error"));
  std::string description = (*d)->String();
  std::string addr = normalizeAddress(target);
  log::Debugf("[tunnel] {} via {}", addr, description);
  auto c = co_await (*d)->Dial("tcp", addr);
  if (!c) co_return fail(wrapf(c.error(), "dial {} failed", addr));
  co_return Tunnel{std::move(*c), std::move(description)};
}

asio::awaitable<Result<Tunnel>> TunnelManager::ConnectUDP(std::string_view target) const {
  // An HTTP upstream is refused first, so no core instance is started for it.
  if (targetProxy_->IsHTTP()) co_return fail(Error("http proxy does not support udp"));
  if (auto st = socks::CheckTarget(normalizeAddress(target)); !st) co_return fail(st.error());
  auto d = CreateDialer();
  if (!d) co_return fail(wrap(d.error(), "create dialer error"));
  std::string description = (*d)->String();
  std::string addr = normalizeAddress(target);
  log::Debugf("[tunnel] udp {} via {}", addr, description);
  auto c = co_await (*d)->Dial("udp", addr);
  if (!c) co_return fail(wrapf(c.error(), "dial udp {} failed", addr));
  co_return Tunnel{std::move(*c), std::move(description)};
}

asio::awaitable<Result<Tunnel>> TunnelManager::ConnectHTTPForward() const {
  const auto& p = *targetProxy_;
  if (!p.IsHTTP()) co_return fail(errorf("target proxy is not HTTP: {}", p.Protocol));
  // The upstream's own address is dialled here; the final target appears only in the requests sent
  // later.
  if (vv::IsOverseas()) {
    auto c = co_await dialTCP(p.Addr);
    if (!c) co_return fail(upstreamUnreachable(c.error(), p));
    co_return Tunnel{std::move(*c), "direct " + p.String()};
  }
  auto e = newEngine(nullptr);
  if (!e) co_return fail(wrap(e.error(), "create vv engine failed"));
  auto d = NewHTTPTargetDialer(std::move(*e), targetProxy_);
  std::string description = d->String();
  log::Debugf("[tunnel] http forward via {}", description);
  auto c = co_await d->DialProxy();
  if (!c) co_return fail(wrap(c.error(), "dial HTTP proxy failed"));
  co_return Tunnel{std::move(*c), std::move(description)};
}

}  // namespace zorv::proxy
