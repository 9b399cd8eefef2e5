/*
 * Passes page commands on to the native host and keeps the tray in step with the proxy state that
 * comes back.
 */
#include "shell/src/native/relay.h"

#include "shell/src/window/app.h"
#include "shell/src/native/native_host.h"
#include "shell/src/window/tray.h"

namespace shell {

CommandResult relay_native_command(App& app, std::string_view channel, const nlohmann::json& args) {
  auto native = app.native;
  auto reply = native_host_request(*native, channel, args);
  const bool get_state = channel == "appProxy:getState";
  if (get_state || channel == "appProxy:connect" || channel == "appProxy:disconnect") {
    std::optional<nlohmann::json> state;
    if (reply && reply->is_object() && reply->contains("status") &&
        (*reply)["status"].is_string()) {
      state = *reply;
    } else if (!get_state) {
      // A connect or disconnect that failed or whose reply has no status text says nothing usable
      // about the state, so it is asked for separately. The caller still gets the first reply.
      if (auto now = native_host_request(*native, "appProxy:getState", nlohmann::json::array())) {
        state = std::move(*now);
      }
    }
    if (state) apply_proxy_state(app, *state);
  }
  return reply;
}

CommandResult relay_set_locale(App& app, const nlohmann::json& args) {
  auto native = app.native;
  return native_host_request(*native, "app:setLocale", args);
}

}  // namespace shell
