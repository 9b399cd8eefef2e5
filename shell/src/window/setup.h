#pragma once

// The setup hook and the application-wide handlers of the main window.

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/src/window/startup.h"
#include "shell/src/ui/host.h"

namespace shell {

struct App;

inline constexpr std::string_view kDiagnosticsFlagScript =
    "Object.defineProperty(window, '__QUENLARK_DIAGNOSTICS__', { value: true });";
inline constexpr std::string_view kLoopbackPreviewUrl = "http://127.0.0.1:5187/quenlark/#/login";

// The main window's first page: the loopback preview, or the built-in page (with the attempt).
std::string main_page_url(bool loopback_preview, std::optional<std::uint64_t> attempt);

// The main window's navigation filter.
bool on_main_navigation(bool source_flavour, std::string_view url);

// Runs once on the UI thread before the loop: state, main window, tray. An error text makes
// start-up fail.
ui::HostStatus setup_shell(App& app, SetupOptions options);

// The main window's close request starts the close thread instead.
void on_main_window_event(App& app, ui::WindowEvent& event);
// An exit nobody asked for by code starts the quit sequence instead.
void on_run_event(App& app, ui::RunEvent& event);

}  // namespace shell
