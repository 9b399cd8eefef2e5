#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/appproxy/options.h"
#include "engine/common/error.h"
#include "engine/proxy/api/api.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/proxyinstance.h"
#include "engine/proxy/store/store.h"

namespace zorv::proxy {

// What the manager needs of the remote configuration's application-name whitelist.
class AppNameSource {
 public:
  virtual ~AppNameSource() = default;
  virtual bool AppNamesLoaded() = 0;
  virtual Status FetchAppNameWhitelist(std::chrono::seconds timeout) = 0;
  // Whether the whitelist knows the name (its kind is not empty).
  virtual bool Known(const std::string& name) = 0;
  virtual Result<std::vector<std::string>> ListAppNames() = 0;
};

// The outside pieces the manager calls; the defaults are the engine's own, tests replace them.
struct ManagerHooks {
  appproxy::AppProxyEngineFactory newAppEngine;
  std::function<AppNameSource&()> appNames;
  std::function<Result<api::TunState>()> tunEnabled;
  // Ends the process with status 0 once a shutdown has closed everything.
  std::function<void()> exitProcess;
  std::chrono::milliseconds shutdownDelay{200};
};

ManagerHooks DefaultManagerHooks();

// The per-application settings; replaced whole on every change.
struct appState {
  config::ProxyConfig proxy;
  std::vector<std::string> apps;
  std::string mode;
};

class Manager final : public api::ProxyManager {
 public:
  Manager(std::string bindAddr, std::unique_ptr<store::Store> store, std::string activeUser,
          ManagerHooks hooks);
  ~Manager() override;

  // The start sequence; never returns.
  [[noreturn]] void Run();

  std::string ActiveUser() override;
  Status SwitchUser(const std::string& user) override;
  Status Restore();
  Result<int> Add(const config::ProxyConfig& proxy) override;
  std::vector<api::ProxyMapping> List(const std::string& host) override;
  Status Remove(int port) override;
  Result<int> SetAppProxy(const config::ProxyConfig& proxy) override;
  Result<int> SetAppProxyApps(const std::vector<std::string>& apps) override;
  Result<int> SetProxyMode(const std::string& mode) override;
  Status StopAppProxy() override;
  Result<api::TunState> TunEnabled() override;
  Result<std::vector<std::string>> ListAppWhitelist() override;
  traffic::Stats TrafficStats() override;
  void Shutdown() override;
  Status Close();

  // The application-name whitelist refresh of the mainland policy: at once, then every 120 s.
  void refreshAppNames();

  api::ApiServer& apiServer() { return *apiServer_; }

 private:
  void stopAllInstancesLocked();
  Status restoreUserLocked(const std::string& user);
  Result<int> restoreInstanceLocked(int64_t id, const std::string& user, int port,
                                    const config::ProxyConfig& proxy);
  Result<int> startInstanceLocked(const std::string& user, int64_t id, int port,
                                  const config::ProxyConfig& proxy);
  std::optional<int> findPortByProxyLocked(const config::ProxyConfig& proxy);
  Status ensureAppNames(const std::vector<std::string>& names);
  Status validateAppNames(const std::vector<std::string>& names);
  void rememberAppLocked(const config::ProxyConfig& proxy, std::vector<std::string> apps,
                         std::string mode);
  Result<int> applyAppLocked(const config::ProxyConfig& proxy,
                             const std::vector<std::string>& names, const std::string& mode);
  void stopAppLocked();

  std::string bindAddr_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<api::ApiServer> apiServer_;
  std::string activeUserID_;
  std::map<int, std::unique_ptr<ProxyInstance>> instances_;
  std::unique_ptr<appproxy::AppProxyEngine> appEngine_;
  std::shared_ptr<const appState> app_;
  std::mutex mu_;
  std::once_flag shutdownOnce_;
  ManagerHooks hooks_;
};

// Opens the store at `dbPath` and loads the active user.
Result<std::unique_ptr<Manager>> NewManager(const std::string& bindAddr, const std::string& dbPath,
                                            ManagerHooks hooks = DefaultManagerHooks());

// Fields of the per-application settings that the manager validates.
Status validateTargetProxy(config::ProxyConfig& proxy);
std::vector<std::string> normalizeAppNames(const std::vector<std::string>& names);
Result<appproxy::Options> appOptions(const config::ProxyConfig& proxy,
                                     const std::vector<std::string>& names,
                                     const std::string& mode);

}  // namespace zorv::proxy
