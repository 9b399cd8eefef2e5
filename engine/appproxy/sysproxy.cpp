/*
 * Works out which proxies the system's settings point at and keeps them as IPv4 endpoints. A
 * refresh gathers server texts and at most one PAC address from the registry, WinHTTP and desktop
 * settings, and resolves the server texts each time. The PAC script is fetched again only when its
 * address changes or its last fetch is old enough. Both results are merged, sorted and compared
 * with the previous list, so the caller learns whether the endpoints changed. Separately,
 * endpointSet answers membership queries without a lock while a writer replaces the whole set and
 * waits for readers of the old one.
 */
#include "engine/appproxy/sysproxy.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <unordered_set>

#include "engine/common/files.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"

namespace zorv::appproxy {
namespace {

constexpr std::string_view kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Ordinary accounts have SIDs with this prefix; built-in service accounts such as S-1-5-18 do not,
// so their hives are skipped.
constexpr std::string_view kUserSIDPrefix = "S-1-5-21-";
// Bytes ahead of the server text in DefaultConnectionSettings: the code reads flags at offset 8
// and the text's length at offset 12.
constexpr size_t kConnectionHead = 16;
constexpr size_t kMaxPACBytes = 1 << 20;
// Limits a fetch as a whole, redirects included, because the refresh waits for it.
constexpr long kPACTimeoutMs = 3000;
constexpr long kPACMaxRedirects = 10;
constexpr uint16_t kDefaultProxyPort = 80;
constexpr size_t kMaxPACEntries = 64;

bool loopback(uint32_t ip) { return ip >> 24 == 127; }

// The caller must make sure that four bytes exist from `at`; the span does not check. Each byte is
// widened before its shift so that the top one cannot run into an int's sign bit.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// Outside text as the description shows it: quoted, and with bytes that are not UTF-8 escaped so
// that a log line stays readable.
std::string describeText(std::string_view s) {
  if (isValidUTF8(s)) return quote(s);
  std::string out = "\"";
  for (char c : s) {
    // One invalid byte anywhere brings the text here, and then every byte from 0x80 up is escaped,
    // including those of well-formed characters. A byte 0xff is shown as \xff.
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      // quote() is used for its escapes alone: the first and last characters it puts around the
      // single byte are cut off again.
      std::string one = quote(std::string_view(&c, 1));
      out += one.substr(1, one.size() - 2);
    }
  }
  return out + "\"";
}

// Host and port of "host[:port]": no port gives the default, a port that is not a number from
// 1 to 65535 gives nothing.
std::optional<std::pair<std::string, uint16_t>> splitHost(std::string_view s,
                                                          uint16_t defaultPort) {
  auto hp = splitHostPort(s);
  if (!hp) return std::pair{std::string(s), defaultPort};
  auto port = parseDecimal(hp->second);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return std::pair{hp->first, static_cast<uint16_t>(*port)};
}

std::string joinTexts(const std::vector<endpoint>& eps) {
  std::string out;
  for (const auto& e : eps) {
    if (!out.empty()) out += ", ";
    out += e.text();
  }
  return out;
}

// A URL or "[proto=][scheme://][user:password@]host[:port]" as a log line may show it: the user
// name and password become "***".
std::string hideUserinfo(std::string_view address) {
  // Finds where the user name could begin, so that the part before it stays readable:
  // "http=user:pw@host:80" becomes "http=***@host:80".
  size_t start = address.find("://");
  if (start != std::string_view::npos) {
    start += 3;
  } else {
    start = address.find('=');
    start = start == std::string_view::npos ? 0 : start + 1;
  }
  // The authority ends at "/?#" only after its first "@": a password need not escape those
  // characters in a settings text, and hiding too much is safer than showing one.
  size_t first = address.find('@', start);
  if (first == std::string_view::npos) return std::string(address);
  size_t end = address.find_first_of("/?#", first);
  // The last "@" before the end counts, since a password may hold one itself: "u:p@q@h:80" becomes
  // "***@h:80".
  size_t at = address.substr(0, end).rfind('@');
  return fmt::format("{}***{}", address.substr(0, start), address.substr(at));
}

// A proxy-server text with the credentials of each of its pieces hidden.
std::string hideServerUserinfo(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find_first_of("; ", i);
    if (end == std::string_view::npos) end = text.size();
    out += hideUserinfo(text.substr(i, end - i));
    if (end < text.size()) out += text[end];
    i = end + 1;
  }
  return out;
}

