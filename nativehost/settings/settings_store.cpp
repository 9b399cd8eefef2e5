/*
 * Serves the settings as defaults overlaid with what the JSON file holds; the file is read again
 * on every call, so no copy lives in memory. get() and update() both go through load_locked(),
 * which expects the mutex to be held. An update checks the whole patch first, then switches the
 * autostart entry, then writes the file, and puts the entry back if that write fails.
 */
#include "nativehost/settings/settings_store.h"

#include <fstream>
#include <system_error>

#include "desktop_common/durable_file.h"

namespace nativehost {
namespace {

using nlohmann::json;

json defaults() {
  return json{{"connectionNotifications", false},
              {"launchAtLogin", false},
              {"minimizeOnClose", true},
              {"proxyBypassList", std::string(kDefaultProxyBypassList)}};
}

// Every key but proxyBypassList counts as a boolean, so a new default of another type needs its
// own branch here or each update to it is refused.
bool valid_value(const std::string& key, const json& v) {
  if (key == "proxyBypassList") {
    return v.is_string() && v.get_ref<const std::string&>().size() <= kMaxProxyBypassListBytes;
  }
  return v.is_boolean();
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, XdgAutostart autostart)
    : file_(std::move(file)), autostart_(std::move(autostart)) {}

json SettingsStore::load_locked() const {
  json settings = defaults();
  std::error_code ec;
  auto size = std::filesystem::file_size(file_, ec);
  // A missing file sets ec and an oversized one is not read; both leave the defaults.
  if (!ec && size <= kMaxSettingsFileBytes) {
    std::ifstream in(file_, std::ios::binary);
    auto stored = json::parse(in, nullptr, false);
    // Each stored value that still fits its key survives; anything else falls back.
    if (stored.is_object()) {
      for (auto& [key, value] : settings.items()) {
        if (auto it = stored.find(key); it != stored.end() && valid_value(key, *it)) value = *it;
      }
    }
  }
  // Overrides whatever the file says, so an entry changed outside the shell is reported as it is.
  settings["launchAtLogin"] = autostart_.enabled();
  return settings;
}

Reply SettingsStore::get() {
  std::lock_guard lock(mu_);
  return load_locked();
}

Reply SettingsStore::update(const json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_object()) {
    return std::unexpected<std::string>("INVALID_SETTINGS");
  }
  const json& patch = args[0];
  const json known = defaults();
  for (const auto& [key, value] : patch.items()) {
    if (!known.contains(key) || !valid_value(key, value)) {
      return std::unexpected<std::string>("INVALID_SETTINGS");
    }
  }
  std::lock_guard lock(mu_);
  json settings = load_locked();
  // Taken before set() runs, as the state the rollback below returns to.
  const bool launched = settings["launchAtLogin"].get<bool>();
  if (auto launch = patch.find("launchAtLogin");
      launch != patch.end() && launch->get<bool>() != launched) {
    if (auto set = autostart_.set(launch->get<bool>()); !set) return std::unexpected(set.error());
  }
  for (const auto& [key, value] : patch.items()) settings[key] = value;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec || !shell::write_file_durably(file_, settings.dump())) {
    // An update answered as failed changes nothing, the login start included.
    if (autostart_.enabled() != launched) (void)autostart_.set(launched);
    return std::unexpected<std::string>("SETTINGS_WRITE_FAILED");
  }
  settings["launchAtLogin"] = autostart_.enabled();
  return settings;
}

}  // namespace nativehost
