/*
 * Runs the capture engine of a per-program proxy, from opening the diversion handles to putting
 * the system back. Start prepares the driver, builds the UDP sessions and the relay, opens the
 * captures and then starts a thread for each loop. The loops hand packets and socket events to
 * `pieces_` together with the engine, whose settings, process classification and port sets sit
 * behind separate mutexes. Update swaps the settings in place, drops cached verdicts and resets
 * connections made under the old ones. Stop raises the stop flag, shuts the captures down to wake
 * the loops, joins them, and then releases the traffic before winding down relayed connections.
 */
#include "engine/appproxy/engine.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/appproxy/mode.h"
#include "engine/appproxy/packetpath.h"
#include "engine/appproxy/proc/local.h"
#include "engine/appproxy/proc/proc.h"
#include "engine/appproxy/proc/sockets.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"
#include "engine/proxy/vv/configmgr.h"

namespace zorv::appproxy {
namespace {

namespace asio = boost::asio;

// Windows' connectivity indicator, then the check hosts NetworkManager uses on Debian, Ubuntu,
// Fedora and GNOME's own configuration: a desktop that finds no internet shows a captive-portal
// prompt or turns off its online features.
constexpr std::string_view kNCSIDomains[] = {
    "msftconnecttest.com",           "msftncsi.com",      "network-test.debian.org",
    "connectivity-check.ubuntu.com", "fedoraproject.org", "nmcheck.gnome.org"};
constexpr std::string_view kPKIDomains[] = {"pki.goog", "lencr.org", "letsencrypt.org",
                                            "msocsp.com"};

// The largest total length an IPv4 header can state, so a full-size packet fits the loops'
// buffers.
constexpr size_t kMaxPacket = 65535;

// Blank text means app mode; other text is left to ParseMode, whose error `check` passes on.
Result<std::string> normalizeMode(std::string_view text) {
  if (trimSpace(text).empty()) return std::string("app");
  return ParseMode(text);
}

// Drops one trailing root dot and lowers the case, so "Pki.Goog." becomes "pki.goog" and can equal
// a table entry.
std::string probeName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return toLower(name);
}

bool equalOrUnder(std::string_view name, std::string_view domain) {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

std::string ruleList(const std::vector<proc::App>& rules) {
  if (rules.empty()) return "-";
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += ", ";
    out += r.Match;
  }
  return out;
}

}  // namespace

// The manager is initialised before the predicate that fetches it is installed. The policy is
// looked up on each call, so a changed policy needs no second install. Start does not call this.
void InstallSignPredicate() {
  vv::InitConfigMgr();
  proc::SetRequireSign([](std::string_view name) { return vv::GetConfigMgr().RequireSign(name); });
}

// One map for the process: an engine started after another has stopped gets the same object,
// unless its dependencies supply their own.
std::shared_ptr<fakedns::Map> processFakeMap() {
  static auto map = std::make_shared<fakedns::Map>();
  return map;
}

Result<uint32_t> resolveIPv4(const std::string& host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  auto v4 = [](const asio::ip::address& a) -> std::optional<uint32_t> {
    if (a.is_v4()) return a.to_v4().to_uint();
    if (a.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_uint();
    }
    return std::nullopt;
  };
  if (!ec) {
    if (auto ip = v4(literal)) return *ip;
    return fail(Error("不是 IPv4"));
  }
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  // A synchronous lookup: it blocks the caller, and `io` need not be run.
  auto results = resolver.resolve(host, "", ec);
  if (ec) return fail(wrap(Error(ec), "resolve " + host));
  for (const auto& r : results) {
    if (auto ip = v4(r.endpoint().address())) return *ip;
  }
  return fail(Error("不是 IPv4"));
}

bool ncsiProbe(std::string_view raw) {
  std::string name = probeName(raw);
  return std::ranges::any_of(kNCSIDomains, [&](auto d) { return equalOrUnder(name, d); });
}

// "ocsp" and "crl" count anywhere in the name, but "pki" must be a whole label with another after
// it: "pki.example.com" and "a.pki.example.com" match, "mypki.com" does not.
bool pkiProbe(std::string_view raw) {
  std::string name = probeName(raw);
  if (name.empty()) return false;
  if (containsText(name, "ocsp") || containsText(name, "crl") || containsText(name, ".pki.") ||
      name.starts_with("pki.")) {
    return true;
  }
  return std::ranges::any_of(kPKIDomains, [&](auto d) { return equalOrUnder(name, d); });
}

