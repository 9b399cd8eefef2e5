#pragma once

#include <string>

#include "engine/common/error.h"
#include "engine/common/settings.h"

namespace zorv::app {

// Names the engine's data folder under the user's configuration folder.
inline constexpr const char* kAppName = "QuenlarkEngineData";

// The data folder, created (0700, parents included) when missing. Errors: "resolve config dir:
// <reason>" or "create app data dir: <reason>".
Result<std::string> appDataDir(const EnvLookup& env);
Result<std::string> appDataDir();

// The log threshold of a running engine: INFO.
void SetLog();

}  // namespace zorv::app
