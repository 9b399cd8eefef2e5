#pragma once

// Routes each request's channel to the service that answers it. Every channel gets an answer:
// what this platform or build cannot do is refused with a code that says so.

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "nativehost/apps/ai_scan.h"
#include "nativehost/apps/file_picker.h"
#include "nativehost/host/engine_channels.h"
#include "nativehost/http/http_service.h"
#include "nativehost/login/remembered_login.h"
#include "nativehost/settings/settings_store.h"
#include "nativehost/sysproxy/system_proxy.h"
#include "nativehost/updates/frontend_release.h"
#include "nativehost/updates/update_states.h"

namespace nativehost {

struct DispatcherSetup {
  HostContext context;
  std::optional<std::string> service_origin;
  std::optional<std::string> release_origin;
  ScanRoots scan_roots;
  std::filesystem::path autostart_entry;
  std::filesystem::path shell_program;
};

class Dispatcher {
 public:
  Dispatcher(DispatcherSetup setup, EventSink& events, const EngineChannelsFactory& engine);

  // Safe to call from many threads at once.
  Reply dispatch(std::string_view channel, const nlohmann::json& args);
  // Ends what is in flight before the host exits: requests cancelled, the user's proxy settings
  // back, engine stopped.
  Reply stop();

 private:
  // The engine's local port while a connection is up.
  std::optional<int> engine_port();

  DispatcherSetup setup_;
  HttpService http_;
  SettingsStore settings_;
  RememberedLogin login_;
  UpdateStates updates_;
  FrontendRelease frontend_;
  FilePicker picker_;
  SystemProxy system_proxy_;
  std::unique_ptr<EngineChannels> engine_;
};

}  // namespace nativehost