// The later initialisers read `deps_`, not the moved-from parameter, so `deps_` must be declared
// before `pieces_` and `self_` in the class.
Engine::Engine(EngineDeps deps)
    : deps_(std::move(deps)),
      pieces_(deps_.pieces ? deps_.pieces : std::make_shared<PacketPath>(deps_.clock)),
      self_(deps_.self != 0 ? deps_.self : deps_.platform.ProcessID()) {}

// The loops and callbacks capture `this`, so they must end before the members go.
Engine::~Engine() { Stop(); }

// Changes no engine state, so an Update with bad options leaves the running settings alone. The
// proxy address stays 0 here; resolveProxy, which may block, fills it in afterwards.
Result<Engine::config> Engine::check(const Options& opts) const {
  auto mode = normalizeMode(opts.Mode);
  if (!mode) return fail(mode.error());
  config c{*mode, proc::ParseApps(opts.Apps), 0};
  if (c.mode == "app" && c.rules.empty()) return fail(Error("no apps configured"));
  if (!opts.Dial) return fail(Error("app proxy dialer is nil"));
  if (opts.ForwardUDP && !opts.DialUDP) return fail(Error("app proxy udp dialer is nil"));
  return c;
}

// Returns 0 for an unknown address. A failed lookup is a warning, not an error, so the engine
// still runs; scanProxy does nothing while the address is 0.
uint32_t Engine::resolveProxy(const std::string& host) const {
  if (host.empty()) return 0;
  auto ip = deps_.resolve(host);
  if (ip) return *ip;
  log::Warnf("[appproxy] 暂时解析不了目标代理 {}，应用若直接连该代理将按普通连接转发", host);
  return 0;
}

