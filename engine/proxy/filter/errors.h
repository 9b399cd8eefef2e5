#pragma once

#include "engine/common/error.h"

namespace zorv::filter {

// Outcomes of the domain filter. Callers test the values, never the text.
inline constexpr ErrorId ErrDomainBlocked{"domain blocked"};
inline constexpr ErrorId ErrIPAddressBlocked{"ip address blocked"};
inline constexpr ErrorId ErrDomainNotInWhitelist{"domain not in whitelist"};
inline constexpr ErrorId ErrRateLimitExceeded{"rate limit exceeded"};

}  // namespace zorv::filter
