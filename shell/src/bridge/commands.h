#pragma once

// The desktop command protocol between the page and the shell: one source for the shell and,
// through the build's code generator, for the bridge script's tables.

#include <array>
#include <cstdint>
#include <string_view>

namespace shell {

inline constexpr std::uint64_t DESKTOP_PROTOCOL_VERSION = 1;

// The runtime word the bridge publishes as `desktopAPI.runtime`; the page refuses any other.
inline constexpr std::string_view DESKTOP_RUNTIME = "webkit";

// The built-in pages are served from our own URL scheme. Custom schemes have no tuple origin
// under the URL Standard, so trust compares scheme "://" host against this text.
inline constexpr std::string_view kPageScheme = "quenlark-app";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "quenlark-app://localhost";
// The two loopback origins of the development page servers.
inline constexpr std::string_view kLoopbackOrigins[] = {"http://127.0.0.1:5187",
                                                        "http://127.0.0.1:5175"};
inline constexpr std::string_view kPagePathPrefix = "/quenlark/";

// The name of the page message handler of bridge windows.
inline constexpr std::string_view kMessageHandlerName = "quenlark";

// The page-side function through which the host delivers events to the bridge; it ignores
// calls without the process token.
inline constexpr std::string_view kEventEntryName = "__quenlarkBridgeEvent";

// The page's one shell command.
inline constexpr std::string_view kDesktopCommand = "desktop_command";

// The 70 accepted channels, in their fixed order.
extern const std::array<std::string_view, 70> DESKTOP_COMMANDS;

// The page events that the native host may push, in their fixed order.
extern const std::array<std::string_view, 8> DESKTOP_EVENTS;

// The one further event the bridge's `on` accepts.
inline constexpr std::string_view kValidationEvent = "poc:validation-event";
// The event only the bridge itself listens to.
inline constexpr std::string_view kNativeRestartedEvent = "native:restarted";

// The 21 channels the shell serves itself; every other listed channel is relayed.
extern const std::array<std::string_view, 21> SHELL_CHANNELS;

bool is_desktop_command(std::string_view channel);
bool is_desktop_event(std::string_view event);
bool is_shell_channel(std::string_view channel);

}  // namespace shell
