/*
 * Fills this process's tokens into the generated scripts and translates between page messages and
 * C++ records. An incoming body goes through read_bridge_message, which checks the token, and its
 * payload through decode_desktop_request; the outcome returns through encode_reply. Events travel
 * the other way, as a script that calls the page with the event token.
 */
#include "shell/src/bridge/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "shell/src/bridge/commands.h"
#include "shell/src/base/generated.h"

namespace shell {
namespace {

constexpr std::string_view kTokenPlaceholder = "__QUENLARK_BRIDGE_TOKEN__";
constexpr std::string_view kEventTokenPlaceholder = "__QUENLARK_EVENT_TOKEN__";
constexpr std::string_view kSlowdownPlaceholder = "__QUENLARK_VALIDATION_SLOWDOWN__";

// Replaces the first occurrence only, and leaves the script as it is when the placeholder is
// absent. The value goes in unescaped, which suits hexadecimal tokens and decimal numbers.
void fill(std::string& script, std::string_view placeholder, std::string_view value) {
  auto at = script.find(placeholder);
  if (at != std::string::npos) script.replace(at, placeholder.size(), value);
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random source for the bridge token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xa7 becomes "a7" and 32 bytes give 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both. Its running
// time does not depend on where the contents differ.
bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string missing(std::string_view key) {
  return "invalid args `request` for command `desktop_command`: missing field `" +
         std::string(key) + "`";
}

std::string invalid(std::string_view key, std::string_view want) {
  return "invalid args `request` for command `desktop_command`: invalid type for field `" +
         std::string(key) + "`, expected " + std::string(want);
}

}  // namespace

const std::string& bridge_token() {
  // Created once, on the first call, even when threads race for it. If random_token throws,
  // nothing is stored and the next call tries again.
  static const std::string token = random_token();
  return token;
}

const std::string& bridge_event_token() {
  static const std::string token = random_token();
  return token;
}

std::string bridge_script() { return bridge_script(bridge_token(), bridge_event_token()); }

std::string bridge_script(std::string_view token, std::string_view event_token) {
  std::string script(generated::kBridgeScriptTemplate);
  fill(script, kTokenPlaceholder, token);
  fill(script, kEventTokenPlaceholder, event_token);
  return script;
}

std::string renderer_validation_script(unsigned slowdown) {
  std::string script(generated::kRendererValidationScriptTemplate);
  fill(script, kTokenPlaceholder, bridge_token());
  fill(script, kSlowdownPlaceholder, std::to_string(slowdown));
  return script;
}

// The names and the token are dumped as JSON to become quoted, escaped script literals. The
// payload is pasted in as it stands, so it must already be JSON text; an empty one becomes null.
// In a window without the entry function the script does nothing.
std::string bridge_event_script(std::string_view event, std::string_view payload_json) {
  using nlohmann::json;
  const std::string entry = json(std::string(kEventEntryName)).dump();
  return "(function(){var f=window[" + entry + "];if(typeof f==='function')f(" +
         json(bridge_event_token()).dump() + "," + json(std::string(event)).dump() + "," +
         std::string(payload_json.empty() ? "null" : payload_json) + ");})();";
}

// Stops at the first key that is absent or of the wrong type, and ignores unknown keys. Whether
// the version and the channel are acceptable is not decided here.
std::expected<DesktopRequest, std::string> decode_desktop_request(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::unexpected(invalid("request", "a map"));
  DesktopRequest r;
  auto version = payload.find("protocolVersion");
  if (version == payload.end()) return std::unexpected(missing("protocolVersion"));
  auto parsed = json_u64(*version);
  if (!parsed) return std::unexpected(invalid("protocolVersion", "u64"));
  r.protocol_version = *parsed;
  auto channel = payload.find("channel");
  if (channel == payload.end()) return std::unexpected(missing("channel"));
  if (!channel->is_string()) return std::unexpected(invalid("channel", "a string"));
  r.channel = channel->get<std::string>();
  auto args = payload.find("args");
  if (args == payload.end()) return std::unexpected(missing("args"));
  if (!args->is_array()) return std::unexpected(invalid("args", "a sequence"));
  r.args = *args;
  return r;
}

std::optional<BridgeMessage> read_bridge_message(std::string_view body, std::string_view token) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // fails the next test.
  auto msg = nlohmann::json::parse(body, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto t = msg.find("token");
  auto command = msg.find("command");
  if (t == msg.end() || !t->is_string() || command == msg.end() || !command->is_string()) {
    return std::nullopt;
  }
  if (!same_token(t->get_ref<const std::string&>(), token)) return std::nullopt;
  BridgeMessage out;
  out.command = command->get<std::string>();
  auto payload = msg.find("payload");
  // Without a "payload" key the payload stays null, which decode_desktop_request answers with
  // "expected a map".
  if (payload != msg.end()) out.payload = *payload;
  return out;
}

std::string encode_reply(const CommandResult& result) {
  nlohmann::json reply;
  if (result) {
    reply = {{"ok", true}, {"value", *result}};
  } else {
    reply = {{"ok", false}, {"error", result.error()}};
  }
  // Text that is not valid UTF-8 (a relayed value cannot carry any) is replaced, never thrown.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell
