/*
 * Converts the app proxy's state between its live form, the JSON given out and the record of a
 * saved connection. saved_from and to_json lead from live state to the record;
 * parse_saved_connection and apply_saved lead back. Input for a new connection is refused whole on
 * the first bad field, while a saved record needs only its userId and falls back to defaults
 * elsewhere. The functions share no state, and a route's "input" is dropped both when saving and
 * when reading back.
 */
#include "nativehost/engine/app_proxy_state.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace nativehost::engine {
namespace {

using nlohmann::json;

// The casts to unsigned char matter: isspace and tolower are undefined for negative values, which
// bytes above 0x7f can be. " SOCKS5 " becomes "socks5"; text of blanks alone becomes empty.
std::string trimmed_lower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A missing key and a value of another type both give "", so callers can't tell them from an empty
// string.
std::string text_or_empty(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the JSON boolean counts; 1 or "true" is taken as false.
bool is_true(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// An empty optional becomes an explicit null, so its key stays in the object.
template <typename T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json();
}

}  // namespace

json to_json(const AppProxyState& s) {
  json out = {
      {"userId", or_null(s.userId)},
      {"mode", s.mode},
      {"status", s.status},
      {"applications", s.applications},
      {"target", s.target},
      {"relayPort", or_null(s.relayPort)},
      {"error", or_null(s.error)},
      {"supported", s.supported},
      {"restoreOnLogin", s.restoreOnLogin},
      {"verification", s.verification},
      {"revision", s.revision},
      {"connectedAt", or_null(s.connectedAt)},
      {"acceleratorMode", s.acceleratorMode},
      {"routes", s.routes},
      {"engineRestarts", s.engineRestarts},
  };
  // Unlike the optional fields above, a null warning leaves its key out altogether.
  if (!s.warning.is_null()) out["warning"] = s.warning;
  return out;
}

json UpstreamProxy::record() const {
  return {{"addr", addr}, {"user_name", user_name}, {"password", password}, {"protocol", protocol}};
}

// The protocol is not compared, so two records that differ only in it count as the same upstream.
bool UpstreamProxy::same_upstream(const UpstreamProxy& other) const {
  return addr == other.addr && user_name == other.user_name && password == other.password;
}

std::expected<ConnectInput, std::string> parse_connect_input(const json& value) {
  auto invalid = std::unexpected(std::string("APP_PROXY_UPSTREAM_INVALID"));
  if (!value.is_object()) return invalid;
  auto target = value.find("target");
  auto proxy = value.find("proxy");
  // The order matters: operator[] on a const object requires the key to exist, so contains must
  // come first.
  if (target == value.end() || !target->is_object() || !target->contains("key") ||
      !(*target)["key"].is_string() || proxy == value.end() || !proxy->is_object()) {
    return invalid;
  }
  ConnectInput in;
  in.target = *target;
  in.proxy.addr = text_or_empty(*proxy, "addr");
  in.proxy.user_name = text_or_empty(*proxy, "user_name");
  in.proxy.password = text_or_empty(*proxy, "password");
  in.proxy.protocol = trimmed_lower(text_or_empty(*proxy, "protocol"));
  if (in.proxy.addr.empty() || in.proxy.addr.find_first_of(" \t\r\n/\\?#@") != std::string::npos ||
      (in.proxy.protocol != "http" && in.proxy.protocol != "socks5")) {
    return invalid;
  }
  return in;
}

// An empty result also marks an unknown mode; parse_saved_connection uses it as that check.
std::optional<std::string> engine_mode(std::string_view page_mode) {
  if (page_mode == "application") return "app";
  if (page_mode == "isolation") return "isolate";
  return std::nullopt;
}

std::vector<std::string> enabled_executables(const json& applications) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!applications.is_array()) return out;
  for (const auto& app : applications) {
    if (!app.is_object() || !is_true(app, "enabled")) continue;
    auto name = trimmed_lower(text_or_empty(app, "executable"));
    // Duplicates are judged after normalising, and the first one keeps its place: "Cursor" and
    // "cursor " give a single "cursor".
    if (!name.empty() && seen.insert(name).second) out.push_back(name);
  }
  return out;
}

// Anything but an array gives an empty array, and entries that aren't objects are dropped, so the
// result is an array of objects.
json routes_without_inputs(const json& routes) {
  json out = json::array();
  if (!routes.is_array()) return out;
  for (const auto& r : routes) {
    if (!r.is_object()) continue;
    json kept = r;
    kept.erase("input");
    out.push_back(std::move(kept));
  }
  return out;
}

// Inputs are stripped here as well, so a record that was not made by saved_from can't write them
// out either.
json to_json(const SavedConnection& s) {
  return {{"userId", s.userId},
          {"target", s.target},
          {"mode", s.mode},
          {"applications", s.applications},
          {"acceleratorMode", s.acceleratorMode},
          {"routes", routes_without_inputs(s.routes)},
          {"connected", s.connected}};
}

SavedConnection saved_from(const AppProxyState& state) {
  SavedConnection s;
  s.userId = state.userId.value_or("");
  s.target = state.target;
  s.mode = state.mode;
  s.applications = state.applications;
  s.acceleratorMode = state.acceleratorMode;
  s.routes = routes_without_inputs(state.routes);
  // Only the exact status "connected" counts; any other status is saved as false.
  s.connected = state.status == "connected";
  return s;
}

void apply_saved(AppProxyState& state, const SavedConnection& saved) {
  state.userId = saved.userId;
  state.target = saved.target;
  state.mode = saved.mode;
  state.applications = saved.applications;
  state.acceleratorMode = saved.acceleratorMode;
  state.routes = saved.routes;
  // The saved flag becomes a wish to restore, not a status: status, relayPort and error are left
  // as they were.
  state.restoreOnLogin = saved.connected;
}

std::optional<SavedConnection> parse_saved_connection(const json& v) {
  if (!v.is_object() || !v.contains("userId") || !v["userId"].is_string()) return std::nullopt;
  SavedConnection s;
  s.userId = v["userId"].get<std::string>();
  if (v.contains("target") && v["target"].is_object()) s.target = v["target"];
  // An unknown mode is ignored, and the record keeps its default.
  if (auto mode = text_or_empty(v, "mode"); engine_mode(mode)) s.mode = mode;
  if (v.contains("applications") && v["applications"].is_array()) {
    s.applications = v["applications"];
  }
  if (text_or_empty(v, "acceleratorMode") == "advanced") s.acceleratorMode = "advanced";
  if (v.contains("routes")) s.routes = routes_without_inputs(v["routes"]);
  // Without a target there is nothing to reconnect to, so a saved true is then read as false.
  s.connected = is_true(v, "connected") && !s.target.is_null();
  return s;
}

}  // namespace nativehost::engine
