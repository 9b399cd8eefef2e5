#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/proxy/vv/context.h"

namespace zorv::vv {

inline constexpr ErrorId ErrWhitelistUnchanged{"whitelist unchanged"};

struct appNameEntry {
  std::string Kind;   // "app" or "browser"
  bool Sign = false;  // the executable's signature must be checked

  bool operator==(const appNameEntry&) const = default;
};

using AppNameMap = std::map<std::string, appNameEntry>;

// What the service's remote configuration said last: the node list (one proxy-core
// configuration per usable node), the application-name whitelist and the versions of both
// whitelists. Its lock is never held across a request. Run, LoadConfig and the fetches block on
// the network: call them from a thread of their own, never from an io_context thread; the
// readers (GetConfig, AppKind, RequireSign, ...) only take the lock.
class ConfigMgr {
 public:
  ConfigMgr() = default;

  // Refreshes the node list at once, then every `interval`, while `coreInUse` answers true;
  // returns only when `ctx` ends.
  void Run(const Ctx& ctx, const std::function<bool()>& coreInUse);
  // One node-list refresh; failures, and a refresh without a node the core accepts, are logged and
  // keep the former list.
  void LoadConfig(const Ctx& ctx);
  // One node configuration picked at random among those the core accepts, alone and chained to an
  // upstream, or empty when none is held.
  std::string GetConfig();

  Result<AppNameMap> FetchAppNameWhitelist(const Ctx& ctx);
  // ErrWhitelistUnchanged when the service reports the held version without data.
  Result<std::vector<std::string>> FetchAppDomainWhitelist(const Ctx& ctx);
  std::vector<std::string> ListAppNames(const Ctx& ctx);
  bool AppNamesLoaded();
  // (kind, found) for an executable name or path.
  std::pair<std::string, bool> AppKind(std::string_view name);
  bool RequireSign(std::string_view name);

  std::chrono::milliseconds interval() const { return interval_; }
  void setIntervalForTest(std::chrono::milliseconds d) { interval_ = d; }
  size_t nodeCountForTest();
  void seedForTest(uint64_t seed);

 private:
  std::chrono::milliseconds interval_{std::chrono::seconds(300)};
  std::mutex mu_;
  std::vector<std::string> cfg_;   // the nodes the core accepts, alone and chained
  std::set<std::string> refused_;  // refused at the last refresh, so each is logged once
  int64_t appWhitelistVer_ = 0;
  std::optional<AppNameMap> appNames_;
  int64_t appNameVer_ = 0;
  std::string lastCountry_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// Creates the process's one ConfigMgr; later calls do nothing.
void InitConfigMgr();
// The process's ConfigMgr; InitConfigMgr must have run.
ConfigMgr& GetConfigMgr();

// The response key: SHA-256 of the trimmed key's bytes reversed, then in order.
std::optional<std::array<uint8_t, 32>> AESKeyFromAPIKey(std::string_view key);
// Opens an encrypted answer body.
Result<std::string> DecodeBody(std::string_view body, std::string_view apiKey);

// Lower-cased base name of an executable path ("C:/X/Chrome.EXE" → "chrome.exe").
std::string exeBase(std::string_view name);

struct whitelistAPI {
  std::string message;
  nlohmann::ordered_json whitelist;  // null when absent
  int64_t version = 0;
};
Result<whitelistAPI> parseWhitelistAPI(std::string_view plaintext);
Result<std::vector<std::string>> parseDomainWhitelistData(const nlohmann::ordered_json& v);
Result<std::vector<std::string>> parseAppNameWhitelistData(const nlohmann::ordered_json& v);
AppNameMap appNamesFromTokens(const std::vector<std::string>& tokens);
Result<nlohmann::ordered_json> outboundsFromConfigStr(std::string_view config);
Result<std::string> marshalFullConfig(const nlohmann::ordered_json& outbounds);

}  // namespace zorv::vv
