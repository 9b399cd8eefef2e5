/*
 * Gathers the proxy settings of a Linux desktop into one list of labelled entries. Text from
 * injected readers (a GSettings listing, KDE's kioslaverc and the environment blocks of given
 * processes) is parsed into maps or pairs, and these become entries holding a server as host:port
 * or a PAC script address. Apart from calling the readers the code is pure text handling, so the
 * parsers can be used alone. GNOME entries come first, then KDE, then environment variables.
 */
#include "engine/appproxy/desktopproxy.h"

#include <algorithm>
#include <array>
#include <set>

#include "engine/common/text.h"

namespace zorv::appproxy {
namespace {

constexpr std::string_view kGnomeSchema = "org.gnome.system.proxy";
constexpr std::array<std::string_view, 6> kProxyVariables = {
    "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};

// "socks", "socks5" and "socks5h" all give 1080; a scheme not known here gets 80.
uint16_t schemePort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme.starts_with("socks")) return 1080;
  return 80;
}

// Writes one to four bytes by size: U+20AC becomes E2 82 AC. A value of 0x110000 or more adds
// nothing.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A GVariant value as printed: a quoted string loses its quotes and escapes, anything else
// (numbers, booleans, arrays) stays as it is.
std::string gvariantValue(std::string_view v) {
  if (v.size() < 2 || (v.front() != '\'' && v.front() != '"') || v.back() != v.front()) {
    return std::string(v);
  }
  std::string_view in = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept.
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'a':
        out += '\a';
        break;
      case 'u':
      case 'U': {
        size_t n = c == 'u' ? 4 : 8;
        uint32_t cp = 0;
        size_t j = 0;
        // Stops early at the end of the text or at a character that is not a hex digit. Eight
        // digits just fill the 32 bits of cp.
        for (; j < n && i + 1 + j < in.size(); ++j) {
          int d = hexValue(in[i + 1 + j]);
          if (d < 0) break;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        appendUTF8(out, cp);
        // Leaves i on the last digit used, and the loop's own increment moves past it.
        i += j;
        break;
      }
      default:
        // Quotes and the backslash itself stand for themselves.
        out += c;
    }
  }
  return out;
}

// KDE writes a manual proxy as "scheme://host port" (older releases) or as an address.
std::string kdeServer(std::string_view value) {
  value = trimSpace(value);
  size_t space = value.find_first_of(" \t");
  if (space == std::string_view::npos) return std::string(value);
  std::string_view port = trimSpace(value.substr(space));
  return fmt::format("{}:{}", value.substr(0, space), port);
}

// An entry is on only if the mode asks for it and a server was found. The server is kept when the
// entry is off, so the description still shows what is configured.
DesktopSetting manualEntry(std::string label, bool on, const std::optional<std::string>& server) {
  return {std::move(label), on && server.has_value(), server.value_or(""), ""};
}

}  // namespace

std::optional<std::string> proxyAddressServer(std::string_view address) {
  std::string_view s = trimSpace(address);
  std::string scheme = "http";
  if (size_t i = s.find("://"); i != std::string_view::npos) {
    scheme = toLower(s.substr(0, i));
    s.remove_prefix(i + 3);
  }
  // A password need not escape "/" in a settings text: the host follows the last "@".
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  s = s.substr(0, s.find_first_of("/?#"));
  if (s.empty()) return std::nullopt;
  auto hp = splitHostPort(s);
  if (hp) {
    // Something like ":8080" splits but names no host.
    if (hp->first.empty()) return std::nullopt;
    return std::string(s);
  }
  // No port: an IPv6 literal keeps its brackets.
  if (s.front() != '[' && s.find(':') != std::string_view::npos) return std::nullopt;
  return fmt::format("{}:{}", s, schemePort(scheme));
}

// Each line is "schema key value", cut at its first two spaces, as the value may hold more.
// "org.gnome.system.proxy.http port 8080" is stored as "org.gnome.system.proxy.http port" with
// "8080". Lines with fewer than two spaces are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseGSettingsList(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    out[std::string(line.substr(0, b))] = gvariantValue(trimSpace(line.substr(b + 1)));
  }
  return out;
}

// Gives four entries whatever the mode, http, https, socks and auto, so that a change of mode
// alters only which are on. A missing key reads as empty text.
std::vector<DesktopSetting> gnomeSettings(const std::map<std::string, std::string>& values) {
  auto get = [&](std::string_view schema, std::string_view key) -> std::string {
    auto it = values.find(fmt::format("{} {}", schema, key));
    return it == values.end() ? std::string() : it->second;
  };
  std::string mode = get(kGnomeSchema, "mode");
  std::vector<DesktopSetting> out;
  for (std::string_view kind : {"http", "https", "socks"}) {
    std::string schema = fmt::format("{}.{}", kGnomeSchema, kind);
    std::string host(trimSpace(get(schema, "host")));
    auto port = parseDecimal(get(schema, "port"));
    std::optional<std::string> server;
    // A port of 0 or above 65535 leaves the entry without a server, just as an empty host does.
    if (!host.empty() && port && *port > 0 && *port <= 65535) {
      // A bare IPv6 host needs brackets to keep its colons apart from the port: "::1" with 8080
      // gives "[::1]:8080".
      bool v6 = host.find(':') != std::string::npos && host.front() != '[';
      server = v6 ? fmt::format("[{}]:{}", host, *port) : fmt::format("{}:{}", host, *port);
    }
    out.push_back(manualEntry(fmt::format("gnome/{}", kind), mode == "manual", server));
  }
  out.push_back({"gnome/auto", mode == "auto", "", get(kGnomeSchema, "autoconfig-url")});
  return out;
}