// An engine starts once. `tasks_` survives a failed relay or open, so a second Start is then
// refused, whereas a failure before it is created can be retried. Start, Update and Stop share no
// lock, so callers must not overlap them.
Status Engine::Start(const Options& opts) {
  if (running_ || used_ || tasks_) return fail(Error("app proxy engine already started"));
  auto cfg = check(opts);
  if (!cfg) return fail(cfg.error());
  if (auto ok = deps_.platform.CheckPrivilege(); !ok) return ok;
  // An answer still in the system's cache would let a program connect without a new query for the
  // DNS capture to see.
  deps_.platform.FlushDNSCache();
  if (auto ok = deps_.platform.PrepareDriver(); !ok) return ok;
  cfg->proxyIP = resolveProxy(opts.ProxyHost);

  fake_ = deps_.fake ? deps_.fake : processFakeMap();
  flows_ = flow::Table::Take();
  apply(*cfg, opts);
  loopIf_ = deps_.platform.LoopbackIf();

  auto resolvers = deps_.resolvers();
  fake_->SetResolvers(resolvers);
  if (resolvers.empty()) {
    log::Warnf("[appproxy] 未读到 IPv4 DNS 服务器，非目标程序无法直连");
  } else {
    log::Debugf("[appproxy] 直连使用 DNS {}", fakedns::FormatResolvers(resolvers));
  }
  // Done here because the relay and the resets below ask SysProxyHas, and envLoop makes its first
  // refresh a full period later.
  pieces_->RefreshSysProxy(*this, deps_.clock.now(), false);

  tasks_ = std::make_shared<TaskGroup>();
  // The dialer and label are fetched through callbacks when needed, so Update need not rebuild the
  // sessions. `reply` tests `net_` because the sessions exist before that handle is open.
  udp_ = std::make_unique<UDPSessions>(UDPSessions::Env{
      .tasks = *tasks_,
      .clock = deps_.clock,
      .fake = *fake_,
      .dialer = [this] { return udpDialer(); },
      .route = sessionRoute,
      .label = [this] { return proxyLabel(); },
      .procText = [this](std::string_view name,
                         uint32_t pid) { return procText(*this, name, pid); },
      .reply =
          [this](const udpPeer& peer, std::string_view payload) {
            if (net_) pieces_->UDPReply(*this, *net_, peer, payload);
          },
  });
  // Undoes a failed start. `rel_` is still null when creating the relay is what failed.
  // Connections close before the join so that the tasks serving them can end.
  auto closeRelay = [&] {
    if (rel_) {
      rel_->CloseListener();
      rel_->CloseConnections();
    }
    tasks_->BeginStop();
    tasks_->Join();
  };
  // The relay receives the dialer and upstream of this start; later ones reach it through
  // `rel_->Update`.
  auto rel = deps_.relay(
      RelayContext{*flows_, *fake_, *tasks_, opts.Dial, cfg->proxyIP, opts.ProxyPort,
                   [this](uint32_t ip, uint16_t port) { return pieces_->SysProxyHas(ip, port); },
                   deps_.sockets, deps_.processes, systemRoutePolicy(), deps_.directClient});
  if (!rel) {
    closeRelay();
    return fail(rel.error());
  }
  rel_ = std::move(*rel);

  auto& diverter = deps_.platform.Diverter();
  socketEvents_ = diverter.SocketEvents();
  kernelRedirect_ = diverter.KernelRedirect();
  // The relay must exist by now, because its port is given to the diverter before the first handle
  // opens.
  diverter.SetRelayPort(static_cast<uint16_t>(rel_->Port()));
  auto net = diverter.Open(divert::Role::Network);
  if (!net) {
    closeRelay();
    return fail(deps_.platform.OpenError(net.error()));
  }
  net_ = std::move(*net);
  // Set as soon as one capture has opened; Stop later uses it to decide whether to stop the
  // driver.
  used_ = true;
  // Without separate UDP handling both pointers stay null, and no loops are started for them
  // below.
  if (diverter.SeparateUDP()) {
    for (auto [role, c] :
         {std::pair{divert::Role::UDP, &udpNet_}, {divert::Role::UDPCarried, &udpCarried_}}) {
      auto udp = diverter.Open(role);
      if (!udp) {
        closeHandles();
        closeRelay();
        return fail(deps_.platform.OpenError(udp.error()));
      }
      *c = std::move(*udp);
    }
  }
  auto dns = diverter.Open(divert::Role::DNS);
  if (!dns) {
    // closeHandles skips handles that are null, so the same undo fits whichever open fails.
    closeHandles();
    closeRelay();
    return fail(wrap(dns.error(), "拦截 DNS 失败"));
  }
  udpCap_ = std::move(*dns);
  auto skt = diverter.Open(divert::Role::SocketEvents);
  if (!skt) {
    closeHandles();
    closeRelay();
    return fail(wrap(skt.error(), "安装驱动套接字过滤器失败"));
  }
  skt_ = std::move(*skt);
  auto drop = diverter.Open(divert::Role::IPv6Drop);
  if (!drop) {
    closeHandles();
    closeRelay();
    return fail(wrap(drop.error(), "拦截 IPv6 失败"));
  }
  drop_ = std::move(*drop);

  // Fills the program list before the loops start, so classify can find listed processes by pid
  // instead of inspecting them.
  collect();
  // Set after the last open has succeeded, since Stop and Update act only on a running engine.
  running_ = true;
  // Must be running before the forgetDecisions call below, which waits for a pass made by this
  // thread.
  forgetter_ = std::jthread([this] { forgetLoop(); });
  loops_.emplace_back([this] { networkLoop(*net_); });
  if (udpNet_) loops_.emplace_back([this] { networkLoop(*udpNet_); });
  if (udpCarried_) loops_.emplace_back([this] { networkLoop(*udpCarried_); });
  loops_.emplace_back([this] { socketLoop(); });
  // A DNS verdict never carries the decided bit.
  loops_.emplace_back([this] { receiveLoop(*udpCap_, kMaxPacket, &Pieces::DNS, false); });
  loops_.emplace_back([this] { receiveLoop(*drop_, kMaxPacket, &Pieces::IPv6, true); });
  loops_.emplace_back([this] { refreshLoop(); });
  loops_.emplace_back([this] { envLoop(); });

  // The local upstream must be known before any reset, or its own connections would be cut.
  scanProxy();
  // Connections made before the capture opened bypass the relay; a reset makes the programs
  // connect again.
  resetAppConnections();
  // Passing "app" as the previous mode means there is no isolation to lift, so an engine started
  // in app mode resets nothing here.
  resetForMode("app");
  // Connections decided before this start (by an engine stopped since) keep no old verdict.
  forgetDecisions();
  logState("已启动");
  return {};
}

