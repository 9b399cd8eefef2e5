#pragma once

// The desktop's proxy settings ("systemProxy:*") on GNOME's GSettings (org.gnome.system.proxy):
// enabling points http, https and socks at the engine's local port on 127.0.0.1 and keeps the
// user's own values in a file of the data folder first, so that disabling, quitting and the next
// start after a crash put them back. Every change, the user's own included, is pushed as
// "systemProxy:stateChanged". Without the schema, or with no settings store the desktop reads
// (GLib's in-process fallback), every channel answers "SYSTEM_PROXY_UNSUPPORTED".

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "nativehost/host/engine_channels.h"

namespace nativehost {

class SystemProxy {
 public:
  // `state_file` holds what must outlive the process: the user's values while ours are in
  // effect, the port, the target and the sign-in flag. A leftover from a crash is acted on here.
  SystemProxy(EventSink& events, std::filesystem::path state_file);
  ~SystemProxy();
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  // Safe from any thread. `engine_port` answers the engine's local port, when it has one, for an
  // enable that names none.
  Reply handle(std::string_view channel, const nlohmann::json& args,
               const std::function<std::optional<int>()>& engine_port);
  // Puts the user's values back if ours are in effect (at quit).
  void restore();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nativehost
