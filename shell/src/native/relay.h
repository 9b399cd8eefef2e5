#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop_common/result.h"

namespace shell {

struct App;

// The blocking bodies of relayed channels: the native host's answer, unchanged. After
// "appProxy:connect", "appProxy:disconnect" and "appProxy:getState" the proxy state also goes
// to the tray.
CommandResult relay_native_command(App& app, std::string_view channel, const nlohmann::json& args);
CommandResult relay_set_locale(App& app, const nlohmann::json& args);

}  // namespace shell
