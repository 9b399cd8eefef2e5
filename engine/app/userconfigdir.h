#pragma once

#include <string>

#include "engine/common/error.h"
#include "engine/common/settings.h"

namespace zorv::app {

// The user's configuration folder as the platform reports it: $XDG_CONFIG_HOME or ~/.config
// here, the roaming application-data folder (%AppData%) on Windows.
Result<std::string> userConfigDir(const EnvLookup& env);

}  // namespace zorv::app
