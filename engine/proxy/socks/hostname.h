#pragma once

#include <string_view>

#include "engine/common/error.h"

namespace zorv::socks {

// Longest name a local port takes; anything longer is refused before it is looked at further.
inline constexpr size_t kMaxHostName = 253;

inline constexpr ErrorId ErrInvalidTarget{"invalid target"};

// A DNS name (letters, digits, '-', '_' and dots; labels of 1 to 63 bytes; at most 253 bytes,
// one final dot allowed) or an IP literal without a zone.
bool IsValidHost(std::string_view host);

// Whether `target` splits into a valid host and a decimal port (0 to 65535). The error wraps
// ErrInvalidTarget and shows only a short escaped prefix of the target.
Status CheckTarget(std::string_view target);

}  // namespace zorv::socks
