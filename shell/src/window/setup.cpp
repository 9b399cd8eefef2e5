#include "shell/src/window/setup.h"

#include <sys/stat.h>

#include <cstdlib>

#include "desktop_common/data_root.h"
#include "shell/src/bridge/bridge.h"
#include "shell/src/bridge/commands.h"
#include "shell/src/frontend/frontend_assets.h"
#include "shell/src/native/native_host_app.h"
#include "shell/src/window/app.h"
#include "shell/src/window/frontend_watch.h"
#include "shell/src/window/pages.h"
#include "shell/src/window/payment.h"
#include "shell/src/window/tray.h"

namespace shell {

std::string main_page_url(bool loopback_preview, std::optional<std::uint64_t> attempt) {
  if (loopback_preview) return std::string(kLoopbackPreviewUrl);
  std::string url = std::string(kPageOrigin) + "/quenlark/index.html";
  if (attempt) url += "?frontendAttempt=" + std::to_string(*attempt);
  return url + "#/login";
}

bool on_main_navigation(bool source_flavour, std::string_view url) {
  return is_trusted_page_url(url) && (!is_loopback_page(url) || source_flavour);
}

ui::HostStatus setup_shell(App& app, SetupOptions options) {
  const Flavour flavour = app.flavour();
  std::filesystem::path data_root;
  if (options.renderer_validation) {
    data_root = development_validation_dir() / "workflow-validation";
  } else {
    auto root = user_data_root(app.context.product_name);
    if (!root) return std::unexpected("APPDATA_UNAVAILABLE");
    data_root = std::move(*root);
  }
  // The webview keeps the session token under it: only the user may enter (the process umask,
  // set at start, keeps what is made inside private too).
  std::error_code mkdir_error;
  std::filesystem::create_directories(data_root, mkdir_error);
  if (::chmod(data_root.c_str(), 0700) == 0) app.set_log_file(data_root / "shell.log");
  const auto webview_data = data_root / "webview-data";

  // The native host sits beside the shell in its resource folder; the source flavour runs the
  // one of the development checkout.
  std::filesystem::path native_program;
  if (flavour == Flavour::Source) {
    native_program = development_resources_dir() / "source" / kNativeHostExecutable;
  } else {
    auto dir = app.host.resource_dir();
    if (!dir) return std::unexpected(dir.error());
    native_program = *dir / "resources" / kNativeHostExecutable;
  }
  std::optional<std::filesystem::path> native_validation;
  if (options.renderer_validation)
    native_validation = development_validation_dir() / "workflow-validation";
  if (!app.native) app.native = make_app_native_host(app, native_program, native_validation);

  std::optional<std::uint64_t> attempt;
  if (options.frontend_update) {
    attempt = start_frontend_updates(app, *options.frontend_update, data_root);
  }

  const bool loopback_preview = read_command_line(app.argv).loopback_preview;
  const std::string page = main_page_url(loopback_preview, attempt);
  if (loopback_preview) {
    app.diagnostics_window = DiagnosticsWindow{OutsidePage{page}, webview_data};
  } else {
    app.diagnostics_window =
        DiagnosticsWindow{OwnPage{page.substr(kPageOrigin.size() + 1)}, webview_data};
  }

  ui::WindowOptions w;
  w.label = "main";
  w.title = "QUENLARK";
  w.inner_size = {375, 740};
  w.min_inner_size = ui::LogicalSize{360, 480};
  w.maximizable = false;
  w.url = page;
  w.data_dir = webview_data;
  if (flavour == Flavour::Production) w.init_scripts.emplace_back(kContextMenuBlocker);
  if (flavour == Flavour::Dev || flavour == Flavour::Source) {
    w.init_scripts.emplace_back(kDiagnosticsFlagScript);
  }
  w.init_scripts.push_back(bridge_script());
  if (options.renderer_validation) {
    w.init_scripts.push_back(renderer_validation_script(options.renderer_validation_slowdown));
  }
  w.bridge = true;
  const bool source = flavour == Flavour::Source;
  w.navigation_filter = [source](std::string_view url) { return on_main_navigation(source, url); };
  w.on_event = [&app](ui::WindowEvent& ev) { on_main_window_event(app, ev); };
  // With signed updates on, the window must show exactly the installed release, never a cached
  // page, and that release may not run inline scripts.
  if (options.frontend_update) {
    w.response_filter = [](const ui::SchemeRequest&, ui::SchemeResponse& response) {
      harden_frontend_response(response.headers);
    };
  }
  if (auto made = app.host.create_window(std::move(w)); !made) return made;
  if (auto tray = build_tray(app); !tray) return tray;
  start_frontend_watch(app, std::dynamic_pointer_cast<Frontend>(app.frontend), attempt ? 1 : 0,
                       attempt.value_or(0), "main", std::nullopt);
  return {};
}

void on_main_window_event(App& app, ui::WindowEvent& event) {
  if (event.kind != ui::WindowEventKind::CloseRequested) return;
  event.prevent_close = true;
  app.spawn([&app] { on_main_close_thread(app); });
}

void on_run_event(App& app, ui::RunEvent& event) {
  if (event.exit_code) return;
  event.prevent_exit = true;
  app.spawn([&app] { shutdown_and_exit_thread(app); });
  if (!event.from_signal) return;
  // A signal must end the shell (session logout sends one) even when the native host never
  // confirms: then the native host is stopped and the shell leaves with status 0.
  app.spawn([&app] {
    if (app.wait_for_stop(app.signal_quit_limit)) return;
    if (app.native) app.native->shut_down(/*stop_child=*/true);
    app.host.exit(0);
  });
}

}  // namespace shell
