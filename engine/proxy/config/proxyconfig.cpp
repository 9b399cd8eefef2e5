#include "engine/proxy/config/proxyconfig.h"

#include <algorithm>

namespace zorv::config {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimLower(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

Error addrError(std::string_view addr, std::string_view why) {
  return errorf("address {}: {}", addr, why);
}

template <class Json>
Result<ProxyConfig> fromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("proxy config: not a JSON object"));
  struct Field {
    std::string_view key;
    std::string ProxyConfig::*member;
  };
  static constexpr Field kFields[] = {{"addr", &ProxyConfig::Addr},
                                      {"user_name", &ProxyConfig::UserName},
                                      {"password", &ProxyConfig::Password},
                                      {"protocol", &ProxyConfig::Protocol}};
  ProxyConfig c;
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (const auto& f : kFields) {
      if (!equalFoldAscii(it.key(), f.key)) continue;
      if (it.value().is_null()) break;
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
  if (!UserName.empty() || !Password.empty()) return fmt::format("{}://***@{}", Protocol, Addr);
  return fmt::format("{}://{}", Protocol, Addr);
}

std::string ProxyConfig::DedupKey() const {
  auto hp = SplitAddr(Addr);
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
  size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return fail(addrError(addr, "missing port in address"));
  std::string_view host;
  size_t j = 0, k = 0;
  if (addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail(addrError(addr, "missing ']' in address"));
    if (end + 1 == addr.size()) return fail(addrError(addr, "missing port in address"));
    if (end + 1 != i) {
      if (addr[end + 1] == ':') return fail(addrError(addr, "too many colons in address"));
      return fail(addrError(addr, "missing port in address"));
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return fail(addrError(addr, "too many colons in address"));
    }
  }
  if (addr.find('[', j) != std::string_view::npos) {
    return fail(addrError(addr, "unexpected '[' in address"));
  }
  if (addr.find(']', k) != std::string_view::npos) {
    return fail(addrError(addr, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(addr.substr(i + 1))};
}

std::string JoinAddr(std::string_view host, std::string_view port) {
  if (port.empty()) return std::string(host);
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<ProxyConfig> ProxyConfigFromJson(const nlohmann::ordered_json& j) { return fromJson(j); }
Result<ProxyConfig> ProxyConfigFromJson(const nlohmann::json& j) { return fromJson(j); }

Result<ProxyConfig> ParseProxyConfig(std::string_view text) {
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
  j = nlohmann::ordered_json::object();
  j["addr"] = c.Addr;
  j["user_name"] = c.UserName;
  j["password"] = c.Password;
  j["protocol"] = c.Protocol;
}

}  // namespace zorv::config
