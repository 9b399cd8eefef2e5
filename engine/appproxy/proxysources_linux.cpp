#include "engine/appproxy/proxysources.h"

namespace zorv::appproxy {
namespace {

// The registry and WinHTTP are Windows' own; here no system-wide proxy is ever found, so every
// source reads as off and empty.
class noProxySources final : public ProxySources {
 public:
  std::optional<uint32_t> ReadDWord(Hive, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> ReadText(Hive, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> ReadBinary(Hive, const std::string&,
                                                 const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::string> SubKeys(Hive, const std::string&) override { return {}; }
  std::optional<IEProxyConfig> CurrentUserIEConfig() override { return std::nullopt; }
  std::optional<DefaultProxyConfig> DefaultProxy() override { return std::nullopt; }
};

}  // namespace

ProxySources& systemProxySources() {
  static noProxySources sources;
  return sources;
}

}  // namespace zorv::appproxy
