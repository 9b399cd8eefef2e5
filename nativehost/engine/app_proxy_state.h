#pragma once

// The per-application proxy state that the native host owns and the page mirrors, the
// connection input the page sends, and the connection kept across restarts. Pure values.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nativehost::engine {

struct AppProxyState {
  std::optional<std::string> userId;
  std::string mode = "application";
  std::string status = "idle";
  nlohmann::json applications = nlohmann::json::array();
  nlohmann::json target;  // a ProxyTarget or null
  std::optional<int> relayPort;
  std::optional<std::string> error;
  bool supported = false;
  bool restoreOnLogin = false;
  std::string verification = "command";
  std::uint64_t revision = 0;
  std::optional<std::int64_t> connectedAt;
  std::string acceleratorMode = "single";
  nlohmann::json routes = nlohmann::json::array();
  nlohmann::json warning;  // absent when null
  std::uint64_t engineRestarts = 0;
};

nlohmann::json to_json(const AppProxyState& state);

// The first four keys of an upstream: what the engine's "/set_proxy" takes.
struct UpstreamProxy {
  std::string addr;
  std::string user_name;
  std::string password;
  std::string protocol;

  nlohmann::json record() const;
  // Same address and login: the engine gives both one local port.
  bool same_upstream(const UpstreamProxy& other) const;
};

struct ConnectInput {
  nlohmann::json target;
  UpstreamProxy proxy;
};

// Accepts {"target": {"key": ...}, "proxy": {"addr", "user_name", "password", "protocol"}}
// with an "http" or "socks5" upstream; anything else is "APP_PROXY_UPSTREAM_INVALID".
std::expected<ConnectInput, std::string> parse_connect_input(const nlohmann::json& value);

// The engine's word for a page mode ("application" -> "app", "isolation" -> "isolate").
std::optional<std::string> engine_mode(std::string_view page_mode);

// The executables of the enabled applications, each once, in list order.
std::vector<std::string> enabled_executables(const nlohmann::json& applications);

// Routes as they may be kept: without the upstream credentials of their inputs.
nlohmann::json routes_without_inputs(const nlohmann::json& routes);

// What survives a restart of the native host: never a password.
struct SavedConnection {
  std::string userId;
  nlohmann::json target;
  std::string mode = "application";
  nlohmann::json applications = nlohmann::json::array();
  std::string acceleratorMode = "single";
  nlohmann::json routes = nlohmann::json::array();
  bool connected = false;
};

nlohmann::json to_json(const SavedConnection& saved);
// The state's account and settings; connected when the state is. `state.userId` must be set.
SavedConnection saved_from(const AppProxyState& state);
// Takes the saved account and settings into `state`, wanting a restore when it was connected.
void apply_saved(AppProxyState& state, const SavedConnection& saved);
std::optional<SavedConnection> parse_saved_connection(const nlohmann::json& value);

}  // namespace nativehost::engine