// The script is searched as text, not run, so a proxy named in a comment or an untaken branch is
// found too. The port is required: "PROXY proxy.lan:8080; DIRECT" yields "proxy.lan:8080".
const re2::RE2& pacPattern() {
  static const re2::RE2 re(R"((?i)\b(?:PROXY|HTTPS?|SOCKS[45]?)\s+([A-Za-z0-9.\-\[\]:]+:\d+))");
  return re;
}

struct internetSettings {
  bool enabled = false;
  std::string server;
  std::string pac;
};

internetSettings readInternetSettings(ProxySources& src, Hive root, const std::string& key) {
  internetSettings s;
  auto enable = src.ReadDWord(root, key, "ProxyEnable");
  s.enabled = enable && *enable != 0;
  s.server = src.ReadText(root, key, "ProxyServer").value_or("");
  s.pac = src.ReadText(root, key, "AutoConfigURL").value_or("");
  return s;
}

// A value that is missing or malformed gives default settings, so callers have no failure case to
// handle.
connectionSettings readConnectionProxyAt(ProxySources& src, Hive root, const std::string& key) {
  auto value = src.ReadBinary(root, key + "\\Connections", "DefaultConnectionSettings");
  if (!value) return {};
  return parseConnectionSettings(*value).value_or(connectionSettings{});
}

