/*
 * Runs a set of local ports, each tied to one upstream and saved per user, and beside them at most
 * one engine for per-application proxying. Calls that change this state take mu_ and then use the
 * helpers ending in Locked, which expect it held and must not take it again, as the mutex is not
 * recursive. NewManager opens the store and reads the active user; Run then settles the network
 * region, starts the background loops, restores the saved ports and only then opens the control
 * API.
 */
#include "engine/proxy/proxymanager.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "engine/appproxy/mode.h"
#include "engine/appproxy/proc/local.h"
#include "engine/common/settings.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/conn.h"
#include "engine/proxy/domainfilter.h"
#include "engine/proxy/store/storekey.h"
#include "engine/proxy/tunnelmanager.h"
#include "engine/proxy/vv/configmgr.h"
#include "engine/proxy/vv/context.h"
#include "engine/proxy/vv/engine.h"
#include "engine/proxy/vv/region.h"

namespace zorv::proxy {
namespace {

std::string joinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator goes before every name but the first, so "a" and "b" with ", " give "a, b",
    // and an empty list gives an empty string.
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

// An actual port of 0 says that the second try failed too and nothing listens for this upstream.
void alertPortBindFailed(int expected, int actual, const Error& err,
                         const config::ProxyConfig& proxy) {
  std::string text =
      fmt::format("[ALERT] fixed port bind failed: expected_port={} actual_port={} proxy={} err={}",
                  expected, actual, proxy.String(), err);
  log::Errorf("[manager] {}", text);
  // The parent reads this line from standard error.
  text += '\n';
  // Written as one piece with its newline and flushed, so that a reader on a pipe gets the whole
  // line at once.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A shared constant copy lets port instances and dial callbacks keep the settings after the
// caller's object is gone.
std::shared_ptr<const config::ProxyConfig> copyOf(const config::ProxyConfig& p) {
  return std::make_shared<const config::ProxyConfig>(p);
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

Result<std::unique_ptr<Manager>> NewManager(const std::string& bindAddr, const std::string& dbPath,
                                            ManagerHooks hooks) {
  // The key is looked up with the folder that holds the database, and before the store is opened,
  // since Open takes ownership of it.
  auto key =
      store::ResolveStoreKey(settings(), std::filesystem::path(dbPath).parent_path().string());
  if (!key) return fail(wrap(key.error(), "store key"));
  auto st = store::Store::Open(dbPath, std::move(*key));
  // Passed on without a wrapper; the start code tests this error for store::ErrDamaged.
  if (!st) return fail(st.error());
  auto user = (*st)->GetActiveUser();
  // The store is already open here, so it is closed by hand, and the result of that is dropped in
  // favour of the load error.
  if (!user) {
    (void)(*st)->Close();
    return fail(wrap(user.error(), "load active user"));
  }
  return std::make_unique<Manager>(bindAddr, std::move(*st), std::move(*user), std::move(hooks));
}

Manager::Manager(std::string bindAddr, std::unique_ptr<store::Store> store, std::string activeUser,
                 ManagerHooks hooks)
    : bindAddr_(std::move(bindAddr)),
      store_(std::move(store)),
      apiServer_(api::NewApiServer()),
      activeUserID_(std::move(activeUser)),
      hooks_(std::move(hooks)) {
  // The server gets a pointer to this object, so the manager must stay alive while the server can
  // call it. Requests are not served yet; Run starts the server.
  apiServer_->SetManager(this);
}

// After an earlier Close both steps find nothing to do: the map is empty and appEngine_ is null.
Manager::~Manager() {
  std::lock_guard lock(mu_);
  stopAllInstancesLocked();
  stopAppLocked();
}

// ---- users and local ports ---------------------------------------------------------------------

std::string Manager::ActiveUser() {
  std::lock_guard lock(mu_);
  return activeUserID_;
}

// Stops the old user's ports but leaves their stored entries, so that switching back can restore
// them. The per-application engine is not touched. An empty name means no active user, and Add and
// Remove then refuse to work.
Status Manager::SwitchUser(const std::string& user) {
  std::lock_guard lock(mu_);
  // Without this, naming the current user again would close and reopen all of that user's ports.
  if (user == activeUserID_) return {};
  stopAllInstancesLocked();
  activeUserID_ = user;
  if (auto ok = store_->SetActiveUser(user); !ok) return fail(wrap(ok.error(), "save active user"));
  if (user.empty()) {
    log::Infof("[manager] switched to no active user");
    return {};
  }
  log::Infof("[manager] switched active user to {}", user);
  return restoreUserLocked(user);
}

Status Manager::Restore() {
  std::lock_guard lock(mu_);
  if (activeUserID_.empty()) {
    log::Debugf("[manager] no active user, skip restore");
    return {};
  }
  return restoreUserLocked(activeUserID_);
}

// Only a failed listing is returned as an error. An entry that cannot be started is logged and
// passed over, so one bad upstream does not keep the others down.
Status Manager::restoreUserLocked(const std::string& user) {
  auto entries = store_->List(user, "");
  if (!entries) return fail(entries.error());
  // Maps an upstream's key to the port on which it really came up in this pass.
  std::unordered_map<std::string, int> seen;
  for (const auto& e : *entries) {
    std::string key = e.Proxy.DedupKey();
    if (auto it = seen.find(key); it != seen.end()) {
      log::Debugf("[manager] skip duplicate user={} port={} reuse port={} -> {}", user, e.Port,
                  it->second, e.Proxy.String());
      // With the same upstream saved at 1080 and 1081, the one listed first is started and the
      // other's row is deleted by its id.
      if (auto ok = store_->DeleteByID(e.ID); !ok) {
        log::Errorf("[manager] delete duplicate id={}: {}", e.ID, ok.error());
      }
      continue;
    }
    auto port = restoreInstanceLocked(e.ID, user, e.Port, e.Proxy);
    if (!port) {
      log::Errorf("[manager] restore user={} port={}: {}", user, e.Port, port.error());
      continue;
    }
    // Recorded only after a successful start, so when the first of two duplicates fails, the
    // second still gets its turn and its row is kept.
    seen[key] = *port;
  }
  return {};
}

// Tries the saved port, then asks again with port 0, which makes the instance use the port in the
// bind address; if that is 0 too, the system chooses. With 1080 taken, the upstream may come up on
// 49152, and the alert then carries expected_port=1080 and actual_port=49152.
Result<int> Manager::restoreInstanceLocked(int64_t id, const std::string& user, int port,
                                           const config::ProxyConfig& proxy) {
  auto first = startInstanceLocked(user, id, port, proxy);
  if (first) return first;
  log::Warnf("[manager] restore user={} port={} failed: {}, fallback to random port -> {}", user,
             port, first.error(), proxy.String());
  auto second = startInstanceLocked(user, id, 0, proxy);
  if (!second) {
    alertPortBindFailed(port, 0, first.error(), proxy);
    return second;
  }
  // The first error is reported because it tells why the saved port was lost. An entry without a
  // saved port had none to lose, so it raises no alert.
  if (port > 0 && *second != port) alertPortBindFailed(port, *second, first.error(), proxy);
  return second;
}

Result<int> Manager::Add(const config::ProxyConfig& proxy) {
  std::lock_guard lock(mu_);
  if (activeUserID_.empty()) return fail(Error("no active user, call switch_user first"));
  // Adding an upstream that already runs answers with its port instead of opening a second one.
  if (auto port = findPortByProxyLocked(proxy)) {
    log::Infof("[manager] reuse proxy user={} port={} -> {}", activeUserID_, *port,
               proxy.String());
    return *port;
  }
  // There is no stored row and no wanted port yet, so both are given as 0.
  return startInstanceLocked(activeUserID_, 0, 0, proxy);
}

// Walks the map in port order, so the lowest matching port wins.
std::optional<int> Manager::findPortByProxyLocked(const config::ProxyConfig& proxy) {
  for (const auto& [port, inst] : instances_) {
    if (inst->TargetProxy()->SameTarget(&proxy)) return port;
  }
  return std::nullopt;
}

// Listens first, saves second and enters the map last: the port to be saved is known for sure only
// once Start has succeeded.
Result<int> Manager::startInstanceLocked(const std::string& user, int64_t id, int port,
                                         const config::ProxyConfig& proxy) {
  auto inst = std::make_unique<ProxyInstance>(copyOf(proxy), port);
  if (auto ok = inst->Start(bindAddr_); !ok) return fail(ok.error());
  store::Entry entry{id, user, inst->Port(), proxy};
  if (auto ok = store_->Save(entry); !ok) {
    // Closes the port again, so that none keeps running without having been saved.
    inst->Stop();
    return fail(wrap(ok.error(), "save proxy"));
  }
  // Read before the move below empties inst. The map is keyed by this port, not by the requested
  // one, which may be 0.
  int real = inst->Port();
  instances_[real] = std::move(inst);
  log::Infof("[manager] started proxy user={} port={} -> {}", user, real, proxy.String());
  return real;
}

std::vector<api::ProxyMapping> Manager::List(const std::string& host) {
  std::lock_guard lock(mu_);
  std::vector<api::ProxyMapping> out;
  for (const auto& [port, inst] : instances_) {
    const config::ProxyConfig& p = *inst->TargetProxy();
    if (!host.empty()) {
      auto parts = config::SplitAddr(p.Addr);
      // With a filter set, an upstream whose address cannot be split is left out; without one it
      // is listed like the rest.
      if (!parts || parts->host != host) continue;
    }
    out.push_back({port, p});
  }
  return out;
}

// A positive port removes that one mapping; zero or a negative number removes all of the active
// user's mappings.
Status Manager::Remove(int port) {
  std::lock_guard lock(mu_);
  if (activeUserID_.empty()) return fail(Error("no active user"));
  if (port > 0) {
    auto it = instances_.find(port);
    if (it == instances_.end()) return fail(errorf("proxy port {} does not exist", port));
    // Stop returns once the port is closed and its accept task has ended; clients already being
    // served go on after the instance is erased.
    it->second->Stop();
    instances_.erase(it);
    if (auto ok = store_->Delete(activeUserID_, port); !ok) {
      return fail(wrap(ok.error(), "delete from store"));
    }
    log::Infof("[manager] removed proxy user={} port={}", activeUserID_, port);
    return {};
  }
  stopAllInstancesLocked();
  if (auto ok = store_->Delete(activeUserID_, 0); !ok) {
    return fail(wrap(ok.error(), "delete from store"));
  }
  log::Infof("[manager] removed all proxies for user={}", activeUserID_);
  return {};
}

// Touches only the running instances, never the store, which is why SwitchUser and Close can use
// it without losing saved ports.
void Manager::stopAllInstancesLocked() {
  for (auto& [port, inst] : instances_) inst->Stop();
  instances_.clear();
}

Status Manager::Close() {
  std::lock_guard lock(mu_);
  // Everything that runs is stopped before the store is closed.
  stopAllInstancesLocked();
  stopAppLocked();
  if (!store_) return {};
  return store_->Close();
}

void Manager::Shutdown() {
  // Further requests do nothing, so there is a single closing thread. It is detached and uses this
  // object, which must therefore live until exitProcess ends the process.
  std::call_once(shutdownOnce_, [this] {
    std::thread([this] {
      // Give the control API's answer time to reach its caller.
      std::this_thread::sleep_for(hooks_.shutdownDelay);
      log::Infof("[manager] shutting down");
      // A failed close is logged and the process ends all the same.
      if (auto ok = Close(); !ok) log::Errorf("[manager] shutdown: {}", ok.error());
      hooks_.exitProcess();
    }).detach();
  });
}

// ---- per-application settings ------------------------------------------------------------------

Status validateTargetProxy(config::ProxyConfig& proxy) {
  // Rewrites the caller's object, so " SOCKS5 " becomes "socks5" and later comparisons can be
  // exact.
  proxy.Protocol = toLower(trimSpace(proxy.Protocol));
  // This protocol passes without a look at the address.
  if (proxy.Protocol == "noproxy") return {};
  if (proxy.Protocol == "http" || proxy.Protocol == "socks5") {
    if (trimSpace(proxy.Addr).empty()) return fail(Error("proxy addr is required"));
    if (auto parts = config::SplitAddr(proxy.Addr); !parts) {
      return fail(wrap(parts.error(), "invalid proxy addr"));
    }
    return {};
  }
  return fail(errorf("unsupported target proxy protocol: {}", proxy.Protocol));
}

// Keeps the order of first appearance: "B ", "a" and "b" give "b" and "a", provided LocalOnly
// holds for neither.
std::vector<std::string> normalizeAppNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string n = toLower(trimSpace(raw));
    // Blank and local-only names are dropped silently rather than refused.
    if (n.empty() || appproxy::proc::LocalOnly(n)) continue;
    if (std::ranges::find(out, n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// Fetches the whitelist only when none is loaded yet. It can block for up to 30 seconds, so it
// must not be called with mu_ held, or every other change would wait with it.
Status Manager::ensureAppNames(const std::vector<std::string>& names) {
  if (names.empty() || vv::IsOverseas()) return {};
  AppNameSource& src = hooks_.appNames();
  if (src.AppNamesLoaded()) return {};
  if (auto ok = src.FetchAppNameWhitelist(std::chrono::seconds(30)); !ok) {
    return fail(wrap(ok.error(), "app name whitelist unavailable"));
  }
  return {};
}

// Never fetches, so it can run under mu_. A list that is not loaded is an error, not a pass. An
// empty selection or an overseas network needs no check.
Status Manager::validateAppNames(const std::vector<std::string>& names) {
  if (names.empty() || vv::IsOverseas()) return {};
  AppNameSource& src = hooks_.appNames();
  if (!src.AppNamesLoaded()) return fail(Error("app name whitelist unavailable"));
  // Unknown names are gathered first so that one error can list them all.
  std::vector<std::string> unknown;
  for (const auto& n : names) {
    if (!src.Known(n)) unknown.push_back(n);
  }
  if (!unknown.empty()) {
    return fail(errorf("invalid app, not in whitelist: {}", joinNames(unknown, ", ")));
  }
  return {};
}

// Callers do this before applyAppLocked, so the settings are kept even when the engine stays idle
// or fails to start, and the next call builds on them.
void Manager::rememberAppLocked(const config::ProxyConfig& proxy, std::vector<std::string> apps,
                                std::string mode) {
  app_ = std::make_shared<const appState>(appState{proxy, std::move(apps), std::move(mode)});
}

Result<int> Manager::SetAppProxy(const config::ProxyConfig& given) {
  std::lock_guard lock(mu_);
  // Validation rewrites the protocol, so it works on a copy.
  config::ProxyConfig proxy = given;
  if (auto ok = validateTargetProxy(proxy); !ok) return fail(ok.error());
  std::vector<std::string> apps;
  std::string mode = "app";
  // A later call changes only the upstream and keeps the chosen applications and mode. The first
  // call has no applications and mode "app", so it ends idle with port 0.
  if (app_) {
    apps = normalizeAppNames(app_->apps);
    mode = appproxy::CoerceMode(app_->mode);
  }
  rememberAppLocked(proxy, apps, mode);
  return applyAppLocked(proxy, apps, mode);
}

Result<int> Manager::SetAppProxyApps(const std::vector<std::string>& given) {
  std::vector<std::string> names = normalizeAppNames(given);
  // May wait for the network; done before taking the lock.
  if (auto ok = ensureAppNames(names); !ok) return fail(ok.error());

  std::lock_guard lock(mu_);
  if (!app_) {
    // Choosing applications needs an upstream first, but clearing a selection that was never made
    // succeeds with port 0.
    if (!names.empty()) return fail(Error("app proxy not configured, call set_app_proxy first"));
    return 0;
  }
  config::ProxyConfig proxy = app_->proxy;
  if (auto ok = validateTargetProxy(proxy); !ok) return fail(ok.error());
  // Checked before the settings are remembered, so refused names do not replace the previous
  // selection.
  if (auto ok = validateAppNames(names); !ok) return fail(ok.error());
  std::string mode = appproxy::CoerceMode(app_->mode);
  rememberAppLocked(proxy, names, mode);
  return applyAppLocked(proxy, names, mode);
}

Result<int> Manager::SetProxyMode(const std::string& text) {
  // Unknown text is refused here, before the lock is taken and before any setting changes.
  auto mode = appproxy::ParseMode(text);
  if (!mode) return fail(mode.error());
  std::lock_guard lock(mu_);
  if (!app_) return fail(Error("app proxy not configured, call set_app_proxy first"));
  config::ProxyConfig proxy = app_->proxy;
  if (auto ok = validateTargetProxy(proxy); !ok) return fail(ok.error());
  std::vector<std::string> apps = normalizeAppNames(app_->apps);
  rememberAppLocked(proxy, apps, *mode);
  auto port = applyAppLocked(proxy, apps, *mode);
  if (!port) return port;
  log::Infof("[manager] proxy mode {}", appproxy::ModeLabel(*mode));
  return port;
}

// Brings the engine in line with the settings and returns its port, or 0 when it is left stopped.
Result<int> Manager::applyAppLocked(const config::ProxyConfig& proxy,
                                    const std::vector<std::string>& names,
                                    const std::string& modeText) {
  std::string mode = appproxy::CoerceMode(modeText);
  // In this mode an empty selection leaves nothing to proxy, so a running engine is stopped. Other
  // modes go on with an empty list.
  if (mode == "app" && names.empty()) {
    stopAppLocked();
    log::Infof("[manager] app proxy idle -> {}", proxy.String());
    return 0;
  }
  // SetAppProxy and SetProxyMode do not check the names themselves; for them this is the whitelist
  // check.
  if (auto ok = validateAppNames(names); !ok) return fail(ok.error());
  auto opts = appOptions(proxy, names, mode);
  if (!opts) return fail(opts.error());

  // Reads appEngine_ at the time of the call, so it may be used only once that is set.
  auto started = [&]() -> int {
    int port = appEngine_->Port();
    log::Infof("[manager] app proxy port={} mode={} apps={} -> {}", port,
               appproxy::ModeLabel(mode), joinNames(names, ","), proxy.String());
    return port;
  };
  if (appEngine_) {
    // A running engine is first changed in place. If it refuses, it is stopped and a new one is
    // started below with the same options.
    if (auto ok = appEngine_->Update(*opts); ok) return started();
    else log::Errorf("[manager] app proxy update failed, restart engine: {}", ok.error());
    stopAppLocked();
  }
  auto engine = hooks_.newAppEngine();
  // Stored only after a successful start, so a failure leaves appEngine_ null and the next call
  // begins afresh.
  if (auto ok = engine->Start(*opts); !ok) return fail(ok.error());
  appEngine_ = std::move(engine);
  return started();
}

void Manager::stopAppLocked() {
  if (!appEngine_) return;
  appEngine_->Stop();
  appEngine_.reset();
}

// The settings in app_ stay, so a later change of applications or mode can start the engine again.
Status Manager::StopAppProxy() {
  std::lock_guard lock(mu_);
  stopAppLocked();
  log::Infof("[manager] app proxy stopped");
  return {};
}

// Turns the settings into engine options. Both dial callbacks share one constant copy of the
// upstream, so they can be called after the caller's settings are gone.
Result<appproxy::Options> appOptions(const config::ProxyConfig& proxy,
                                     const std::vector<std::string>& names,
                                     const std::string& mode) {
  auto parts = config::SplitAddr(proxy.Addr);
  if (!parts) return fail(parts.error());
  // Stays 0 when the address carries no port.
  int port = 0;
  if (!parts->port.empty()) {
    const std::string& p = parts->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // from_chars stops at the first character that is not part of the number, so the end check
    // refuses "1080x"; the range check refuses 0 and 70000 and makes the later cast to 16 bits
    // lossless.
    if (ec != std::errc{} || end != p.data() + p.size() || port < 1 || port > 65535) {
      return fail(Error("invalid proxy addr"));
    }
  }
  auto copy = copyOf(proxy);
  appproxy::Options o;
  o.Apps = names;
  o.Mode = mode;
  o.ProxyHost = parts->host;
  o.ProxyPort = static_cast<uint16_t>(port);
  o.Label = copy->String();
  // The coroutine reads the captured copy from this closure, so the closure has to outlive a dial
  // in progress.
  o.Dial = [copy](std::string address) -> asio::awaitable<Result<std::unique_ptr<Conn>>> {
    auto t = co_await TunnelManager(copy).Connect(address);
    if (!t) co_return fail(t.error());
    co_return std::move(t->conn);
  };
  o.ForwardUDP = copy->IsSOCKS5();
  // For other protocols DialUDP stays empty, so ForwardUDP has to be tested before it is called.
  if (o.ForwardUDP) {
    o.DialUDP = [copy](std::string address) -> asio::awaitable<Result<std::unique_ptr<Conn>>> {
      auto t = co_await TunnelManager(copy).ConnectUDP(address);
      if (!t) co_return fail(t.error());
      co_return std::move(t->conn);
    };
  }
  return o;
}

// ---- lock-free reads ---------------------------------------------------------------------------

Result<api::TunState> Manager::TunEnabled() { return hooks_.tunEnabled(); }

Result<std::vector<std::string>> Manager::ListAppWhitelist() {
  auto names = hooks_.appNames().ListAppNames();
  if (!names) return fail(names.error());
  return *names;
}

traffic::Stats Manager::TrafficStats() { return traffic::Snapshot(); }

// Never returns. A failed fetch is logged and tried again in the next round. The pause starts when
// the fetch has ended, so a fetch that uses its full 30 seconds puts 150 seconds between two
// starts.
void Manager::refreshAppNames() {
  for (;;) {
    if (auto ok = hooks_.appNames().FetchAppNameWhitelist(std::chrono::seconds(30)); !ok) {
      log::Errorf("[manager] app name whitelist: {}", ok.error());
    }
    std::this_thread::sleep_for(std::chrono::seconds(120));
  }
}

}  // namespace zorv::proxy

namespace zorv::proxy {
namespace {

// The application-name whitelist of the remote configuration.
class configAppNames final : public AppNameSource {
 public:
  bool AppNamesLoaded() override { return vv::GetConfigMgr().AppNamesLoaded(); }
  Status FetchAppNameWhitelist(std::chrono::seconds timeout) override {
    auto ctx = vv::Context::withTimeout(vv::Context::background(), timeout);
    // Only success or failure is passed on; callers read the names through the other methods.
    if (auto names = vv::GetConfigMgr().FetchAppNameWhitelist(ctx); !names) {
      return fail(names.error());
    }
    return {};
  }
  bool Known(const std::string& name) override {
    return vv::GetConfigMgr().AppKind(name).second;
  }
  Result<std::vector<std::string>> ListAppNames() override {
    return vv::GetConfigMgr().ListAppNames(vv::Context::background());
  }
};

}  // namespace

ManagerHooks DefaultManagerHooks() {
  ManagerHooks h;
  h.newAppEngine = [] { return appproxy::NewEngine(); };
  h.appNames = []() -> AppNameSource& {
    // Done on each use, so a caller that comes before Run also finds the configuration manager set
    // up. The static object below keeps the returned reference valid.
    vv::InitConfigMgr();
    static configAppNames names;
    return names;
  };
  h.tunEnabled = []() -> Result<api::TunState> {
    auto tun = vv::TunEnabled();
    if (!tun) return fail(tun.error());
    return api::TunState{tun->enabled, tun->name};
  };
  h.exitProcess = [] {
    // _exit runs no static destructors, so detached threads never meet destroyed objects, but it
    // also flushes nothing; both flushes must come first.
    log::Flush();
    std::fflush(nullptr);
    ::_exit(0);
  };
  return h;
}

void Manager::Run() {
  appproxy::FlushFakeDNSCache();
  vv::InstallCoreEngine();
  vv::InitConfigMgr();
  appproxy::InstallSignPredicate();
  // A failed detection is logged and does not stop the start.
  if (auto ok = vv::DetectOverseas(vv::Context::background()); !ok) {
    log::Errorf("[manager] detect region: {}, keep mainland policy", ok.error());
  } else if (vv::IsOverseas()) {
    log::Infof("[manager] overseas network, skip whitelist and connect upstream directly");
  } else {
    log::Infof("[manager] mainland network");
  }
  // The region found now decides for the whole process whether these loops exist.
  if (!vv::IsOverseas()) {
    std::thread([] { vv::GetConfigMgr().Run(vv::Context::background(), [] { return true; }); })
        .detach();
    // The thread uses this object for the rest of the process; the manager stays alive because Run
    // does not return to its owner.
    std::thread([this] { refreshAppNames(); }).detach();
  }
  log::Infof("[manager] domain filter started rules={}", StartDomainFilter());
  // Comes before the API starts, so its first request already sees the restored ports. A failure
  // here still lets the API come up.
  if (auto ok = Restore(); !ok) log::Errorf("[manager] restore proxies: {}", ok.error());
  apiServer_->Start(ioContext().get_executor());
  // The engine serves from other threads; this one only parks.
  std::mutex parkMu;
  std::condition_variable park;
  std::unique_lock lock(parkMu);
  // Nothing notifies this local condition variable, and the loop absorbs spurious wakeups, so the
  // thread sleeps until the process exits.
  for (;;) park.wait(lock);
}

}  // namespace zorv::proxy
