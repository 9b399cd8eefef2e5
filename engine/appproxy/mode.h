#pragma once

#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace zorv::appproxy {

inline constexpr ErrorId ErrInvalidProxyMode{"invalid proxy mode"};

// "app" or "isolate" from any of their accepted spellings, or ErrInvalidProxyMode.
Result<std::string> ParseMode(std::string_view text);
// ParseMode, falling back to "app".
std::string CoerceMode(std::string_view text);
// The mode's name as the log shows it.
std::string_view ModeLabel(std::string_view mode);

}  // namespace zorv::appproxy
