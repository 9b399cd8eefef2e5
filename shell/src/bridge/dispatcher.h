#pragma once

// The shell's side of `desktop_command`: admission, the channels the shell serves itself, the
// relay to the native host and the "poc:" validation channels.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "desktop_common/result.h"
#include "shell/src/ui/host.h"

namespace shell {

struct App;

// Runs on a worker thread; window work is handed to the UI thread and awaited.
CommandResult dispatch_desktop_command(App& app, std::string_view caller_label,
                                       std::uint64_t protocol_version, std::string_view channel,
                                       const nlohmann::json& args);

// Absent without a value; otherwise a non-empty string of decimal digits with at most one
// leading "+", fitting 64 bits, else "INVALID_ARGUMENT".
std::expected<std::optional<std::uint64_t>, ErrorCode> parse_u64_arg(const nlohmann::json* value);

// The host's page message handler (UI thread): checks the bridge token and the access table,
// decodes the request and runs the dispatcher as its own task on the blocking pool; the reply
// follows from that task.
void route_page_message(App& app, ui::PageMessage message, ui::PageReply reply);

// The prefix of the answer to an unknown "poc:" channel.
inline constexpr std::string_view kValidationCapabilityError = "VALIDATION_CAPABILITY_MISSING";

}  // namespace shell
