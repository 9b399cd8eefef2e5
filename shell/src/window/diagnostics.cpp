/*
 * Opens the diagnostics window on the UI thread and works out which page it shows. The URL is
 * built from the source stored in app.diagnostics_window, keeping an outside page's scheme, host
 * and port, and the navigation filter then holds the window to that one path. diagnostics_context
 * hands out a channel name built from the process id, so every caller in this process gets the
 * same one.
 */
#include "shell/src/window/diagnostics.h"

#include <fmt/format.h>

#include "shell/src/window/app.h"
#include "shell/src/bridge/bridge.h"
#include "shell/src/bridge/commands.h"
#include "shell/src/window/pages.h"
#include "shell/src/ui/ui_call.h"
#include "shell/src/base/url.h"

namespace shell {

CommandResult diagnostics_context(const App& app, std::string_view caller_label) {
  if (!diagnostics_allowed(app.context.identifier)) return refuse("DIAGNOSTICS_DISABLED");
  nlohmann::ordered_json ctx{{"channel", fmt::format("quenlark:diagnostics:{}", app.pid)},
                             {"role", caller_label == "main" ? "main" : "viewer"}};
  return nlohmann::json(ctx);
}

std::expected<std::string, ErrorCode> diagnostics_page_url(const PageSource& source) {
  if (const auto* outside = std::get_if<OutsidePage>(&source)) {
    auto url = parse_url(outside->url);
    if (!url) return refuse("DIAGNOSTICS_SOURCE_INVALID");
    // Only the part before the path is kept: a source at host:8080 with path /a and a query gives
    // host:8080/quenlark/diagnostics.html.
    std::string out = url->scheme + "://";
    if (url->has_credentials()) {
      out += url->user;
      if (url->password) out += ":" + *url->password;
      out += "@";
    }
    out += url->host;
    if (url->port) out += ":" + std::to_string(*url->port);
    return out + std::string(kDiagnosticsPath);
  }
  if (std::holds_alternative<OwnPage>(source)) {
    return std::string(kPageOrigin) + std::string(kDiagnosticsPath);
  }
  return refuse("DIAGNOSTICS_SOURCE_INVALID");
}

bool allow_diagnostics_navigation(bool source_flavour, std::string_view text) {
  if (!is_trusted_page_url(text)) return false;
  auto url = parse_url(text);
  // The trusted-page test accepts a whole path prefix; this narrows it to one exact path, and to
  // the loopback host only in the source flavour.
  return url && url->path == kDiagnosticsPath && (url->host != "127.0.0.1" || source_flavour);
}

std::expected<void, ErrorCode> open_diagnostics_window(App& app) {
  if (!diagnostics_allowed(app.context.identifier)) return refuse("DIAGNOSTICS_DISABLED");
  auto result = ui::call_on_ui(app.host, [&]() -> std::expected<void, ErrorCode> {
    ui::Host& host = app.host;
    // An open window is reused before the stored source is looked at, and the first failing step
    // skips the rest.
    if (host.has_window(kDiagnosticsLabel)) {
      if (!host.unminimize(kDiagnosticsLabel) || !host.show(kDiagnosticsLabel) ||
          !host.focus(kDiagnosticsLabel)) {
        return refuse("DIAGNOSTICS_WINDOW_FAILED");
      }
      return {};
    }
    if (!app.diagnostics_window) return refuse("DIAGNOSTICS_SOURCE_INVALID");
    auto url = diagnostics_page_url(app.diagnostics_window->source);
    if (!url) return std::unexpected(url.error());
    const bool source_flavour = app.flavour() == Flavour::Source;
    ui::WindowOptions w;
    w.label = kDiagnosticsLabel;
    w.title = "QUENLARK · DevTools";
    w.inner_size = {1040, 760};
    w.min_inner_size = ui::LogicalSize{480, 480};
    w.url = *url;
    w.data_dir = app.diagnostics_window->data_dir;
    w.init_scripts = {bridge_script()};
    w.bridge = true;
    // The flavour is captured by value because the filter outlives this call's locals.
    w.navigation_filter = [source_flavour](std::string_view target) {
      return allow_diagnostics_navigation(source_flavour, target);
    };
    if (!host.create_window(std::move(w))) return refuse("DIAGNOSTICS_WINDOW_FAILED");
    return {};
  });
  // The outer result fails when the UI call itself did not complete; codes from inside, such as
  // DIAGNOSTICS_SOURCE_INVALID, pass through unchanged below.
  if (!result) return refuse("DIAGNOSTICS_WINDOW_FAILED");
  return *result;
}

}  // namespace shell