// Collects the key=value lines under the named group. If the group appears more than once its
// parts are merged, a later value replacing an earlier one.
std::map<std::string, std::string> parseKConfigGroup(std::string_view text,
                                                     std::string_view group) {
  std::map<std::string, std::string> out;
  bool in = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(i, end - i));
    i = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // "[Group]", possibly followed by options such as "[$i]".
      size_t close = line.find(']');
      in = close != std::string_view::npos && line.substr(1, close - 1) == group;
      continue;
    }
    if (!in) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    // Drops an option or language suffix, so "httpProxy[$e]" is stored as "httpProxy".
    key = key.substr(0, key.find('['));
    out[std::string(trimSpace(key))] = std::string(trimSpace(line.substr(eq + 1)));
  }
  return out;
}

std::vector<DesktopSetting> kdeSettings(const std::map<std::string, std::string>& proxy) {
  auto get = [&](const char* key) -> std::string {
    auto it = proxy.find(key);
    return it == proxy.end() ? std::string() : it->second;
  };
  // 1 names the proxies, 2 a PAC script; 3 (discovery) names none, and 4 takes the environment
  // variables of the programs, which are read from the programs themselves.
  auto type = parseDecimal(get("ProxyType"));
  // A missing or unreadable ProxyType turns all four entries off without removing them.
  bool manual = type && *type == 1;
  std::vector<DesktopSetting> out;
  for (auto [kind, key] : {std::pair{"http", "httpProxy"}, std::pair{"https", "httpsProxy"},
                           std::pair{"socks", "socksProxy"}}) {
    std::string value = kdeServer(get(key));
    auto server = value.empty() ? std::nullopt : proxyAddressServer(value);
    out.push_back(manualEntry(fmt::format("kde/{}", kind), manual, server));
  }
  out.push_back({"kde/auto", type && *type == 2, "", get("Proxy Config Script")});
  return out;
}

// Splits a NUL-separated environment block into the proxy variables it sets. The map holds views
// into the block, and the result holds copies, in the order of kProxyVariables.
std::vector<std::pair<std::string, std::string>> environProxies(std::string_view block) {
  std::map<std::string_view, std::string_view> found;
  size_t i = 0;
  while (i < block.size()) {
    size_t end = block.find('\0', i);
    if (end == std::string_view::npos) end = block.size();
    std::string_view entry = block.substr(i, end - i);
    i = end + 1;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (std::ranges::find(kProxyVariables, name) == kProxyVariables.end()) continue;
    // The first one counts, as getenv finds it.
    found.emplace(name, trimSpace(entry.substr(eq + 1)));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view name : kProxyVariables) {
    // Empty values are dropped only now: a first entry that is empty must still hide a later
    // duplicate.
    if (auto it = found.find(name); it != found.end() && !it->second.empty()) {
      out.emplace_back(name, it->second);
    }
  }
  return out;
}

std::vector<DesktopSetting> DesktopProxySources::DesktopSettings(std::span<const uint32_t> listed) {
  return desktopSettings(reads_, listed);
}

// A reader that is not set, or that returns nothing, just adds no entries; it is not an error.
std::vector<DesktopSetting> desktopSettings(const DesktopReads& reads,
                                            std::span<const uint32_t> pids) {
  std::vector<DesktopSetting> out;
  if (auto listing = reads.gsettings ? reads.gsettings() : std::nullopt) {
    auto values = parseGSettingsList(*listing);
    // Without a mode key the listing does not describe GNOME's proxy settings, and four empty
    // entries would be noise.
    if (values.contains(fmt::format("{} mode", kGnomeSchema))) {
      for (auto& s : gnomeSettings(values)) out.push_back(std::move(s));
    }
  }
  if (auto file = reads.kioslaverc ? reads.kioslaverc() : std::nullopt) {
    for (auto& s : kdeSettings(parseKConfigGroup(*file, "Proxy Settings"))) {
      out.push_back(std::move(s));
    }
  }
  // Sorted, so that processes coming and going in another order leave the description as it was.
  std::set<std::pair<std::string, std::string>> found;
  for (uint32_t pid : pids) {
    auto block = reads.environment ? reads.environment(pid) : std::nullopt;
    if (!block) continue;
    for (auto& [name, value] : environProxies(*block)) {
      // The set merges processes that agree, while two that differ give two entries with the same
      // label. A value without a usable host is dropped.
      if (auto server = proxyAddressServer(value)) found.emplace(name, *server);
    }
  }
  for (const auto& [name, server] : found) {
    out.push_back({fmt::format("env/{}", name), true, server, ""});
  }
  return out;
}

}  // namespace zorv::appproxy
