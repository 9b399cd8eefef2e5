#pragma once

// `DesktopSettings` ("settings:get", "settings:update"), kept in one JSON file of the shell's
// data folder; "launchAtLogin" is the autostart entry itself.

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "nativehost/host/engine_channels.h"
#include "nativehost/settings/autostart.h"

namespace nativehost {

inline constexpr std::string_view kDefaultProxyBypassList =
    "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
    "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*";
inline constexpr std::size_t kMaxProxyBypassListBytes = 8192;
inline constexpr std::size_t kMaxSettingsFileBytes = 65'536;

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path file, XdgAutostart autostart);

  Reply get();
  // args: [partial DesktopSettings]; answers the whole settings after the change.
  Reply update(const nlohmann::json& args);

 private:
  nlohmann::json load_locked() const;

  std::filesystem::path file_;
  XdgAutostart autostart_;
  std::mutex mu_;
};

}  // namespace nativehost
