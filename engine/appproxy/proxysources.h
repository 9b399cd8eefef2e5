#pragma once

// Where the system proxy settings are read from: the per-user Internet Settings of the
// registry and the two WinHTTP records. Every read that fails answers nothing; texts are UTF-8.

#include <cstdint>
#include <optional>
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
};

// The platform's settings; where there is no system-wide proxy setting to read, one that finds
// nothing.
ProxySources& systemProxySources();

}  // namespace zorv::appproxy