// Everything that can be refused is checked before the first change. The old listing, mode and UDP
// comparison must be taken before `apply` overwrites the settings they describe.
Status Engine::Update(const Options& opts) {
  if (!running_) return fail(Error("app proxy engine is not running"));
  auto cfg = check(opts);
  if (!cfg) return fail(cfg.error());
  cfg->proxyIP = resolveProxy(opts.ProxyHost);
  auto listedBefore = procs_.PIDs();
  // A program started since the last refresh is listed too; its connections are reset as well.
  collect();
  auto oldPIDs = procs_.PIDs();
  std::string oldMode = currentMode();
  bool redecideUDP = udpVerdictsChange(*cfg, opts);
  apply(*cfg, opts);
  rel_->Update(opts.Dial, cfg->proxyIP, opts.ProxyPort);
  {
    // These entries were decided under the old rules: a process skipped before may match now.
    std::lock_guard lock(skipMu_);
    skipped_.clear();
    local_.clear();
  }
  {
    std::lock_guard lock(blockMu_);
    blocked_.clear();
  }
  flows_->ClearDrop();
  collect();
  // The same options can list other programs (the whitelist's signature policy is read live).
  auto listedNow = procs_.PIDs();
  // Vectors compare in order, so both lists are sorted to make the comparison one of membership.
  std::ranges::sort(listedBefore);
  std::ranges::sort(listedNow);
  redecideUDP = redecideUDP || listedBefore != listedNow;
  // Sessions close after the owners are listed anew, so none opens on an owner's old listing;
  // an owner classified under the old settings meanwhile is not kept (Listing).
  bool relisted = udp_->Reclassify([this](uint32_t pid) { return classifyUDPOwner(*this, pid); });
  redecideUDP = redecideUDP || relisted;
  udp_->CloseAll();
  // Forgetting sends every ongoing UDP flow through the queue again: only for a change that
  // can alter a flow's verdict.
  if (redecideUDP) forgetDecisions();
  resetAppConnections();
  resetForMode(oldMode);
  // resetAppConnections covers the current list, so programs just taken off it are reached through
  // the pids saved earlier.
  int n = proc::ResetTCP(
      oldPIDs, static_cast<uint16_t>(Port()),
      [this](uint32_t ip, uint16_t port) { return pieces_->SysProxyHas(ip, port); }, deps_.sockets);
  if (n > 0) log::Infof("[appproxy] 复位已移出名单的程序连接 {} 条", n);
  logState("已更新");
  return {};
}

void Engine::Stop() {
  if (!running_) return;
  running_ = false;
  {
    // Set under the mutex so that a waiter between testing the flag and going to sleep cannot miss
    // the notification. It comes before the shutdowns because a loop whose receive fails leaves
    // only once waitStop is true.
    std::lock_guard lock(stopMu_);
    stopEv_ = true;
  }
  stopCv_.notify_all();
  // From here on nothing new opens: no relayed connection, no UDP session, no datagram.
  tasks_->BeginStop();
  udp_->Refuse();
  for (auto* c : {&net_, &udpNet_, &udpCarried_, &udpCap_, &skt_, &drop_}) {
    if (*c) (*c)->Shutdown();
  }
  loops_.clear();  // joins every loop
  // The machine's traffic must not wait on relayed connections winding down (an upstream dial
  // can take long) nor on a forgetting under way: the rules go and every queued packet is
  // answered first.
  for (auto* c : {&net_, &udpNet_, &udpCarried_}) {
    if (*c) pieces_->ReleaseHeld(*this, **c);
  }
  for (auto* c : {&net_, &udpNet_, &udpCarried_, &udpCap_, &skt_, &drop_}) {
    if (*c) (*c)->Release();
  }
  {
    // Ends forgetLoop and also frees a caller waiting in forgetDecisions.
    std::lock_guard lock(forgetMu_);
    forgetStop_ = true;
  }
  forgetCv_.notify_all();
  // Assigning an empty jthread joins the old one, which may first have to finish a pass under way.
  forgetter_ = {};
  udp_->CloseAll();
  rel_->CloseListener();
  // Relayed connections already copying go on to their end, after this engine: the system
  // keeps sending them to the relay's sockets once the rules are gone. Those still being set up
  // read the engine's tables, and end here.
  rel_->EndSetups();
  if (rel_->Copying() > 0) {
    // Both shared pointers are handed over, so the relay and its tasks can outlive this engine.
    // With nothing copying, the tasks are joined here instead.
    KeepUntilCopied(rel_, tasks_);
  } else {
    tasks_->Join();
  }
  // `net_` has to last until the UDP sessions are closed, because their replies go out through it.
  closeHandles();
  if (used_) deps_.platform.StopDriver();
  // Fake addresses left in the system's cache would lead nowhere once the capture is gone.
  if (deps_.platform.FlushDNSCache()) log::Infof("[appproxy] 已清除系统 DNS 缓存");
}

