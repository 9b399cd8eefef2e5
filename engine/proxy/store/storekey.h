#pragma once

#include <string>

#include "engine/common/error.h"
#include "engine/common/settings.h"

namespace zorv::store {

// The installation's key file in the database folder: 64 hex digits, mode 0600.
inline constexpr const char* kStoreKeyFile = "store.key";

// The 32-byte store key: the configured `storeKey` when set (so a database of an earlier
// installation stays readable), else the key in `folder`/store.key, created once with a fresh
// random key when missing.
Result<std::string> ResolveStoreKey(const Settings& s, const std::string& folder);

}  // namespace zorv::store
