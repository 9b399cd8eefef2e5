/*
 * Carries a page's bridge message from the UI thread to an encoded answer. route_page_message
 * filters and decodes the message, then submits a pool task that calls dispatch_desktop_command.
 * That function admits the caller by its window label and the window's current URL, then picks one
 * of three servers: the shell's own channels, the validation channels or the relay to the native
 * host. Handlers run on the pool thread, hand window work to the UI thread and block until it
 * answers. Each outcome is a CommandResult, either JSON or an error text, which the task encodes
 * for the reply.
 */
#include "shell/src/bridge/dispatcher.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "shell/src/window/app.h"
#include "shell/src/bridge/bridge.h"
#include "shell/src/bridge/commands.h"
#include "shell/src/bridge/context.h"
#include "shell/src/window/diagnostics.h"
#include "shell/src/bridge/events.h"
#include "shell/src/window/pages.h"
#include "shell/src/window/payment.h"
#include "shell/src/native/relay.h"
#include "shell/src/window/tray.h"
#include "shell/src/ui/ui_call.h"
#include "shell/src/base/url.h"

namespace shell {
namespace {

using nlohmann::json;

constexpr std::string_view kLoopGone = "the event loop is not running";

// A missing argument gives a null pointer, while an explicit JSON null gives a pointer to a null
// value; callers that go on to test the type refuse both alike.
const json* arg(const json& args, size_t i) { return i < args.size() ? &args[i] : nullptr; }

// Runs a host operation on the UI thread; a loop that does not take it is a failure too.
template <class F>
auto on_ui(App& app, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  // There are two layers of failure: the outer result is empty when the loop did not take the
  // work, the inner one is the host operation's own. Both are folded into R, so fn must return an
  // expected type whose error can be built from a string.
  auto result = ui::call_on_ui(app.host, std::forward<F>(fn));
  if (!result) return R(std::unexpected(std::string(kLoopGone)));
  return std::move(*result);
}

// Passes the host's own error text on to the page, unlike the handlers that replace it with a
// fixed code such as WINDOW_FAILED.
template <class T>
CommandResult value_or_text(ui::HostResult<T> r) {
  if (!r) return refuse(r.error());
  return json(*r);
}

CommandResult null_or_text(const ui::HostStatus& s) {
  if (!s) return refuse(s.error());
  return json(nullptr);
}

// Runs a blocking body as the call's task; an escaping failure is the task's own failure.
template <class F>
CommandResult run_task(F&& fn) {
  // A failure that fn returns passes through unchanged; the fixed code is for exceptions alone,
  // whatever their type.
  try {
    return fn();
  } catch (...) {
    return refuse("NATIVE_TASK_FAILED");
  }
}

// Logical height of the window: physical height over the scale factor (1.0 when unknown).
std::expected<double, ErrorCode> logical_height(App& app, const std::string& label) {
  // The size is required, but a failed or non-positive scale falls back to 1.0, which also keeps
  // the division valid. A physical height of 1480 at scale 2.0 gives 740.
  auto size = on_ui(app, [&] { return app.host.inner_size(label); });
  if (!size) return refuse("WINDOW_FAILED");
  auto scale = on_ui(app, [&] { return app.host.scale_factor(label); });
  const double factor = scale && *scale > 0 ? *scale : 1.0;
  return static_cast<double>(size->height) / factor;
}

// The width is set to 375 each time, whatever it was before. The answer is handed back only after
// the resize succeeded, so a caller can pass the state that will then hold.
CommandResult set_height(App& app, const std::string& label, double height, json answer) {
  auto set = on_ui(app, [&] { return app.host.set_inner_size(label, {375, height}); });
  if (!set) return refuse("WINDOW_FAILED");
  return answer;
}

CommandResult control_window(App& app, const std::string& label, const json& args) {
  const json* action = arg(args, 0);
  if (!action || !action->is_string()) return refuse("POC_WINDOW_ACTION_UNAVAILABLE");
  const auto& a = action->get_ref<const std::string&>();
  if (a == "close") return null_or_text(on_ui(app, [&] { return app.host.close(label); }));
  if (a == "minimize") return null_or_text(on_ui(app, [&] { return app.host.minimize(label); }));
  if (a == "maximize") {
    // The query and the change share one UI call, so no other UI work can alter the state between
    // them. A failed query is treated as not maximized.
    return null_or_text(on_ui(app, [&]() -> ui::HostStatus {
      auto maximized = app.host.is_maximized(label);
      if (maximized && *maximized) return app.host.unmaximize(label);
      return app.host.maximize(label);
    }));
  }
  return refuse("POC_WINDOW_ACTION_UNAVAILABLE");
}

CommandResult toggle_always_on_top(App& app, const std::string& label) {
  auto result = on_ui(app, [&]() -> ui::HostResult<bool> {
    auto on = app.host.is_always_on_top(label);
    // Without a known current state there is nothing to invert, so the query's error is returned
    // and the window stays as it was.
    if (!on) return on;
    if (auto set = app.host.set_always_on_top(label, !*on); !set) {
      return std::unexpected(set.error());
    }
    // Runs after the window has changed and still on the UI thread; a failed change returns
    // earlier and leaves the pin item alone.
    sync_pin_item(app);
    return !*on;
  });
  return value_or_text(result);
}

CommandResult set_system_theme(App& app, const std::string& label, const json& args) {
  const json* t = arg(args, 0);
  if (!t || !t->is_string()) return refuse("INVALID_THEME");
  const auto& name = t->get_ref<const std::string&>();
  // Left without a value on purpose of the branches below: each one either assigns it or returns,
  // so an unknown name never reaches the host.
  ui::Theme theme;
  if (name == "light") {
    theme = ui::Theme::Light;
  } else if (name == "dark") {
    theme = ui::Theme::Dark;
  } else if (name == "system") {
    theme = ui::Theme::System;
  } else {
    return refuse("INVALID_THEME");
  }
  if (!on_ui(app, [&] { return app.host.set_theme(label, theme); })) return refuse("WINDOW_FAILED");
  return json(nullptr);
}

CommandResult set_tray_connect_enabled(App& app, const json& args) {
  bool flags[3] = {false, false, false};
  // Clamps the count to 1..3. With no arguments one is still looked up, found missing and refused;
  // with two, the third flag stays false; with five, the last two are ignored.
  const size_t given = std::min<size_t>(std::max<size_t>(args.size(), 1), 3);
  for (size_t i = 0; i < given; ++i) {
    const json* f = arg(args, i);
    if (!f || !f->is_boolean()) return refuse("INVALID_ARGUMENT");
    flags[i] = f->get<bool>();
  }
  if (!set_tray_connect_flags(app, flags[0], flags[1], flags[2])) return refuse("TRAY_FAILED");
  return json(nullptr);
}

CommandResult set_locale(App& app, const json& args) {
  // The relay goes first because its reply carries the new texts; if it fails, the tray keeps its
  // old ones.
  auto reply = run_task([&] { return relay_set_locale(app, args); });
  if (!reply) return reply;
  const json menu = reply->is_object() ? reply->value("menu", json(nullptr)) : json(nullptr);
  if (app.tray_menu.registered) {
    bool failed = false;
    for (const char* item : {"show", "connect", "quit", "pin"}) {
      // An item that is absent from the reply or is not a string keeps its present text and does
      // not count as a failure.
      if (!menu.is_object() || !menu.contains(item) || !menu[item].is_string()) continue;
      const std::string text = menu[item].get<std::string>();
      auto set = on_ui(app, [&] { return app.host.set_tray_item_text(item, text); });
      if (!set) {
        failed = true;
        break;
      }
    }
    if (failed) return refuse("TRAY_FAILED");
  }
  // Also runs when no tray menu is registered; anything but an object reply, or a reply without
  // "tray", passes null. It is not reached after a failed item text, though items set before that
  // failure keep their new text.
  set_tray_texts(app, reply->is_object() ? reply->value("tray", json(nullptr)) : json(nullptr));
  return json(nullptr);
}

CommandResult show_current_webview_window(App& app, const std::string& label,
                                          const std::string& url, const json& args) {
  auto frontend = app.frontend;
  if (frontend) {
    auto n = parse_u64_arg(arg(args, 0));
    if (!n) return std::unexpected(n.error());
    auto u = frontend->attempt_from_url(url);
    // Compares two optionals, so the page's argument and its URL must agree on the number or both
    // lack one. "7" with a URL carrying 7 goes on to be confirmed; "7" with a URL carrying none is
    // refused.
    if (*n != u) return refuse("FRONTEND_ATTEMPT_CHANGED");
    if (auto confirmed = frontend->confirm_attempt(*n); !confirmed) {
      return std::unexpected(confirmed.error());
    }
  }
  // The exchange lets a single call through even if two pool tasks arrive together. Later calls
  // still confirm their attempt above, but neither show the window again nor start another update
  // task.
  if (app.frontend_ready.exchange(true)) return json(nullptr);
  auto shown = on_ui(app, [&]() -> ui::HostStatus {
    if (auto s = app.host.show(label); !s) return s;
    return app.host.focus(label);
  });
  if (!shown) return refuse("WINDOW_FAILED");
  if (!frontend) return json(nullptr);
  // Blocks this pool thread until the update task ends; the task's result becomes the page's
  // answer.
  return run_task([&] { return frontend->run_update_task(); });
}

CommandResult apply_frontend_update(App& app, const std::string& label, const std::string& url,
                                    const json& args) {
  const json* n_arg = arg(args, 0);
  auto parsed_n = n_arg ? json_u64(*n_arg) : std::nullopt;
  if (!parsed_n) return refuse("INVALID_ARGUMENT");
  const std::uint64_t n = *parsed_n;
  auto frontend = app.frontend;
  // From here on, false means that nothing was applied, while a refusal reports an error. A page
  // must therefore check the value as well as the success.
  if (!frontend) return false;
  // Navigation replaces the page, so it waits for a window that is visible and focused with no
  // payment window open. A failed query counts as not ready. All the checks share one UI call and
  // so describe the same moment.
  auto ready = on_ui(app, [&]() -> ui::HostResult<bool> {
    auto visible = app.host.is_visible(label);
    auto focused = app.host.is_focused(label);
    return visible && *visible && focused && *focused &&
           !payment_window_open(app.host.window_labels());
  });
  if (!ready || !*ready) return false;
  const std::string status = current_proxy_status(app);
  // A connection in transition also holds the update back; the check comes before begin_attempt,
  // so nothing has to be undone.
  if (status == "connecting" || status == "disconnecting") return false;
  auto begun = frontend->begin_attempt(n);
  if (!begun) return std::unexpected(begun.error());
  if (!*begun) return false;
  const std::string target = frontend->attempt_url(url, n);
  // The attempt has already begun at this point, so a navigation that fails must abandon it before
  // the error is returned.
  if (!on_ui(app, [&] { return app.host.navigate(label, target); })) {
    frontend->abandon_attempt(n);
    return refuse("FRONTEND_NAVIGATION_FAILED");
  }
  // Started only once the host accepted the navigation. It gets the original url, not target, as
  // the address to return to.
  frontend->start_watch(n, label, url);
  return true;
}

CommandResult serve_shell_channel(App& app, const std::string& label, const std::string& url,
                                  std::string_view channel, const json& args) {
  if (channel == "app:getAppVersion") return json(app.context.version);
  if (channel == "app:getAppProtocol") return json(deep_link_scheme(app.context.identifier));
  if (channel == "app:isMainWindow") return true;
  if (channel == "app:openOAuthExternal") return refuse("OAUTH_PROVIDER_REMOVED");
  if (channel == "app:controlWindow") return control_window(app, label, args);
  if (channel == "app:startDragging") {
    return null_or_text(on_ui(app, [&] { return app.host.start_dragging(label); }));
  }
  if (channel == "app:isWindowMaximized") {
    return value_or_text(on_ui(app, [&] { return app.host.is_maximized(label); }));
  }
  if (channel == "app:isWindowAlwaysOnTop") {
    return value_or_text(on_ui(app, [&] { return app.host.is_always_on_top(label); }));
  }
  if (channel == "app:toggleWindowAlwaysOnTop") return toggle_always_on_top(app, label);
  if (channel == "app:setSystemTheme") return set_system_theme(app, label, args);
  if (channel == "app:expandWindowHeight") return set_height(app, label, 900, true);
  if (channel == "app:toggleWindowHeight") {
    auto h = logical_height(app, label);
    if (!h) return std::unexpected(h.error());
    // The threshold of 800 lies between the two heights in use: 740 grows to 900 and answers true,
    // 900 shrinks to 740 and answers false. Exactly 800 counts as not expanded, here and in
    // app:getWindowHeightExpanded; the two tests must stay in step.
    return *h <= 800 ? set_height(app, label, 900, true) : set_height(app, label, 740, false);
  }
  if (channel == "app:getWindowHeightExpanded") {
    auto h = logical_height(app, label);
    if (!h) return std::unexpected(h.error());
    return *h > 800;
  }
  if (channel == "app:openPaymentWindow") return open_payment_window(app, args);
  if (channel == "app:closePaymentWindow") return close_payment_window(app, args);
  if (channel == "app:setTrayConnectEnabled") return set_tray_connect_enabled(app, args);
  if (channel == "app:setLocale") return set_locale(app, args);
  if (channel == "app:getDiagnosticsContext") return diagnostics_context(app, label);
  if (channel == "app:openDiagnosticsWindow") {
    auto opened = open_diagnostics_window(app);
    if (!opened) return std::unexpected(opened.error());
    return json(nullptr);
  }
  if (channel == "app:showCurrentWebviewWindow") {
    return show_current_webview_window(app, label, url, args);
  }
  if (channel == "app:applyFrontendUpdate") return apply_frontend_update(app, label, url, args);
  // Catches a name that is_shell_channel accepts but no branch above serves; it is refused here
  // rather than relayed.
  return refuse("DESKTOP_COMMAND_UNAVAILABLE");
}

// --- validation channels ------------------------------------------------------------------

std::filesystem::path measurements_dir() { return development_validation_dir() / "measurements"; }

// Writes one compact JSON object (keys sorted) into the measurements folder.
std::expected<void, std::string> write_measurement(const std::string& name, const json& value) {
  std::error_code ec;
  // The error_code overload reports a failure as a value instead of throwing; a folder that
  // already exists is not an error.
  std::filesystem::create_directories(measurements_dir(), ec);
  if (ec) return std::unexpected(ec.message());
  const auto path = measurements_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << value.dump();
  // Closing flushes the buffered text, so the test below also sees errors that surface only when
  // the data is written out.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

// Only a JSON true counts. A missing key, another type such as 1 or "true", or a value that is no
// object gives false, so reports hold plain booleans.
bool flag(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_boolean() && obj[key].get<bool>();
}

json duration_ms(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return nullptr;
  const double v = obj[key].get<double>();
  // Accepts 0 up to but not including 120000: 119999.5 is kept, 120000 becomes null. The report
  // keeps the key either way.
  if (!std::isfinite(v) || v < 0 || v >= 120000) return nullptr;
  return v;
}

CommandResult serve_validation_channel(App& app, const std::string& url, std::string_view channel,
                                       const json& args) {
  if (channel == "poc:emitValidationEvent") {
    json payload = json::array({{{"sequence", 1}}});
    auto sent = on_ui(app, [&] { return emit_event(app.host, kValidationEvent, payload.dump()); });
    return null_or_text(sent);
  }
  const bool metrics = channel == "poc:rendererReady" || channel == "poc:workflowResult" ||
                       channel == "poc:eventResult";
  if (!metrics) {
    return refuse(std::string(kValidationCapabilityError) + ": " + std::string(channel));
  }
  // Only a missing argument is refused. A first argument that is no object still yields a report,
  // with false flags and null durations.
  if (args.empty()) return refuse("POC_INVALID_METRICS");
  const json& m = args[0];
  if (channel == "poc:rendererReady") {
    json report{{"form", flag(m, "form")},
                {"pid", app.pid},
                {"runtime", DESKTOP_RUNTIME},
                {"titlebar", flag(m, "titlebar")}};
    auto written = write_measurement("renderer.json", report);
    if (!written) return refuse(written.error());
    return json(nullptr);
  }
  if (channel == "poc:eventResult") {
    json report{{"cancelAfterReady", flag(m, "cancelAfterReady")},
                {"cancelBeforeReady", flag(m, "cancelBeforeReady")},
                {"receivedOnce", flag(m, "receivedOnce")}};
    auto written = write_measurement("events.json", report);
    if (!written) return refuse(written.error());
    return json(nullptr);
  }
  json report = json::object();
  for (const char* key :
       {"emailRoundtrip", "phoneClearsPassword", "invalidRejected", "invalidPreservesRecord",
        "restartRead", "pageReady", "navigationProgressAbsent", "deferredPagesAbsent"}) {
    report[key] = flag(m, key);
  }
  report["pid"] = app.pid;
  auto parsed = parse_url(url);
  // An address that does not parse is recorded as the string "null", not as a JSON null.
  report["origin"] = parsed ? parsed->origin() : "null";
  report["uiReadyMs"] = duration_ms(m, "uiReadyMs");
  report["firstRouteMs"] = duration_ms(m, "firstRouteMs");
  // The restart run writes under its own name, because write_measurement truncates and would
  // otherwise replace the earlier run's report.
  const char* name =
      has_validate_renderer_restart_flag(app.argv) ? "workflow-restart.json" : "workflow.json";
  if (!write_measurement(name, report)) return refuse("REPORT_WRITE_FAILED");
  return json(nullptr);
}

}  // namespace

std::expected<std::optional<std::uint64_t>, ErrorCode> parse_u64_arg(const json* value) {
  if (!value) return std::nullopt;
  if (!value->is_string()) return refuse("INVALID_ARGUMENT");
  std::string_view s = value->get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return refuse("INVALID_ARGUMENT");
  std::uint64_t n = 0;
  // from_chars would stop quietly at the first non-digit, so each character is checked first; this
  // also refuses the second sign in "++1". What can still fail below is overflow:
  // 18446744073709551615 fits, one more does not.
  for (char c : s) {
    if (c < '0' || c > '9') return refuse("INVALID_ARGUMENT");
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return refuse("INVALID_ARGUMENT");
  return n;
}

CommandResult dispatch_desktop_command(App& app, std::string_view caller_label,
                                       std::uint64_t protocol_version, std::string_view channel,
                                       const json& args) {
  // 1-2: protocol and channel.
  if (protocol_version != DESKTOP_PROTOCOL_VERSION) return refuse("DESKTOP_PROTOCOL_MISMATCH");
  const bool validation = channel.size() >= 4 && channel.starts_with("poc:");
  if (!is_desktop_command(channel) && !validation) return refuse("DESKTOP_COMMAND_UNAVAILABLE");

  // 3-6: the caller and its page.
  const std::string label(caller_label);
  // Asks the host for the window's address now, instead of using the one from the message, so a
  // page that navigated in the meantime is judged by where it is. Both the call and the host's own
  // result must succeed.
  auto url_read = ui::call_on_ui(app.host, [&] { return app.host.window_url(label); });
  if (!url_read || !*url_read) return refuse("POC_URL_UNAVAILABLE");
  const std::string url = **url_read;
  auto parsed = parse_url(url);
  const bool is_main = label == "main";
  // The label alone is not enough: the build's identifier must allow diagnostics and the window
  // must be on the diagnostics path.
  const bool is_diagnostics = label == kDiagnosticsLabel &&
                              diagnostics_allowed(app.context.identifier) && parsed &&
                              parsed->path == kDiagnosticsPath;
  if (!is_main && !is_diagnostics) return refuse("POC_UNTRUSTED_CALLER");
  if (!is_trusted_page_url(url)) return refuse("POC_UNTRUSTED_CALLER");
  const bool source_flavour = app.flavour() == Flavour::Source;
  if (parsed && parsed->host == "127.0.0.1" && !source_flavour) return refuse("UNTRUSTED_CALLER");

  // 7-8: what the diagnostics window and the validation channels may do.
  if (is_diagnostics && channel != "app:controlWindow" && channel != "app:getDiagnosticsContext" &&
      channel != "app:getAppProtocol") {
    return refuse("DIAGNOSTICS_COMMAND_DENIED");
  }
  // Needs both the source flavour and the command-line flag; either one alone is refused.
  if (validation && !(source_flavour && has_validate_renderer_flag(app.argv))) {
    return refuse("VALIDATION_ONLY_COMMAND");
  }

  if (is_shell_channel(channel)) return serve_shell_channel(app, label, url, channel, args);
  if (validation) return serve_validation_channel(app, url, channel, args);
  // Whatever is left goes to the native host. Exceptions there become NATIVE_TASK_FAILED, while
  // those from the two servers above reach the handler in route_page_message.
  return run_task([&] { return relay_native_command(app, channel, args); });
}

// Every path answers through reply: a refusal at once on this thread, an accepted request later
// from the pool task.
void route_page_message(App& app, ui::PageMessage message, ui::PageReply reply) {
  auto msg = read_bridge_message(message.body, bridge_token());
  if (!msg) {
    reply(encode_reply(refuse("UNTRUSTED_CALLER")));
    return;
  }
  if (!access_allowed(app.flavour(), message.window_label, message.url, msg->command)) {
    reply(encode_reply(refuse("command " + msg->command + " not allowed on window \"" +
                              message.window_label + "\"")));
    return;
  }
  // Passing the access table does not mean that a command is served here; this handler knows a
  // single one.
  if (msg->command != kDesktopCommand) {
    reply(encode_reply(refuse("command " + msg->command + " not found")));
    return;
  }
  auto request = decode_desktop_request(msg->payload);
  if (!request) {
    reply(encode_reply(refuse(request.error())));
    return;
  }
  // The task outlives this call, so it owns its label and request. app is captured by reference
  // and must outlive the pool's tasks; reply is copied because the original is still needed if
  // submit refuses.
  auto task = [&app, label = message.window_label, request = std::move(*request), reply] {
    CommandResult result;
    try {
      result = dispatch_desktop_command(app, label, request.protocol_version, request.channel,
                                        request.args);
    } catch (const std::exception& e) {
      result = refuse(std::string("desktop_command failed: ") + e.what());
    }
    reply(encode_reply(result));
  };
  if (!app.pool().submit(std::move(task))) {
    reply(encode_reply(refuse("the shell is stopping")));
  }
}

}  // namespace shell
