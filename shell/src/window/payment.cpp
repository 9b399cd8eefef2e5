/*
 * Opens, focuses and closes one window per order, and holds the bodies of the main window's close
 * and quit threads. Open and close each compute the window label from the order id, so the host's
 * windows are the only record of which orders are open. A main-window close reads a setting from
 * the native host, then hides the window or starts the shutdown, which exits only once the native
 * host has answered.
 */
#include "shell/src/window/payment.h"

#include <algorithm>

#include "shell/src/window/app.h"
#include "shell/src/bridge/events.h"
#include "shell/src/ui/ui_call.h"
#include "shell/src/base/url.h"

namespace shell {

std::expected<std::string, ErrorCode> payment_window_label(std::string_view order_id) {
  if (order_id.empty() || order_id.size() > 256) return refuse("INVALID_ORDER");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string label(kPaymentLabelPrefix);
  // Two digits per byte keep different orders apart and the label plain ASCII: "A1" becomes
  // "payment-4131", and 256 bytes give 520 characters.
  for (unsigned char b : order_id) {
    label += kHex[b >> 4];
    label += kHex[b & 15];
  }
  return label;
}

bool allow_payment_url(std::string_view text) {
  auto url = parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->has_credentials();
}

bool payment_window_open(const std::vector<std::string>& labels) {
  return std::ranges::any_of(labels, [](const std::string& l) {
    // The bare prefix does not count; payment_window_label cannot produce it, as it refuses an
    // empty id.
    return l.size() > kPaymentLabelPrefix.size() && l.starts_with(kPaymentLabelPrefix);
  });
}

CommandResult open_payment_window(App& app, const nlohmann::json& args) {
  if (args.empty() || !args[0].is_string()) return refuse("INVALID_ORDER");
  const std::string order_id = args[0].get<std::string>();
  auto label = payment_window_label(order_id);
  if (!label) return std::unexpected(label.error());
  if (args.size() < 2 || !args[1].is_string()) return refuse("INVALID_URL");
  const std::string url = args[1].get<std::string>();
  if (!allow_payment_url(url)) return refuse("INVALID_URL");

  const bool production = app.flavour() == Flavour::Production;
  auto result = ui::call_on_ui(app.host, [&]() -> CommandResult {
    ui::Host& host = app.host;
    // A second open for the same order only brings the window forward; the new URL is checked but
    // not loaded.
    if (host.has_window(*label)) {
      if (!host.show(*label) || !host.focus(*label)) return refuse("WINDOW_FAILED");
      return "focused";
    }
    ui::WindowOptions w;
    w.label = *label;
    w.title = "QUENLARK";
    w.inner_size = {960, 760};
    w.url = url;
    // No data folder: payment pages get a non-persistent session of their own.
    if (production) w.init_scripts = {std::string(kContextMenuBlocker)};
    w.bridge = false;
    w.navigation_filter = [](std::string_view target) { return allow_payment_url(target); };
    // The order id is copied because the event arrives long after this call has returned.
    w.on_event = [&app, order_id](ui::WindowEvent& ev) {
      // Destroyed covers a close by the user as well as one by close_payment_window.
      if (ev.kind != ui::WindowEventKind::Destroyed) return;
      if (!app.host.has_window("main")) return;
      (void)emit_event(app.host, "app:paymentWindowClosed",
                       nlohmann::json::array({order_id}).dump());
    };
    if (!host.create_window(std::move(w))) return refuse("PAYMENT_WINDOW_FAILED");
    return "opened";
  });
  if (!result) return refuse("PAYMENT_WINDOW_FAILED");
  return *result;
}

CommandResult close_payment_window(App& app, const nlohmann::json& args) {
  if (args.empty() || !args[0].is_string()) return refuse("INVALID_ORDER");
  auto label = payment_window_label(args[0].get_ref<const std::string&>());
  if (!label) return std::unexpected(label.error());
  auto result = ui::call_on_ui(app.host, [&]() -> CommandResult {
    // No such window is a normal answer, not an error.
    if (!app.host.has_window(*label)) return false;
    if (!app.host.close(*label)) return refuse("PAYMENT_WINDOW_FAILED");
    return true;
  });
  if (!result) return refuse("PAYMENT_WINDOW_FAILED");
  return *result;
}

void on_main_close_thread(App& app) {
  auto reply = native_host_request(*app.native, "settings:get", nlohmann::json::array());
  if (reply && reply->is_object()) {
    auto it = reply->find("minimizeOnClose");
    // Only an explicit false quits. A failed request, a missing key or a value of another type
    // falls through to hiding, so the shell keeps running.
    if (it != reply->end() && it->is_boolean() && !it->get<bool>()) {
      // spawn joins only finished threads, so starting one from this still running thread cannot
      // make it join itself.
      app.spawn([&app] { shutdown_and_exit_thread(app); });
      return;
    }
  }
  ui::call_on_ui(app.host, [&] {
    if (app.host.has_window("main")) (void)app.host.hide("main");
  });
}

void shutdown_and_exit_thread(App& app) {
  auto reply = native_host_request(*app.native, "native:shutdown", nlohmann::json::array());
  // Any successful reply counts as confirmation; its content is not read.
  if (reply) {
    app.host.exit(0);
    return;
  }
  // Without confirmation the shell stays up and tells the main page. A quit asked for by a signal
  // is ended separately by the timer in on_run_event.
  ui::call_on_ui(app.host, [&] {
    if (!app.host.has_window("main")) return;
    nlohmann::json payload = nlohmann::json::array(
        {nlohmann::json{{"error", "ENGINE_STOP_UNCONFIRMED"}, {"status", "error"}}});
    (void)emit_event(app.host, "app:updateState", payload.dump());
  });
}

void emit_native_restarted(App& app) {
  // Posted, not awaited: the caller holds the native host's slot lock.
  app.host.post([&app] { (void)emit_event(app.host, "native:restarted", "null"); });
}

}  // namespace shell
