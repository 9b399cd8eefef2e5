#pragma once

// Where the system proxy settings are read from: the per-user Internet Settings of the
// registry and the two WinHTTP records, or, on a desktop without a registry, its own settings
// and the environments of the listed programs. Every read that fails answers nothing; texts are
// UTF-8.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorv::appproxy {

// The registry roots that hold users' settings.
enum class Hive { CurrentUser, Users };

// The current user's WinHTTP view of the browser settings.
struct IEProxyConfig {
  bool autoDetect = false;
  std::string autoConfig;
  std::string proxy;
  std::string bypass;
};

// The machine's WinHTTP default proxy.
struct DefaultProxyConfig {
  static constexpr uint32_t kNamedProxy = 3;
  uint32_t accessType = 0;
  std::string proxy;
  std::string bypass;
};

// One proxy setting of a source other than the registry, as the sources' description names it.
struct DesktopSetting {
  std::string label;
  bool enabled = false;
  std::string server;  // "host:port", without the user's name and password
  std::string pac;
};

class ProxySources {
 public:
  virtual ~ProxySources() = default;
  // A value of a key under the root; `key` uses backslashes.
  virtual std::optional<uint32_t> ReadDWord(Hive root, const std::string& key,
                                            const std::string& name) = 0;
  virtual std::optional<std::string> ReadText(Hive root, const std::string& key,
                                              const std::string& name) = 0;
  virtual std::optional<std::vector<uint8_t>> ReadBinary(Hive root, const std::string& key,
                                                         const std::string& name) = 0;
  // The names of the subkeys in the order the registry lists them; empty when unreadable.
  virtual std::vector<std::string> SubKeys(Hive root, const std::string& key) = 0;
  virtual std::optional<IEProxyConfig> CurrentUserIEConfig() = 0;
  virtual std::optional<DefaultProxyConfig> DefaultProxy() = 0;
  // Whether the settings live in the registry and WinHTTP at all.
  virtual bool HasRegistry() { return true; }
  // The desktop's settings and those of the environments of `listed` (process ids), in reading
  // order; none where the registry holds the settings.
  virtual std::vector<DesktopSetting> DesktopSettings(std::span<const uint32_t> /*listed*/) {
    return {};
  }
};

// The platform's settings; where there is no system-wide proxy setting to read, one that finds
// nothing.
ProxySources& systemProxySources();

}  // namespace zorv::appproxy
