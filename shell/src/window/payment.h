#pragma once

// Payment windows (one per order, outside pages without the bridge) and the close and quit
// sequences of the main window.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_common/result.h"

namespace shell {

struct App;

inline constexpr std::string_view kPaymentLabelPrefix = "payment-";
inline constexpr std::string_view kContextMenuBlocker =
    "window.addEventListener('contextmenu', event => event.preventDefault(), true);";

// "payment-" and the order id's bytes in lower-case hex; "INVALID_ORDER" outside 1..256 bytes.
std::expected<std::string, ErrorCode> payment_window_label(std::string_view order_id);

// An absolute http or https URL without user name or password.
bool allow_payment_url(std::string_view url);

// Some open window is a payment window.
bool payment_window_open(const std::vector<std::string>& labels);

// "opened", "focused" or a code; waits on the UI thread.
CommandResult open_payment_window(App& app, const nlohmann::json& args);

// "app:closePaymentWindow": true when a window was asked to close.
CommandResult close_payment_window(App& app, const nlohmann::json& args);

// Bodies of the close and quit threads, and the restart announcement.
void on_main_close_thread(App& app);
void shutdown_and_exit_thread(App& app);
void emit_native_restarted(App& app);

}  // namespace shell
