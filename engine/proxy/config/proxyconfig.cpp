/*
 * Turns proxy records into and out of JSON and answers questions about them. Both
 * ProxyConfigFromJson overloads and ParseProxyConfig end in one template, fromJson, while ToJson
 * goes through to_json. SplitAddr and JoinAddr are inverse steps that DedupKey runs in turn, so
 * that SameTarget compares addresses in one spelling.
 */
#include "engine/proxy/config/proxyconfig.h"

#include <algorithm>

#include "engine/common/text.h"

namespace zorv::config {
namespace {

std::string trimLower(std::string_view s) { return toLower(trimSpace(s)); }

template <class Json>
Result<ProxyConfig> fromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("proxy config: not a JSON object"));
  struct Field {
    std::string_view key;
    std::string ProxyConfig::*member;
  };
  // A new key needs a row here and a line in to_json, or it is lost in one direction.
  static constexpr Field kFields[] = {{"addr", &ProxyConfig::Addr},
                                      {"user_name", &ProxyConfig::UserName},
                                      {"password", &ProxyConfig::Password},
                                      {"protocol", &ProxyConfig::Protocol}};
  ProxyConfig c;
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (const auto& f : kFields) {
      if (!equalFoldASCII(it.key(), f.key)) continue;
      // Null leaves the field as it stands: {"Addr":"a:1","ADDR":null} keeps "a:1".
      if (it.value().is_null()) break;
      // The message names the key but not the value, so a malformed password is not echoed.
      if (!it.value().is_string()) return fail(errorf("proxy config: {} is not a string", f.key));
      c.*f.member = it.value().template get<std::string>();
      break;
    }
  }
  return c;
}

}  // namespace

bool ProxyConfig::IsNoProxy() const { return Protocol == "noproxy"; }
bool ProxyConfig::IsHTTP() const { return trimLower(Protocol) == "http"; }
bool ProxyConfig::IsSOCKS5() const { return trimLower(Protocol) == "socks5"; }
bool ProxyConfig::IsSupportedTargetProtocol() const { return IsHTTP() || IsSOCKS5(); }
bool ProxyConfig::NeedAuth() const { return !UserName.empty() && !Password.empty(); }

std::string ProxyConfig::String() const {
  // One part is enough to mask, although NeedAuth wants both.
  if (!UserName.empty() || !Password.empty()) return fmt::format("{}://***@{}", Protocol, Addr);
  return fmt::format("{}://{}", Protocol, Addr);
}

std::string ProxyConfig::DedupKey() const {
  auto hp = SplitAddr(Addr);
  // An address that does not split goes in raw. "h:" splits into "h" and no port and is joined as
  // "h", so it equals a bare "h".
  std::string key = hp ? JoinAddr(hp->host, hp->port) : Addr;
  key += '\0';
  key += UserName;
  key += '\0';
  key += Password;
  return key;
}

bool ProxyConfig::SameTarget(const ProxyConfig* other) const {
  return other != nullptr && DedupKey() == other->DedupKey();
}

Result<HostPort> SplitAddr(std::string_view addr) {
  if (addr.empty()) return HostPort{};
  auto parts = splitHostPort(addr);
  if (!parts) return fail(parts.error());
  return HostPort{std::move(parts->first), std::move(parts->second)};
}

std::string JoinAddr(std::string_view host, std::string_view port) {
  if (port.empty()) return std::string(host);
  // Without brackets the host's own colons would run into the port's.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<ProxyConfig> ProxyConfigFromJson(const nlohmann::ordered_json& j) { return fromJson(j); }
// This type iterates in sorted key order, so "addr" beats "Addr" wherever they stood in the text.
Result<ProxyConfig> ProxyConfigFromJson(const nlohmann::json& j) { return fromJson(j); }

Result<ProxyConfig> ParseProxyConfig(std::string_view text) {
  // The false turns exceptions off; bad text comes back as a discarded value instead.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(Error("proxy config: invalid JSON"));
  return fromJson(j);
}

nlohmann::ordered_json ToJson(const ProxyConfig& c) {
  nlohmann::ordered_json j;
  to_json(j, c);
  return j;
}

void to_json(nlohmann::ordered_json& j, const ProxyConfig& c) {
  // Whatever j held before is replaced.
  j = nlohmann::ordered_json::object();
  j["addr"] = c.Addr;
  j["user_name"] = c.UserName;
  j["password"] = c.Password;
  j["protocol"] = c.Protocol;
}

}  // namespace zorv::config
