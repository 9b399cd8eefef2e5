#pragma once

// The shell's side of the bridge script: the script itself, the page's request record and
// the reply and event forms the script reads.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop_common/result.h"

namespace shell {

// The random token of this process. The bridge keeps it in its closure (top frame only) and
// sends it with every message; the host refuses messages without it, since the message handler
// is visible to every frame of a page.
const std::string& bridge_token();
// The token with which the host delivers events; the bridge ignores deliveries without it.
const std::string& bridge_event_token();

// The bridge script with this process's tokens.
std::string bridge_script();
std::string bridge_script(std::string_view token, std::string_view event_token);

// The script of renderer validation runs, with this process's command token. It looks at the
// page at fixed moments after "load"; `slowdown` multiplies them, for test builds only.
std::string renderer_validation_script(unsigned slowdown = 1);

// The script that delivers `event` with `payload_json` to the bridge of one window.
std::string bridge_event_script(std::string_view event, std::string_view payload_json);

// The argument object of `desktop_command`.
struct DesktopRequest {
  std::uint64_t protocol_version = 0;
  std::string channel;
  nlohmann::json args = nlohmann::json::array();
};

// Decodes the keys in order; an error names the command and the key, as an argument decoder
// of the webview framework would.
std::expected<DesktopRequest, std::string> decode_desktop_request(const nlohmann::json& payload);

// A page message as the bridge posts it: {"token", "command", "payload"}.
struct BridgeMessage {
  std::string command;
  nlohmann::json payload;
};

// Nothing when the body is not such a message or its token is not this process's.
std::optional<BridgeMessage> read_bridge_message(std::string_view body, std::string_view token);

// The reply text the bridge reads: {"ok":true,"value":...} or {"ok":false,"error":"CODE"}.
std::string encode_reply(const CommandResult& result);

}  // namespace shell
