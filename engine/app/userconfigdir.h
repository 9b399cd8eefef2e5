#pragma once

#include <optional>
#include <string>

#include "engine/common/error.h"
#include "engine/common/settings.h"

namespace zorv::app {

// The user's configuration folder as the platform reports it: $XDG_CONFIG_HOME or ~/.config
// here, the roaming application-data folder (%AppData%) on Windows.
Result<std::string> userConfigDir(const EnvLookup& env);

// A variable of the process's environment in UTF-8; none when it is not set. On Windows it is
// read as wide text: the narrow environment is in the legacy code page, which garbles a profile
// path with a name outside it.
std::optional<std::string> processEnv(const char* name);

}  // namespace zorv::app
