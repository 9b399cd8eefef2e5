#include "engine/proxy/api/decode.h"

#include <sstream>

#include "engine/common/jsondepth.h"
#include "engine/common/text.h"
#include "engine/proxy/socks/hostname.h"

namespace zorv::api {
namespace {

using Json = nlohmann::json;

// Query-string unescaping: "+" is a blank, "%XX" a byte; a malformed escape leaves the text as is.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The first value of `name` in the query, or empty.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = unescapeQuery(pair.substr(0, eq));
    if (key == name) {
      return eq == std::string_view::npos ? std::string{} : unescapeQuery(pair.substr(eq + 1));
    }
  }
  return {};
}

// Reads the first JSON value of the body; what follows it is not looked at. The error names
// the fault and its position only: bodies carry upstream passwords.
Result<Json> decodeFirstValue(const std::string& body) {
  if (trimSpace(body).empty()) return fail(Error("EOF"));
  if (!jsonNestingWithin(body)) return fail(Error("JSON nested too deeply"));
  std::istringstream in(body);
  Json j;
  try {
    in >> j;
  } catch (const Json::parse_error& e) {
    return fail(errorf("syntax error at byte {}", e.byte));
  }
  return j;
}

// An object member matched without regard to case; an exact match wins.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

Status requireObjectOrNull(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return fail(errorf("cannot decode a JSON {} into {}", j.type_name(), what));
}

Result<config::ProxyConfig> decodeProxy(const std::string& body) {
  auto j = decodeFirstValue(body);
  if (!j) return fail(j.error());
  if (auto ok = requireObjectOrNull(*j, "a proxy record"); !ok) return fail(ok.error());
  if (j->is_null()) return config::ProxyConfig{};
  auto proxy = config::ProxyConfigFromJson(*j);
  // Credentials inside the address would be repeated by every error and log line about it.
  if (proxy && proxy->Addr.find('@') != std::string::npos)
    return fail(Error("field addr: the user name and password go in their own fields"));
  // The host goes on the wire as text (a proxy hop's CONNECT line and Host header) and into log
  // lines: a line break or an IPv6 zone in it would be sent or logged as it is.
  if (proxy && !proxy->Addr.empty()) {
    if (auto hp = config::SplitAddr(proxy->Addr); hp && !socks::IsValidHost(hp->host))
      return fail(Error("field addr: the host is no host name or IP address"));
  }
  return proxy;
}

Result<std::vector<std::string>> decodeApps(const std::string& body) {
  auto j = decodeFirstValue(body);
  if (!j) return fail(j.error());
  if (auto ok = requireObjectOrNull(*j, "an application list"); !ok) return fail(ok.error());
  std::vector<std::string> apps;
  const Json* v = member(*j, "apps");
  if (v == nullptr || v->is_null()) return apps;
  if (!v->is_array()) return fail(Error("field apps: want an array"));
  for (const Json& name : *v) {
    if (!name.is_string()) return fail(Error("field apps: want texts"));
    apps.push_back(name.get<std::string>());
  }
  return apps;
}

// The "mode" member as raw JSON text without its surrounding double quotes, so a JSON string
// and a JSON number are both accepted.
Result<std::string> decodeMode(const std::string& body) {
  auto j = decodeFirstValue(body);
  if (!j) return fail(j.error());
  if (auto ok = requireObjectOrNull(*j, "a mode"); !ok) return fail(ok.error());
  const Json* v = member(*j, "mode");
  std::string raw = v == nullptr ? std::string{} : v->dump();
  size_t b = raw.find_first_not_of('"');
  size_t e = raw.find_last_not_of('"');
  raw = b == std::string::npos ? std::string{} : raw.substr(b, e - b + 1);
  if (raw.empty()) return fail(Error("mode is missing"));
  return raw;
}

bool validUserID(std::string_view id) {
  bool clean = true;
  bool utf8 = forEachCodePoint(id, [&](char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) clean = false;
  });
  return utf8 && clean;
}

}  // namespace zorv::api
