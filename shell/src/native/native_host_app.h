#pragma once

// The native host of a running shell: its events reach the pages and the tray of `app`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/src/native/native_host_client.h"

namespace shell {

struct App;

// The file name of the native host executable in the resources folder.
#ifdef _WIN32
inline constexpr std::string_view kNativeHostExecutable = "QuenlarkNativeHost.exe";
#else
inline constexpr std::string_view kNativeHostExecutable = "QuenlarkNativeHost";
#endif

// The events of a native host wired to the shell: page events through the main window (every
// page listening receives them), proxy states and lost connections to the tray, "native:quit"
// to the event loop.
std::shared_ptr<NativeHostEvents> app_native_host_events(App& app);

// The client to register as `App::native`; no process runs until the first request. `app`
// must outlive it.
std::shared_ptr<NativeHostClient> make_app_native_host(
    App& app, std::filesystem::path program, std::optional<std::filesystem::path> validation_dir,
    NativeHostTimings timings = {});

}  // namespace shell
