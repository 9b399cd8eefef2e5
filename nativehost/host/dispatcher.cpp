/*
 * Matches a channel name against one fixed name after another and returns from the first match,
 * handing the arguments to the service behind it. Exact names come first, then the engine's
 * channels and the "systemProxy:" prefix, and what remains is refused. The services are members
 * built once and shared by the calling threads, and no lock is taken here. The system proxy gets
 * the engine's port through a callback that asks the engine for its state. Both ways of shutting
 * down restore the proxy settings before they stop the engine.
 */
#include "nativehost/host/dispatcher.h"

#include <sys/utsname.h>

#include "nativehost/apps/external_open.h"
#include "nativehost/locale/tray_texts.h"

namespace nativehost {
namespace {

using nlohmann::json;

std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

json os_info() {
  struct utsname u {};
  json info{{"platform", "linux"}};
  if (::uname(&u) == 0) {
    info["arch"] = u.machine;
    info["release"] = u.release;
  }
  return info;
}

}  // namespace

// The parameter is moved into setup_ first, so the members after it read setup_, which has to stay
// declared ahead of them.
Dispatcher::Dispatcher(DispatcherSetup setup, EventSink& events,
                       const EngineChannelsFactory& engine)
    : setup_(std::move(setup)),
      http_(setup_.service_origin),
      settings_(setup_.context.data_dir / "desktop-settings.json",
                XdgAutostart(setup_.autostart_entry, setup_.shell_program)),
      login_(setup_.context.data_dir / "login"),
      updates_(events),
      frontend_(setup_.release_origin, frontend_update_store(setup_.context.data_dir)),
      system_proxy_(events, setup_.context.data_dir / "system-proxy.json"),
      engine_(engine ? engine(events, setup_.context) : nullptr) {
  // An empty factory and one that returns null end up alike, so the other methods use engine_
  // without a null check.
  if (!engine_) engine_ = make_absent_engine_channels(events, setup_.context);
}

Reply Dispatcher::dispatch(std::string_view channel, const json& args) {
  if (channel == "app:httpRequest") return http_.perform(args);
  if (channel == "app:cancelHttpRequest") return http_.cancel(args);
  if (channel == "settings:get") return settings_.get();
  if (channel == "settings:update") return settings_.update(args);
  if (channel == "app:getLoginCredentials") return login_.get();
  if (channel == "app:saveLoginCredentials") return login_.save(args);
  if (channel == "app:setLocale") return tray_texts(args);
  if (channel == "app:getUpdateState") return updates_.app_state();
  if (channel == "app:checkForUpdates") return updates_.app_check();
  if (channel == "app:quitAndInstall") return updates_.app_install();
  if (channel == "app:hasUpdate") return false;
  if (channel == "quenlarkEngine:getResourceState") return updates_.engine_state();
  if (channel == "quenlarkEngine:checkForUpdates") return updates_.engine_check();
  if (channel == "quenlarkEngine:applyUpdate") return updates_.engine_apply();
  if (channel == "native:frontendManifest") return frontend_.manifest();
  if (channel == "native:frontendPackage") return frontend_.package();
  if (channel == "applications:scanAI") return scan_ai_applications(setup_.scan_roots);
  if (channel == "applications:pick") return picker_.pick();
  if (channel == "app:openExternal") return open_external(args);
  if (channel == "app:showLogDir") return show_log_dir(setup_.context.data_dir);
  if (channel == "getOsInfo") return os_info();
  if (channel == "native:shutdown") {
    // The proxy settings may name the engine's local port: put back after the engine's end, they
    // would point at a closed port in between.
    system_proxy_.restore();
    return engine_->shutdown();
  }
  if (is_engine_channel(channel)) return engine_->handle(channel, args);
  if (channel.starts_with("systemProxy:")) {
    return system_proxy_.handle(channel, args, [this] { return engine_port(); });
  }
  return refuse(kChannelUnavailable);
}

std::optional<int> Dispatcher::engine_port() {
  auto state = engine_->handle("appProxy:getState", json::array());
  // Connected with relayPort 7891 gives 7891; a refusal, any other status or a port that is not an
  // integer gives no port.
  if (!state || !state->is_object() || state->value("status", "") != "connected") return {};
  auto port = state->find("relayPort");
  if (port == state->end() || !port->is_number_integer()) return {};
  return port->get<int>();
}

Reply Dispatcher::stop() {
  http_.cancel_all();
  system_proxy_.restore();
  return engine_->shutdown();
}

}  // namespace nativehost
