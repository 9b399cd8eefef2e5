#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace zorv::config {

// One upstream proxy the user bought. Shared by pointer between a local port, its servers and
// their connectors and never changed while shared.
struct ProxyConfig {
  std::string Addr;      // host:port; an IPv6 host in square brackets
  std::string UserName;  // may be empty
  std::string Password;  // may be empty
  std::string Protocol;  // "http", "socks5" or "noproxy"

  // Exactly "noproxy": no upstream of the user's own.
  bool IsNoProxy() const;
  // "http" / "socks5" after trimming white space and lower-casing.
  bool IsHTTP() const;
  bool IsSOCKS5() const;
  bool IsSupportedTargetProtocol() const;
  // Credentials are sent only when both parts are set.
  bool NeedAuth() const;
  // The only form in which a record may reach a log line: credentials become "***".
  std::string String() const;
  // The upstream's identity: normalised address, user name and password joined by NUL bytes.
  std::string DedupKey() const;
  // Whether both records name the same upstream; false when either is absent.
  bool SameTarget(const ProxyConfig* other) const;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, allowing a bracketed IPv6 host; the empty text gives two empty
// parts. The port is not checked to be a number.
Result<HostPort> SplitAddr(std::string_view addr);

// host:port, with brackets around a host that contains a colon; the host alone when the port is
// empty.
std::string JoinAddr(std::string_view host, std::string_view port);

// Reads a record from a JSON object: keys match without regard to case, the last match wins,
// unknown keys are ignored and a missing or null key leaves the field empty.
Result<ProxyConfig> ProxyConfigFromJson(const nlohmann::ordered_json& j);
Result<ProxyConfig> ProxyConfigFromJson(const nlohmann::json& j);
// Parses JSON text; keeps the document's key order so that a later duplicate key wins.
Result<ProxyConfig> ParseProxyConfig(std::string_view text);

// All four keys, always, in the order addr, user_name, password, protocol.
nlohmann::ordered_json ToJson(const ProxyConfig& c);
void to_json(nlohmann::ordered_json& j, const ProxyConfig& c);

}  // namespace zorv::config
