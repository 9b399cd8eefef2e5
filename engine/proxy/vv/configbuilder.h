#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/pkg/core/config.h"

namespace zorv::vv {

// The upstream proxy that the core reaches through a node: the fields of a ProxyConfig.
struct ChainUpstream {
  std::string addr;  // host:port, IPv6 hosts in brackets
  std::string userName;
  std::string password;
  std::string protocol;  // "http", "socks5" or "noproxy"
  bool operator==(const ChainUpstream&) const = default;
};

// The core's configuration document for one node (its configuration text, whose "outbounds"
// are used) with the upstream, when given and not "noproxy", chained behind the node's first
// upstream outbound as the outbound "target".
Result<std::string> BuildChainedConfig(std::string_view base,
                                       const std::optional<ChainUpstream>& upstream);

// BuildChainedConfig loaded into the core: the document the core runs, or why it refuses the node.
Result<core::Config> LoadChainedConfig(std::string_view base,
                                       const std::optional<ChainUpstream>& upstream);

// The "target" outbound that reaches `upstream` through the outbound tagged `upstreamTag`.
Result<nlohmann::ordered_json> buildTargetOutbound(const ChainUpstream& upstream,
                                                   std::string_view upstreamTag);

}  // namespace zorv::vv