std::vector<std::string> userSIDs(ProxySources& src) {
  std::vector<std::string> out;
  for (auto& name : src.SubKeys(Hive::Users, "")) {
    // Windows keeps a second hive per user, named after the SID with "_Classes" added; it holds
    // class registrations, not these settings.
    if (name.starts_with(kUserSIDPrefix) && !containsText(name, "_Classes")) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

// A failed fetch gives an empty list. The caller has already noted the time of this attempt, so
// the same address is not tried again until the refetch interval has passed.
std::vector<endpoint> pacEndpoints(const std::string& address, const sysProxyDeps& deps) {
  auto script = deps.fetch(address);
  if (!script) {
    log::Warnf("[appproxy] 读取 PAC {} 失败: {}", hideUserinfo(address), script.error().text());
    return {};
  }
  return pacScriptEndpoints(*script, deps.resolve);
}

struct pacBody {
  std::string text;
  // Tells a transfer that writePAC stopped at the limit from a real write error, as curl reports
  // both with the same code.
  bool full = false;
};

size_t writePAC(char* data, size_t size, size_t n, void* userp) {
  auto* body = static_cast<pacBody*>(userp);
  size_t len = size * n;
  // Cannot wrap, since no append goes beyond the room left. With 1,040,000 bytes held, 8,576
  // remain, so a chunk of 16,384 is cut to that and ends the transfer.
  size_t room = kMaxPACBytes - body->text.size();
  body->text.append(data, std::min(len, room));
  if (len >= room) {
    // The rest is not read: stop the transfer here.
    body->full = true;
    return 0;
  }
  return len;
}

// The scheme of a URL, lower case; empty when it has none.
std::string schemeOf(std::string_view url) {
  // A Windows path such as "C:\proxy.pac" yields "c", which fetchPAC then refuses as an
  // unsupported scheme.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view s = url.substr(0, colon);
  bool ok = std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  return ok ? toLower(s) : std::string();
}

// The path of this machine's file that a file: URL names, its escapes decoded. A URL that names
// another host is refused: opening it would reach a network share and hand it the user's
// credentials.
Result<std::string> localFilePath(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equalFoldASCII(host, "localhost")) {
      return fail(errorf("file URL names another host {}", quote(host)));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Query and fragment are cut before decoding, so an escaped %23 or %3F remains part of the file
  // name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands; "%20" becomes 2 << 4 | 0 = 32, a
    // space.
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hexValue(rest[i + 1]) << 4 | hexValue(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // Checked after decoding so that %00 is caught as well: a NUL would end the path early wherever
  // it is used as a C string.
  if (!path.starts_with('/') || path.contains('\0')) {
    return fail(errorf("file URL without a local path {}", quote(url)));
  }
#ifdef _WIN32
  // "/C:/dir/proxy.pac" names C:/dir/proxy.pac.
  path.erase(0, 1);
#endif
  return path;
}

}  // namespace

std::string endpoint::text() const {
  return fmt::format("{}.{}.{}.{}:{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                     port);
}

// Filled before it is published and not changed afterwards, so readers need no lock. Loopback
// ports are kept apart because a proxy on one 127.x address matches a query for any other.
struct endpointSet::keys {
  std::unordered_set<uint64_t> exact;
  std::vector<uint16_t> loopbackPorts;
};

// Does not wait for readers: no Has or Store may still be running when the set is destroyed.
endpointSet::~endpointSet() { delete cur_.load(); }

bool endpointSet::Has(uint32_t ip, uint16_t port) const {
  if (!loopback(ip) && (ip & 0xff) == 127) ip = std::byteswap(ip);
  uint32_t phase = phase_.load(std::memory_order_acquire) & 1;
  // The reader must count itself in before it loads the pointer. The other way round, Store could
  // find no reader and delete the set that this one is about to search.
  readers_[phase].fetch_add(1, std::memory_order_seq_cst);
  const keys* k = cur_.load(std::memory_order_seq_cst);
  bool has = false;
  if (k != nullptr) {
    has = k->exact.contains(endpoint{ip, port}.key()) ||
          (loopback(ip) && std::ranges::find(k->loopbackPorts, port) != k->loopbackPorts.end());
  }
  // Comes after the last use of `k`; from here on Store may delete that set.
  readers_[phase].fetch_sub(1, std::memory_order_release);
  return has;
}

void endpointSet::Store(std::span<const endpoint> endpoints) {
  auto next = std::make_unique<keys>();
  for (const auto& e : endpoints) {
    next->exact.insert(e.key());
    if (loopback(e.ip)) next->loopbackPorts.push_back(e.port);
  }
  // One writer at a time: a second one flipping the phase meanwhile would upset which counter is
  // being drained.
  std::lock_guard lock(storeMu_);
  // The new set is published before the wait, so readers arriving later cannot pick up the old
  // one. Only the first Store finds null, with nothing to free.
  const keys* old = cur_.exchange(next.release(), std::memory_order_seq_cst);
  if (old == nullptr) return;
  // A reader that may still hold the old set counts in one of the two phases; new readers go to
  // the other phase while one drains, so neither wait can be starved.
  for (int i = 0; i < 2; ++i) {
    // The flip sends new readers to the other counter. Both must drain, because a reader may have
    // read the phase before a flip and counted itself in after it.
    uint32_t draining = phase_.fetch_add(1, std::memory_order_seq_cst) & 1;
    while (readers_[draining].load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  delete old;
}

std::optional<connectionSettings> parseConnectionSettings(std::span<const uint8_t> value) {
  if (value.size() < kConnectionHead) return std::nullopt;
  connectionSettings s;
  s.flags = le32(value, 8);
  // Comes from the value itself, so it is checked against the bytes after the head: a value of 20
  // bytes can hold a text of at most 4.
  uint32_t length = le32(value, 12);
  // A length that runs past the value would read memory that is not the value's.
  if (length > value.size() - kConnectionHead) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(value.data() + kConnectionHead), length);
  text = trimSpace(text);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  s.server = std::string(text);
  return s;
}

std::optional<endpoint> parseEndpoint(std::string_view text, uint16_t defaultPort,
                                      const resolveFunc& resolve) {
  std::string_view s = trimSpace(text);
  if (size_t i = s.find("://"); i != std::string_view::npos) s.remove_prefix(i + 3);
  if (s.ends_with('/')) s.remove_suffix(1);
  auto hp = splitHost(s, defaultPort);
  if (!hp) return std::nullopt;
  std::string_view host = hp->first;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  auto ip = resolve(std::string(host));
  if (!ip) return std::nullopt;
  return endpoint{*ip, hp->second};
}

std::vector<endpoint> parseProxyServer(std::string_view text, const resolveFunc& resolve,
                                       const std::set<std::string>* quiet,
                                       std::set<std::string>* failed) {
  std::vector<endpoint> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("; ", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(i, end - i);
    i = end + 1;
    if (piece.empty()) continue;
    std::string_view value = piece;
    // In "http=a:80;https=b:443" the protocol before "=" is ignored and both proxies are taken.
    if (size_t eq = piece.find('='); eq != std::string_view::npos) value = piece.substr(eq + 1);
    if (auto e = parseEndpoint(value, kDefaultProxyPort, resolve)) {
      out.push_back(*e);
    } else {
      std::string shown = hideUserinfo(piece);
      if (quiet == nullptr || !quiet->contains(shown)) {
        log::Warnf("[appproxy] 系统代理地址解析失败: {}", quote(shown));
      }
      // Recorded even when the warning was held back; otherwise the piece would be warned about
      // again on every second refresh.
      if (failed != nullptr) failed->insert(std::move(shown));
    }
  }
  return out;
}

std::vector<endpoint> pacScriptEndpoints(std::string_view script, const resolveFunc& resolve) {
  // Each lookup blocks the refresh loop, and a script of up to 1 MiB could name a proxy tens of
  // thousands of times: a repeat is not looked up again, and past kMaxPACEntries distinct ones
  // the rest are ignored.
  std::vector<endpoint> out;
  // Holds views into `script`. Keyed by the text, not the result, so a name that failed to resolve
  // is not looked up again either.
  std::unordered_set<std::string_view> seen;
  re2::StringPiece rest(script.data(), script.size());
  re2::StringPiece hostPort;
  while (re2::RE2::FindAndConsume(&rest, pacPattern(), &hostPort)) {
    std::string_view text(hostPort.data(), hostPort.size());
    if (!seen.insert(text).second) continue;
    // The 65th distinct text ends the search before its lookup.
    if (seen.size() > kMaxPACEntries) break;
    if (auto e = parseEndpoint(text, kDefaultProxyPort, resolve)) out.push_back(*e);
  }
  return out;
}

std::vector<endpoint> dedupe(std::vector<endpoint> endpoints) {
  std::unordered_set<uint64_t> seen;
  std::erase_if(endpoints, [&](const endpoint& e) { return !seen.insert(e.key()).second; });
  // A fixed order lets refresh compare lists directly, whichever source named an endpoint first.
  std::ranges::sort(endpoints, {}, &endpoint::key);
  return endpoints;
}

bool toEndpoint(std::span<const endpoint> endpoints, uint32_t ip, uint16_t port) {
  return std::ranges::any_of(endpoints, [&](const endpoint& e) {
    return e.port == port && (e.ip == ip || (loopback(e.ip) && loopback(ip)));
  });
}

namespace {

// The registry and WinHTTP sources, in their order.
template <class Add, class TakePAC>
void collectRegistry(ProxySources& src, Add& add, TakePAC& takePAC) {
  auto useProxy = [](const connectionSettings& c) {
    return (c.flags & connectionSettings::kUseProxyServer) != 0;
  };
  auto useScript = [](const connectionSettings& c) {
    return (c.flags & connectionSettings::kUseAutoConfig) != 0;
  };

  const std::string settings(kInternetSettings);
  auto hkcu = readInternetSettings(src, Hive::CurrentUser, settings);
  add("hkcu", hkcu.enabled, hkcu.server, hkcu.pac);
  auto conn = readConnectionProxyAt(src, Hive::CurrentUser, settings);
  add("connections", useProxy(conn), conn.server, "");
  // The flag comes from the connection value but the address from AutoConfigURL. This covers a
  // script in use while ProxyEnable is 0, when add() ignores the address.
  if (useScript(conn)) takePAC(hkcu.pac);

  // WinHTTP mirrors the browser settings, and is only worth asking when a proxy is on.
  if (hkcu.enabled || useProxy(conn)) {
    if (auto ie = src.CurrentUserIEConfig();
        ie && (!trimSpace(ie->proxy).empty() || !trimSpace(ie->autoConfig).empty())) {
      add("winhttp-ie", true, ie->proxy, ie->autoConfig);
    }
    if (auto def = src.DefaultProxy(); def && def->accessType == DefaultProxyConfig::kNamedProxy &&
                                       !trimSpace(def->proxy).empty()) {
      add("winhttp", true, def->proxy, "");
    }
  }

  for (const auto& sid : userSIDs(src)) {
    // Labels a user by the last part of the SID: one ending in "-1001" becomes "hku/1001".
    std::string label = "hku/" + sid.substr(sid.rfind('-') + 1);
    std::string key = sid + "\\" + settings;
    auto user = readInternetSettings(src, Hive::Users, key);
    add(label, user.enabled, user.server, user.pac);
    auto userConn = readConnectionProxyAt(src, Hive::Users, key);
    add(label + "/conn", useProxy(userConn), userConn.server, "");
    if (!user.enabled && useScript(userConn)) takePAC(user.pac);
  }
}

}  // namespace

proxySourceList collectProxySources(ProxySources& src, std::span<const uint32_t> listed) {
  proxySourceList out;
  std::vector<std::string> entries;
  auto takePAC = [&](std::string_view pac) {
    pac = trimSpace(pac);
    // The first address wins, so the order in which sources are added decides which script is
    // used.
    if (!pac.empty() && out.pac.empty()) out.pac = std::string(pac);
  };
  auto add = [&](const std::string& label, bool enabled, std::string_view server,
                 std::string_view pac) {
    server = trimSpace(server);
    if (enabled && !server.empty()) out.servers.emplace_back(server);
    if (enabled) takePAC(pac);
    // Disabled sources are listed too, so switching one on or off changes the raw text and gets
    // logged.
    entries.push_back(fmt::format("{} enable={} server={}", label, enabled,
                                  describeText(hideServerUserinfo(server))));
  };
  if (src.HasRegistry()) collectRegistry(src, add, takePAC);
  for (const auto& d : src.DesktopSettings(listed)) add(d.label, d.enabled, d.server, d.pac);

  for (const auto& e : entries) {
    if (!out.raw.empty()) out.raw += "; ";
    out.raw += e;
  }
  return out;
}

Result<std::string> fetchPAC(const std::string& address) {
  std::string scheme = schemeOf(address);
  if (scheme == "file") {
    auto path = localFilePath(address);
    if (!path) return fail(path.error());
    return ReadRegularFileWithin(*path, kMaxPACBytes, std::chrono::milliseconds(kPACTimeoutMs));
  }
  if (scheme != "http" && scheme != "https") {
    return fail(errorf("unsupported protocol scheme {}", quote(scheme)));
  }
  static std::once_flag once;
  // curl's global set-up has to come before the first handle, and call_once keeps concurrent
  // fetches from running it twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail(Error("curl_easy_init failed"));
  pacBody body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a server from redirecting the fetch to another kind of URL, such as file:.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kPACMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kPACTimeoutMs);
  // Without this curl may use signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writePAC);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Reaching the size limit counts as success: the part already read is still searched for
  // proxies.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.full)) {
    return fail(Error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  return std::move(body.text);
}

// Returns true only when the endpoints differ. If just the settings' text changed, that is logged
// and the result is false.
bool sysProxy::refresh(Clock::time_point now, const sysProxyDeps& deps) {
  std::vector<uint32_t> listed;
  if (deps.listed) listed = deps.listed();
  auto sources = collectProxySources(deps.sources, listed);
  if (sources.pac != pac_ || (!sources.pac.empty() && now - pacAt_ >= kPACRefetch)) {
    pac_ = sources.pac;
    pacAt_ = now;
    // Cleared before the fetch, so a script that is gone or cannot be read leaves no old endpoints
    // behind.
    pacList_.clear();
    if (!pac_.empty()) pacList_ = pacEndpoints(pac_, deps);
  }
  std::vector<endpoint> found;
  std::set<std::string> failed;
  for (const auto& server : sources.servers) {
    auto eps = parseProxyServer(server, deps.resolve, &failed_, &failed);
    found.insert(found.end(), eps.begin(), eps.end());
  }
  // Replaced, not merged: a piece that keeps failing is warned about once, and again only if it
  // fails after a refresh without that failure.
  failed_ = std::move(failed);
  found.insert(found.end(), pacList_.begin(), pacList_.end());
  found = dedupe(std::move(found));

  if (found == list_ && sources.raw == lastRaw_) return false;
  bool changed = found != list_;
  list_ = std::move(found);
  lastRaw_ = std::move(sources.raw);
  if (list_.empty()) {
    log::Infof("[appproxy] 系统代理未启用或解析为空 ({})", lastRaw_);
  } else {
    log::Infof("[appproxy] 系统代理 {} ({})", joinTexts(list_), lastRaw_);
  }
  return changed;
}

}  // namespace zorv::appproxy