int Engine::Port() const { return rel_ ? rel_->Port() : 0; }

void Engine::apply(const config& cfg, const Options& opts) {
  // Written under one exclusive lock, so proxyTarget cannot pair a new address with an old port.
  std::unique_lock lock(cfgMu_);
  apps_ = cfg.rules;
  proxyMode_ = cfg.mode;
  proxyIP_ = cfg.proxyIP;
  upstreamPort_ = opts.ProxyPort;
  label_ = opts.Label;
  forwardUDP_ = opts.ForwardUDP;
  dialUDP_ = opts.DialUDP;
}

// The upstream, label and dialer are left out: they change where a flow is sent, not whether it is
// captured. Must run before `apply`, or it would compare the new settings with themselves.
bool Engine::udpVerdictsChange(const config& cfg, const Options& opts) const {
  std::shared_lock lock(cfgMu_);
  return cfg.mode != proxyMode_ || cfg.rules != apps_ || opts.ForwardUDP != forwardUDP_;
}

void Engine::forgetDecisions() {
  // Raised before the request, so a loop that is handling a packet right now sees the change in
  // forgetLateVerdicts.
  ++settingsGen_;
  std::unique_lock lock(forgetMu_);
  // A ticket number. If a pass serving 5 is under way and this call takes 6, the end of that pass
  // does not satisfy the wait below; the next pass does.
  uint64_t pass = ++forgetAsked_;
  forgetAwaited_ = pass;
  forgetCv_.notify_all();
  // Bounded: a pass gives up on a kernel that does not answer in time.
  forgetCv_.wait(lock, [&] { return forgetDone_ >= pass || forgetStop_; });
  Status done = forgetStatus_;
  lock.unlock();
  if (!done) {
    log::Errorf("[appproxy] 无法清除 UDP 流的已有判定，进行中的 UDP 流保持原判定直到结束: {}",
                done.error().text());
  }
}

// A verdict given while the settings changed (from `gen`) may have landed after they were
// forgotten, and is forgotten once more.
void Engine::forgetLateVerdicts(uint64_t gen) {
  // `gen` was read before the packet was handled, so an equal value means no settings change came
  // in between.
  if (settingsGen_.load() == gen) return;
  {
    std::lock_guard lock(forgetMu_);
    // Asks without waiting, because the callers are packet loops that must not stall.
    // `forgetAwaited_` stays as it is, which marks the pass as one that reports its own failure.
    ++forgetAsked_;
  }
  forgetCv_.notify_all();
}

// Every request asked before a pass begins is served by that pass.
void Engine::forgetLoop() {
  std::unique_lock lock(forgetMu_);
  for (;;) {
    forgetCv_.wait(lock, [&] { return forgetStop_ || forgetAsked_ > forgetDone_; });
    if (forgetStop_) return;
    // Read under the lock, before the pass begins. Requests made during the pass get higher
    // numbers, so forgetAsked_ > forgetDone_ holds again and another pass follows.
    uint64_t serves = forgetAsked_;
    bool awaited = forgetAwaited_ > forgetDone_;
    // Unlocked during the kernel call so that packet loops can file requests meanwhile.
    lock.unlock();
    auto done = deps_.platform.Diverter().ForgetDecisions();
    // A pass that no change of settings waits for reports its own failure.
    if (!done && !awaited) {
      log::Warnf("[appproxy] 再次清除 UDP 流的判定失败: {}", done.error().text());
    }
    lock.lock();
    forgetDone_ = serves;
    forgetStatus_ = done;
    forgetCv_.notify_all();
  }
}

void Engine::closeHandles() {
  for (auto* c : {&skt_, &udpCap_, &udpNet_, &udpCarried_, &net_, &drop_}) {
    if (*c) {
      (*c)->Close();
      // Back to null, so a repeated call and the `if (net_)` test in the UDP reply see the handle
      // as gone.
      c->reset();
    }
  }
}

