#pragma once

// Where a listed program's connection or datagram goes: through the upstream, straight to the
// target, or nowhere. Shared by the relay and the UDP sessions.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/error.h"

namespace zorv::appproxy {

enum class Route { Upstream, Direct };

// What the decision reads of the rest of the engine; tests replace any of it.
struct RoutePolicy {
  std::function<bool()> overseas{};
  std::function<bool()> appNamesLoaded{};
  // (kind, listed) of a process name in the application-name whitelist.
  std::function<std::pair<std::string, bool>(std::string_view)> appKind{};
  // The domain filter: no error when the target may use the upstream.
  std::function<Status(std::string_view)> check{};
};

// The region flags, the remote configuration's application names and the published filter.
const RoutePolicy& systemRoutePolicy();

// The route for `target` (a domain or an IP address) of the process named `name`; an error
// means refuse.
Result<Route> routeRelay(std::string_view name, std::string_view target,
                         const RoutePolicy& policy = systemRoutePolicy());

}  // namespace zorv::appproxy
