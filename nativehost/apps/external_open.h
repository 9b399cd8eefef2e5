#pragma once

// "app:openExternal" and "app:showLogDir": the user's default program (xdg-open) for a web
// address or the log folder.

#include <filesystem>
#include <nlohmann/json.hpp>

#include "nativehost/host/engine_channels.h"

namespace nativehost {

// args: [address]; only http and https addresses are opened.
Reply open_external(const nlohmann::json& args);

// The engine's log folder, or the shell's data folder before the engine wrote a log.
Reply show_log_dir(const std::filesystem::path& data_dir);

}  // namespace nativehost
