#pragma once

// The tray: its menu, the proxy status behind its tooltip, and the connect and pin items.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/src/ui/host.h"

namespace shell {

struct App;

inline constexpr std::string_view kTrayId = "quenlark";

// The tray menu's state; registered once the tray is built.
struct TrayMenu {
  std::atomic<bool> registered{false};
  std::atomic<bool> enabled{false};
  std::atomic<bool> pending{false};
  std::atomic<bool> disconnecting{false};
  // Which mark the icon shows (UI thread only).
  bool icon_connected = false;
};

// What the tooltip is built from; all fields under `mu`.
struct TrayStatus {
  std::mutex mu;
  std::optional<std::uint64_t> revision;
  std::string status;
  std::string tooltip;
  std::optional<std::string> label;
  std::optional<nlohmann::json> texts;
};

// The tooltip text for a status (pure; `texts` are the localized tray texts, if any).
std::string tray_tooltip(std::string_view identifier, std::string_view version,
                         const std::optional<nlohmann::json>& texts, std::string_view status,
                         const std::optional<std::string>& label);

// Builds the menu and icon and registers TrayMenu (UI thread). "Missing PoC icon" without an
// icon; otherwise the host's failure text.
ui::HostStatus build_tray(App& app);

std::string current_proxy_status(App& app);
// Applies a proxy-state record by its revision; any thread.
void apply_proxy_state(App& app, const nlohmann::json& record);
void set_tray_texts(App& app, const nlohmann::json& texts);
// A native host connection ended: the status is unknown again and any revision applies.
void reset_proxy_state(App& app);
// Posts the flags to the UI thread; false when posting failed.
bool set_tray_connect_flags(App& app, bool enabled, bool pending, bool disconnecting);

// UI thread only.
void store_tray_connect_flags(App& app, bool enabled, bool pending, bool disconnecting);
void sync_connect_item(App& app, std::string_view status);
void sync_pin_item(App& app);
// The icon shows the connected mark while the status is "connected", the idle mark otherwise.
void sync_tray_icon(App& app, std::string_view status);
void show_main_window(App& app);
void on_tray_menu_event(App& app, std::string_view item_id);
void on_tray_icon_event(App& app, ui::TrayEventKind kind);

}  // namespace shell