void Engine::collect() {
  procs_.Replace(proc::Collect(appRules(), self_, deps_.processes, deps_.trust));
}

void Engine::logState(std::string_view verb) {
  log::Infof("[appproxy] {} 模式={} 中继={} 上游={} 名单={}", verb, ModeLabel(currentMode()),
             Port(), proxyLabel(), ruleList(appRules()));
}

// Returns a copy, so process inspection runs without holding the settings lock.
std::vector<proc::App> Engine::appRules() const {
  std::shared_lock lock(cfgMu_);
  return apps_;
}

std::pair<uint32_t, uint16_t> Engine::proxyTarget() const {
  std::shared_lock lock(cfgMu_);
  return {proxyIP_, upstreamPort_};
}

std::string Engine::proxyLabel() const {
  std::shared_lock lock(cfgMu_);
  return label_;
}

std::string Engine::currentMode() const {
  std::shared_lock lock(cfgMu_);
  // The mode is empty until the first `apply`.
  return proxyMode_.empty() ? "app" : proxyMode_;
}

bool Engine::udpEnabled() const {
  std::shared_lock lock(cfgMu_);
  return forwardUDP_;
}

DialFunc Engine::udpDialer() const {
  std::shared_lock lock(cfgMu_);
  return dialUDP_;
}

bool Engine::block(uint8_t protocol, uint16_t port) {
  if (port == 0) return false;
  std::lock_guard lock(blockMu_);
  // Protocol and port share one key: TCP port 443 is 6 * 65536 + 443 = 393659. The result is true
  // when the entry is new, so a caller can tell the first block from a repeat. unblock and
  // isBlocked must build the same key.
  return blocked_.insert(uint32_t{protocol} * 65536 + port).second;
}

void Engine::unblock(uint8_t protocol, uint16_t port) {
  std::lock_guard lock(blockMu_);
  blocked_.erase(uint32_t{protocol} * 65536 + port);
}

bool Engine::isBlocked(uint8_t protocol, uint16_t port) const {
  std::lock_guard lock(blockMu_);
  return blocked_.contains(uint32_t{protocol} * 65536 + port);
}

// Adjusts single ports between scans; scanProxy replaces the whole set.
void Engine::noteProxy(uint16_t port, bool present) {
  if (port == 0) return;
  std::lock_guard lock(portsMu_);
  present ? (void)ports_.insert(port) : (void)ports_.erase(port);
}

bool Engine::proxyPort(uint16_t port) const {
  std::lock_guard lock(portsMu_);
  return ports_.contains(port);
}

void Engine::noteSelf(uint16_t port, bool present) {
  if (port == 0) return;
  std::lock_guard lock(portsMu_);
  present ? (void)selfOut_.insert(port) : (void)selfOut_.erase(port);
}

bool Engine::selfPort(uint16_t port) const {
  std::lock_guard lock(portsMu_);
  return selfOut_.contains(port);
}

// Looks at the port number alone, whatever the address. The relay's port is tested directly, so it
// counts even while the cached list is older than the relay.
bool Engine::ownListen(uint16_t port) {
  if (port == 0) return false;
  if (port == Port()) return true;
  auto now = deps_.clock.now();
  {
    std::lock_guard lock(portsMu_);
    if (listen_ && now - listenAt_ < kListenCache) return listen_->contains(port);
  }
  // Queried outside the lock so that other port checks do not wait. Two threads may both refresh;
  // the later result stays.
  auto ports = proc::ListenPorts(self_, deps_.sockets);
  bool has = ports.contains(port);
  std::lock_guard lock(portsMu_);
  listen_ = std::move(ports);
  listenAt_ = now;
  return has;
}

// The answer is kept per pid until refreshLoop or Update clears the cache, because the system can
// give the pid to another program.
bool Engine::localOnly(uint32_t pid) {
  if (pid == 0 || pid == self_) return false;
  {
    std::lock_guard lock(skipMu_);
    if (auto it = local_.find(pid); it != local_.end()) return it->second;
  }
  bool local = proc::LocalOnly(proc::ExeName(pid, deps_.processes));
  std::lock_guard lock(skipMu_);
  local_[pid] = local;
  return local;
}

bool Engine::stayLocal(uint32_t ip, uint16_t port) {
  if (fakedns::InFakeRange(ip)) return false;
  if (pieces_->SysProxyHas(ip, port)) return false;
  if (ip == 0 || ip == 0xffffffff || ip >> 24 == 127 || ip >= 0xe0000000) return true;
  return ownListen(port);
}

