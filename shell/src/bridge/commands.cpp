/*
 * Holds the channel and event names of the desktop protocol and answers membership questions about
 * them. A channel is first a question for is_desktop_command; is_shell_channel then separates
 * those the shell serves from those it relays. Lookups are linear, exact and case-sensitive, and
 * the tables are constant, so they need no lock.
 */
#include "shell/src/bridge/commands.h"

#include <algorithm>

namespace shell {

// Keep the size here and in the header in step with the list. An extra entry fails to compile, but
// a missing one leaves an empty name at the end, and is_desktop_command("") would then be true.
const std::array<std::string_view, 70> DESKTOP_COMMANDS = {
    "app:httpRequest",
    "app:cancelHttpRequest",
    "app:startDragging",
    "app:getDiagnosticsContext",
    "app:openDiagnosticsWindow",
    "appProxy:getState",
    "appProxy:setAccount",
    "appProxy:connect",
    "appProxy:configureRoutes",
    "appProxy:disableRoutes",
    "appProxy:diagnostic",
    "appProxy:disconnect",
    "appProxy:setMode",
    "appProxy:updateApps",
    "appProxy:repairService",
    "applications:scanAI",
    "applications:pick",
    "applications:readDropped",
    "getOsInfo",
    "app:getAppVersion",
    "app:controlWindow",
    "app:isWindowMaximized",
    "app:isWindowAlwaysOnTop",
    "app:toggleWindowAlwaysOnTop",
    "app:getAppProtocol",
    "app:getLoginCredentials",
    "app:saveLoginCredentials",
    "app:openExternal",
    "app:openOAuthExternal",
    "app:openPaymentWindow",
    "app:closePaymentWindow",
    "app:setSystemTheme",
    "app:saveSoftConfig",
    "app:getSoftConfig",
    "app:checkForUpdates",
    "app:getUpdateState",
    "app:hasUpdate",
    "app:quitAndInstall",
    "app:showLogDir",
    "app:isMainWindow",
    "app:showCurrentWebviewWindow",
    "app:applyFrontendUpdate",
    "app:setLocale",
    "app:setTrayConnectEnabled",
    "app:expandWindowHeight",
    "app:getWindowHeightExpanded",
    "app:toggleWindowHeight",
    "quenlarkEngine:getStatus",
    "quenlarkEngine:getTrafficStats",
    "quenlarkEngine:listProxies",
    "quenlarkEngine:refresh",
    "quenlarkEngine:setProxy",
    "quenlarkEngine:checkProxy",
    "quenlarkEngine:delProxy",
    "quenlarkEngine:delProxiesByIp",
    "quenlarkEngine:delProxies",
    "quenlarkEngine:releaseProxiesExcept",
    "quenlarkEngine:switchUser",
    "quenlarkEngine:getActiveUser",
    "quenlarkEngine:getResourceState",
    "quenlarkEngine:checkForUpdates",
    "quenlarkEngine:applyUpdate",
    "systemProxy:getState",
    "systemProxy:enable",
    "systemProxy:disable",
    "systemProxy:restoreOnLogin",
    "systemProxy:suspend",
    "systemProxy:clearTarget",
    "settings:get",
    "settings:update",
};

// The two update events here are spelled exactly as UpdateStates emits them, so a rename has to be
// made in both places. The validation and restart events of the header are not listed, and
// is_desktop_event is false for them.
const std::array<std::string_view, 8> DESKTOP_EVENTS = {
    "appProxy:diagnosticStep", "appProxy:stateChanged",    "app:updateState",
    "app:paymentWindowClosed", "app:trayConnectRequested", "quenlarkEngine:resourceState",
    "oauth2:google-callback",  "systemProxy:stateChanged",
};

// Each entry also stands in DESKTOP_COMMANDS, which leaves 70 - 21 = 49 channels to relay. A new
// shell channel has to be added to both lists.
const std::array<std::string_view, 21> SHELL_CHANNELS = {
    "app:startDragging",
    "app:getDiagnosticsContext",
    "app:openDiagnosticsWindow",
    "app:getAppVersion",
    "app:controlWindow",
    "app:isWindowMaximized",
    "app:isWindowAlwaysOnTop",
    "app:toggleWindowAlwaysOnTop",
    "app:getAppProtocol",
    "app:openOAuthExternal",
    "app:openPaymentWindow",
    "app:closePaymentWindow",
    "app:setSystemTheme",
    "app:isMainWindow",
    "app:showCurrentWebviewWindow",
    "app:applyFrontendUpdate",
    "app:setLocale",
    "app:setTrayConnectEnabled",
    "app:expandWindowHeight",
    "app:getWindowHeightExpanded",
    "app:toggleWindowHeight",
};

bool is_desktop_command(std::string_view channel) {
  return std::ranges::find(DESKTOP_COMMANDS, channel) != DESKTOP_COMMANDS.end();
}

bool is_desktop_event(std::string_view event) {
  return std::ranges::find(DESKTOP_EVENTS, event) != DESKTOP_EVENTS.end();
}

// False means either relayed or unknown: "app:getUpdateState" is a listed command and gives false,
// and so does a misspelt name. Only is_desktop_command tells the two apart.
bool is_shell_channel(std::string_view channel) {
  return std::ranges::find(SHELL_CHANNELS, channel) != SHELL_CHANNELS.end();
}

}  // namespace shell
