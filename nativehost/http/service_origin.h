#pragma once

// The one origin the page's requests may reach: scheme, host and port of the service.

#include <optional>
#include <string>
#include <string_view>

namespace nativehost {

// "scheme://host:port" in lower case with the port always written; nothing for a URL that is
// not absolute http(s), or that carries a user name or password.
std::optional<std::string> url_origin(std::string_view url);

// The configured service origin: $QUENLARK_SERVICE_ORIGIN when set, else the built-in one.
// Nothing when neither is a usable origin.
std::optional<std::string> configured_service_origin();

}  // namespace nativehost