// Port 53 counts for both address families. Beyond that an IPv4 address is traced back to its name
// through the fake map, so an address without an entry is not a system one.
bool Engine::systemTCP(uint32_t ip, uint16_t port, bool ipv6) const {
  if (port == 53) return true;
  if (ipv6) return false;
  auto name = fake_ ? fake_->Domain(ip) : std::nullopt;
  if (!name) return false;
  return ncsiProbe(*name) || pkiProbe(*name);
}

// An empty result means undecided, while {"", false, true} is a settled "not listed". The engine
// itself, the local upstream and local-only programs are tested first, so they stay unlisted even
// if a rule matches them.
Engine::Class Engine::classify(uint32_t pid) {
  if (pid == 0) return {};
  if (pid == self_ || pid == proxyPID_.load() || localOnly(pid)) return {"", false, true};
  if (auto name = procs_.Name(pid)) return {*name, true, true};
  {
    std::lock_guard lock(skipMu_);
    if (skipped_.contains(pid)) return {"", false, true};
  }
  std::unordered_set<uint32_t> visited;
  auto got = proc::inspect(pid, appRules(), visited, deps_.processes, deps_.trust);
  // A failed inspection is not cached, so the next packet of this process tries again.
  if (!got.ok) return {};
  if (got.matched) return {got.name, true, true};
  std::lock_guard lock(skipMu_);
  // Keeps later packets from repeating the inspection, until Update or the periodic refresh clears
  // the set.
  skipped_.insert(pid);
  return {"", false, true};
}

// Applies in isolate mode alone and needs a known owner. The local upstream is exempt because
// cutting it would also cut the listed programs that go through it.
bool Engine::cutOff(uint32_t pid, bool listed) {
  return currentMode() == "isolate" && !listed && pid != 0 && !localOnly(pid) && pid != self_ &&
         pid != proxyPID_.load();
}

uint32_t Engine::tcpOwner(uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                          uint16_t remotePort) {
  auto listed = procs_.PIDs();
  return deps_.sockets.tcpOwnerExact(localIP, localPort, remoteIP, remotePort, listed);
}

uint32_t Engine::udpOwner(uint16_t localPort) { return proc::UDPOwner(localPort, deps_.sockets); }

// Matches on the local port alone and takes the first owner with a known pid; 0 means none was
// found.
uint32_t Engine::tcp6Owner(uint16_t localPort) {
  for (const auto& r : deps_.sockets.tcp6Connections(localPort)) {
    if (r.port == localPort && r.pid != 0) return r.pid;
  }
  return 0;
}

std::string Engine::exeName(uint32_t pid) { return proc::ExeName(pid, deps_.processes); }

void Engine::resetAppConnections() {
  int n =
      resetListed([this](uint32_t ip, uint16_t port) { return pieces_->SysProxyHas(ip, port); });
  if (n > 0) log::Infof("[appproxy] 复位目标程序已有连接 {} 条", n);
}

int Engine::resetListed(const proc::LoopbackFilter& filter) {
  auto pids = procs_.PIDs();
  return proc::ResetTCP(pids, static_cast<uint16_t>(Port()), filter, deps_.sockets);
}

// Staying in app mode resets nothing. Entering isolate cuts unlisted programs; other changes, such
// as isolate back to app, reset listed and unlisted ones alike so that they reconnect under the
// new mode.
void Engine::resetForMode(const std::string& previous) {
  std::string mode = currentMode();
  if (mode == "app" && previous != "isolate") return;
  uint32_t localProxy = proxyPID_.load();
  std::vector<uint32_t> candidates;
  for (uint32_t pid : proc::AllPIDs(self_, deps_.processes)) {
    if (pid == localProxy || localOnly(pid)) continue;
    if (mode == "isolate" && procs_.Name(pid)) continue;
    candidates.push_back(pid);
  }
  int n = proc::ResetTCP(candidates, static_cast<uint16_t>(Port()), {}, deps_.sockets);
  if (n == 0) return;
  if (mode == "isolate") {
    log::Infof("[appproxy] 隔离模式，断开名单以外的连接 {} 条", n);
  } else {
    log::Infof("[appproxy] 恢复本地网络，复位连接 {} 条", n);
  }
}

