#include "engine/proxy/config/proxyconfig.h"

#include <algorithm>
#include <cctype>

namespace zorv::config {
namespace {

std::string normalizedProtocol(std::string_view p) {
  auto first = p.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  auto last = p.find_last_not_of(" \t\r\n\v\f");
  std::string s(p.substr(first, last - first + 1));
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool ProxyConfig::IsNoProxy() const { return Protocol == "noproxy"; }
bool ProxyConfig::IsHTTP() const { return normalizedProtocol(Protocol) == "http"; }
bool ProxyConfig::IsSOCKS5() const { return normalizedProtocol(Protocol) == "socks5"; }
bool ProxyConfig::IsSupportedTargetProtocol() const { return IsHTTP() || IsSOCKS5(); }
bool ProxyConfig::NeedAuth() const { return !UserName.empty() && !Password.empty(); }

std::string ProxyConfig::String() const {
  if (!UserName.empty() || !Password.empty()) return fmt::format("{}://***@{}", Protocol, Addr);
  return fmt::format("{}://{}", Protocol, Addr);
}

std::string ProxyConfig::DedupKey() const {
  std::string addr = Addr;
  if (auto hp = SplitAddr(Addr)) addr = JoinAddr(hp->first, hp->second);
  std::string key = addr;
  key.push_back('\0');
  key += UserName;
  key.push_back('\0');
  key += Password;
  return key;
}

bool ProxyConfig::SameTarget(const ProxyConfig* other) const {
  return other != nullptr && DedupKey() == other->DedupKey();
}

Result<std::pair<std::string, std::string>> SplitAddr(std::string_view addr) {
  if (addr.empty()) return std::pair<std::string, std::string>{};
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return fail(errorf("address {}: missing port in address", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail(errorf("address {}: missing ']' in address", addr));
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail(errorf("address {}: unexpected '[' in address", addr));
  } else {
    if (host.find(':') != std::string_view::npos)
      return fail(errorf("address {}: too many colons in address", addr));
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail(errorf("address {}: unexpected '[' in address", addr));
  }
  if (port.find_first_of("[]") != std::string_view::npos)
    return fail(errorf("address {}: unexpected ']' in address", addr));
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

std::string JoinAddr(std::string_view host, std::string_view port) {
  if (port.empty()) return std::string(host);
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace zorv::config
