#pragma once

// The proxy settings of a Linux desktop: GNOME's (GSettings schema org.gnome.system.proxy, as
// "gsettings list-recursively" prints it), KDE's ("Proxy Settings" of kioslaverc) and the proxy
// variables of a process environment. The parsers are pure; the reads are the platform's.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/appproxy/proxysources.h"

namespace zorv::appproxy {

// "host:port" of a proxy address ("http://user:pw@h:3128/", "socks5h://[::1]:1080", "h"): the
// scheme, user name, password and path dropped, the scheme's port when none is given (http 80,
// https 443, socks 1080; no scheme counts as http). Nothing when it names no host.
std::optional<std::string> proxyAddressServer(std::string_view address);

// The values of a "gsettings list-recursively" listing, by "schema key"; strings unquoted.
std::map<std::string, std::string> parseGSettingsList(std::string_view text);
std::vector<DesktopSetting> gnomeSettings(const std::map<std::string, std::string>& values);

// The keys of one group of a KDE configuration file (locale and option suffixes such as
// "[$e]" dropped from the keys).
std::map<std::string, std::string> parseKConfigGroup(std::string_view text, std::string_view group);
std::vector<DesktopSetting> kdeSettings(const std::map<std::string, std::string>& proxy);

// The proxy variables of an environment block (NUL-separated "NAME=value"), by name, in the
// order http_proxy, https_proxy, all_proxy and their upper-case forms; empty values left out.
std::vector<std::pair<std::string, std::string>> environProxies(std::string_view block);

// Where the desktop's settings are read from; every read answers nothing when it fails.
struct DesktopReads {
  std::function<std::optional<std::string>()> gsettings;  // the listing of the proxy schema
  std::function<std::optional<std::string>()> kioslaverc;
  std::function<std::optional<std::string>(uint32_t)> environment;  // of a process
};

// GNOME's settings, then KDE's, then the proxy variables of the processes' environments (one
// entry per variable and address, whatever the number of processes holding it).
std::vector<DesktopSetting> desktopSettings(const DesktopReads& reads,
                                            std::span<const uint32_t> pids);

// The settings of a desktop without a registry: the registry reads answer nothing.
class DesktopProxySources final : public ProxySources {
 public:
  explicit DesktopProxySources(DesktopReads reads) : reads_(std::move(reads)) {}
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
  bool HasRegistry() override { return false; }
  std::vector<DesktopSetting> DesktopSettings(std::span<const uint32_t> listed) override;

 private:
  DesktopReads reads_;
};

// This machine's reads: the gsettings program (given at most 2 s), kioslaverc of
// $XDG_CONFIG_HOME (else ~/.config) and /proc/<pid>/environ.
DesktopReads systemDesktopReads();

}  // namespace zorv::appproxy