void Engine::scanProxy() {
  auto [ip, port] = proxyTarget();
  if (ip == 0 || port == 0) return;
  // Yields a pid when the upstream listens on this machine. A 0 is stored as well, so a proxy that
  // has exited loses its exemption and its ports are cleared below.
  uint32_t pid = proc::UpstreamListenerPID(ip, port, deps_.sockets);
  uint32_t prev = proxyPID_.exchange(pid);
  if (prev != pid && pid != 0) log::Debugf("[appproxy] 本地代理 pid={}", pid);
  // Replaced whole: a port the local proxy has let go of is any program's to take next, and a
  // listed program's connection from it must be captured.
  std::set<uint16_t> found;
  if (pid != 0) {
    for (uint16_t p : proc::PortsOf(pid, deps_.sockets)) {
      if (p != 0) found.insert(p);
    }
  }
  std::lock_guard lock(portsMu_);
  ports_ = std::move(found);
}

// Sleeps for up to `d` and returns true once stopping has begun. A zero wait just polls the flag,
// and a flag raised before the call is seen at once.
bool Engine::waitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  return stopCv_.wait_for(lock, d, [&] { return stopEv_; });
}

void Engine::networkLoop(divert::Capture& net) {
  std::vector<uint8_t> buf(kMaxPacket);
  divert::Address addr;
  for (;;) {
    if (waitStop(std::chrono::milliseconds(0))) break;
    // With nothing held, nothing is due before the next packet but the statistics line.
    auto got = net.RecvFor(buf, addr, pieces_->Holding(net) ? kFlushEvery : kStopPoll);
    if (!got) {
      // The pause keeps a receive that goes on failing from spinning the thread.
      if (waitStop(kFlushEvery)) break;
      continue;
    }
    uint64_t gen = settingsGen_.load();
    // A timed-out receive succeeds with no length; Flush below still runs then.
    if (*got) pieces_->Network(*this, net, std::span(buf).first(**got), addr);
    pieces_->Flush(*this, net, deps_.clock.now());
    forgetLateVerdicts(gen);
  }
}

// One loop body for handlers of the same shape. Its receive has no timeout, so Stop relies on
// Shutdown to wake it.
void Engine::receiveLoop(divert::Capture& c, size_t bufSize,
                         void (Pieces::*handle)(Engine&, divert::Capture&, std::span<uint8_t>,
                                                divert::Address&),
                         bool decides) {
  std::vector<uint8_t> buf(bufSize);
  divert::Address addr;
  for (;;) {
    auto got = c.Recv(buf, addr);
    // A shut-down capture fails its receive; other failures are retried.
    if (!got) {
      if (waitStop(kFlushEvery)) break;
      continue;
    }
    // Read before the handler runs; read afterwards, it would hide a settings change made during
    // the handling.
    uint64_t gen = settingsGen_.load();
    (pieces_.get()->*handle)(*this, c, std::span(buf).first(*got), addr);
    if (decides) forgetLateVerdicts(gen);
  }
}

void Engine::socketLoop() {
  divert::Address addr;
  for (;;) {
    // The buffer is empty because a socket event is described entirely by `addr`.
    auto got = skt_->Recv({}, addr);
    if (!got) {
      if (waitStop(kFlushEvery)) break;
      continue;
    }
    pieces_->SocketEvent(*this, addr);
  }
}

void Engine::refreshLoop() {
  scanProxy();
  auto next = deps_.clock.now() + kRefreshPeriod;
  for (;;) {
    auto now = deps_.clock.now();
    if (now >= next) {
      // Counted from the start of the pass, so the work itself does not stretch the period.
      next = now + kRefreshPeriod;
      collect();
      {
        // Pids are reused, so cached verdicts are dropped on each refresh rather than kept for a
        // program that has exited.
        std::lock_guard lock(skipMu_);
        skipped_.clear();
        local_.clear();
      }
      scanProxy();
      udp_->Reap(now);
      continue;
    }
    if (waitStop(kStopPoll)) break;
  }
}

void Engine::envLoop() {
  // The first refresh is due one period from now, since Start has already made one.
  auto next = deps_.clock.now() + kEnvPeriod;
  while (!waitStop(kStopPoll)) {
    auto now = deps_.clock.now();
    if (now < next) continue;
    next = now + kEnvPeriod;
    pieces_->RefreshSysProxy(*this, now, true);
  }
}

}  // namespace zorv::appproxy
