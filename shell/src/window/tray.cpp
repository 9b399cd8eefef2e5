/*
 * Keeps the tray's tooltip, icon and menu items in step with the proxy status and the connect
 * flags. Status records and texts may arrive on other threads: they are stored in app.tray_status
 * under its mutex, and the resulting changes are posted to the UI thread. The connect flags live
 * in app.tray_menu and are combined with the status whenever the connect item is redrawn. Clicks
 * come back through the handlers that build_tray installs, which act on the window or emit a
 * request. The item and icon updates do nothing until the tray is registered.
 */
#include "shell/src/window/tray.h"

#include "desktop_common/result.h"
#include "shell/src/bridge/events.h"
#include "shell/src/window/app.h"
#include "shell/src/window/flavour.h"
#include "shell/src/window/payment.h"

namespace shell {
namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kStatusKeys[] = {"idle", "connecting", "connected", "disconnecting",
                                            "error"};

std::string text_of(const nlohmann::json& texts, std::string_view key) {
  // A missing key, a value that is not a string and texts that are not an object all give an empty
  // string.
  if (!texts.is_object()) return "";
  auto it = texts.find(key);
  return it != texts.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// UTF-16 code units of UTF-8 text: four-byte sequences are surrogate pairs.
size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes add nothing; the lead byte counts for the whole character. C3 A9 counts 1
    // and F0 9F 98 80 counts 2.
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Decodes UTF-8 and answers whether any code point is a control character (C0, DEL, C1).
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = s[i + 1];
      // C2 85 is a control character, while C2 A0, a no-break space, passes.
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// Lock held. Posts the tooltip to the UI thread; remembers it only when the post went through.
void refresh_tray_status(App& app, TrayStatus& st) {
  std::string text =
      tray_tooltip(app.context.identifier, app.context.version, st.texts, st.status, st.label);
  const bool changed = text != st.tooltip;
  std::string status = st.status;
  // The task runs later without the lock, so it carries copies of the text and status. The item
  // and icon are synced even when the text is unchanged.
  bool posted = app.host.post([&app, text, status, changed] {
    sync_connect_item(app, status);
    sync_tray_icon(app, status);
    if (changed) (void)app.host.set_tray_tooltip(kTrayId, text);
  });
  // After a failed post the old text stays, so the next refresh still sees a change and sends the
  // tooltip again.
  if (posted) st.tooltip = std::move(text);
}

}  // namespace

std::string tray_tooltip(std::string_view identifier, std::string_view version,
                         const std::optional<nlohmann::json>& texts, std::string_view status,
                         const std::optional<std::string>& label) {
  std::string line1 = texts ? text_of(*texts, "name") : "QUENLARK";
  line1 += flavour_suffix(identifier);
  line1 += " · ";
  line1 += version;
  // Without texts there is nothing to word a status with, so the name and version line stands
  // alone.
  if (!texts) return line1;
  std::string_view key = "unknown";
  // Only listed statuses become text keys. Anything else, such as the empty status after a reset,
  // is shown with the "unknown" text.
  for (auto k : kStatusKeys) {
    if (status == k) key = k;
  }
  std::string text =
      line1 + "\n" + replace_all(text_of(*texts, "statusLine"), "{status}", text_of(*texts, key));
  if (status == "connected" && label) {
    std::string with_target =
        text + "\n" + replace_all(text_of(*texts, "targetLine"), "{line}", *label);
    // The target line is added whole or not at all. A 100-unit text, the line break and a 26-unit
    // target make 127 and fit; one unit more and the target is left out.
    if (utf16_length(with_target) <= 127) text = std::move(with_target);
  }
  return text;
}

// Answers a copy taken under the lock. It must not be called with the mutex held, which is not
// recursive.
std::string current_proxy_status(App& app) {
  std::lock_guard lock(app.tray_status.mu);
  return app.tray_status.status;
}

// Malformed records are dropped before any state changes. With revision 7 stored, a record with 6
// is ignored, 7 only refreshes the tray from the stored state, and 8 replaces status and label.
// The first record after a reset is taken whatever its revision.
void apply_proxy_state(App& app, const nlohmann::json& record) {
  if (!record.is_object()) return;
  auto rev = record.find("revision");
  auto status = record.find("status");
  if (rev == record.end() || status == record.end() || !status->is_string()) return;
  auto parsed = json_u64(*rev);
  if (!parsed) return;
  const std::uint64_t revision = *parsed;
  auto& st = app.tray_status;
  std::lock_guard lock(st.mu);
  if (st.revision && revision < *st.revision) return;
  if (st.revision && revision == *st.revision) {
    refresh_tray_status(app, st);
    return;
  }
  st.revision = revision;
  st.status = status->get<std::string>();
  // Cleared first, so that a record without a usable target does not keep the previous one's
  // label.
  st.label.reset();
  auto target = record.find("target");
  if (target != record.end() && target->is_object()) {
    auto label = target->find("label");
    if (label != target->end() && label->is_string()) {
      const auto& text = label->get_ref<const std::string&>();
      // A line break in the label would add lines to the tooltip. Such a label is left out, but
      // the record's status still applies.
      if (!text.empty() && !has_control(text)) st.label = text;
    }
  }
  refresh_tray_status(app, st);
}

void set_tray_texts(App& app, const nlohmann::json& texts) {
  auto& st = app.tray_status;
  std::lock_guard lock(st.mu);
  st.texts = texts;
  refresh_tray_status(app, st);
}

void reset_proxy_state(App& app) {
  auto& st = app.tray_status;
  std::lock_guard lock(st.mu);
  // The texts are kept, so the tooltip stays localized while the status is unknown.
  st.revision.reset();
  st.status.clear();
  st.label.reset();
  refresh_tray_status(app, st);
}

bool set_tray_connect_flags(App& app, bool enabled, bool pending, bool disconnecting) {
  // True means only that the task was posted. The flags are stored when it runs, and dropped if
  // the tray is not registered by then.
  return app.host.post([&app, enabled, pending, disconnecting] {
    store_tray_connect_flags(app, enabled, pending, disconnecting);
  });
}

void store_tray_connect_flags(App& app, bool enabled, bool pending, bool disconnecting) {
  if (!app.tray_menu.registered) return;
  app.tray_menu.enabled = enabled;
  app.tray_menu.pending = pending;
  app.tray_menu.disconnecting = disconnecting;
  sync_connect_item(app, current_proxy_status(app));
}

void sync_connect_item(App& app, std::string_view status) {
  auto& m = app.tray_menu;
  if (!m.registered) return;
  // A pending request counts as active before the status moves. When connected with the enabled
  // flag off, the item is checked and still clickable, so the connection can be ended from the
  // tray. While disconnecting it is unchecked and disabled whatever the other flags say.
  const bool active = m.pending || status == "connected" || status == "connecting";
  const bool allowed = !m.disconnecting && status != "disconnecting";
  (void)app.host.set_tray_item_checked("connect", active && allowed);
  (void)app.host.set_tray_item_enabled("connect", (m.enabled || active) && allowed);
}

void sync_pin_item(App& app) {
  if (!app.tray_menu.registered || !app.host.has_window(kMain)) return;
  // The mark follows the window's real state; if that cannot be read, the mark is left as it is.
  if (auto on = app.host.is_always_on_top(kMain)) {
    (void)app.host.set_tray_item_checked("pin", *on);
  }
}

namespace {

const std::string& idle_icon(const AppContext& c) {
  return c.tray_idle_png.empty() ? c.icon_png : c.tray_idle_png;
}

// Falls back from the connected mark to the idle mark and then to the application icon, which
// build_tray requires to be present.
const std::string& connected_icon(const AppContext& c) {
  return c.tray_connected_png.empty() ? idle_icon(c) : c.tray_connected_png;
}

}  // namespace

void sync_tray_icon(App& app, std::string_view status) {
  auto& m = app.tray_menu;
  const bool connected = status == "connected";
  if (!m.registered || connected == m.icon_connected) return;
  const auto& png = connected ? connected_icon(app.context) : idle_icon(app.context);
  // Remembered only on success, so a failed change is tried again at the next sync.
  if (app.host.set_tray_icon(kTrayId, png)) m.icon_connected = connected;
}

void show_main_window(App& app) {
  if (!app.host.has_window(kMain)) return;
  (void)app.host.unminimize(kMain);
  (void)app.host.show(kMain);
  (void)app.host.focus(kMain);
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    // Handed to app.spawn so that the menu handler returns without waiting for the shutdown.
    app.spawn([&app] { shutdown_and_exit_thread(app); });
  } else if (id == "pin") {
    if (app.host.has_window(kMain)) {
      if (auto on = app.host.is_always_on_top(kMain)) {
        (void)app.host.set_always_on_top(kMain, !*on);
      }
    }
    // Runs even when the toggle failed, so the mark shows what the window really does.
    sync_pin_item(app);
  } else if (id == "connect" && app.tray_menu.registered) {
    const std::string status = current_proxy_status(app);
    // Brings the item up to date before its enabled state is read back. A click that arrives after
    // the status has moved to disconnecting is dropped here.
    sync_connect_item(app, status);
    auto enabled = app.host.is_tray_item_enabled("connect");
    if (!enabled || !*enabled) return;
    // The window comes up only when the click starts a connection; ending one leaves it as it is.
    // Both cases emit the same event, and neither the flags nor the status change here.
    if (!app.tray_menu.pending && status != "connected" && status != "connecting") {
      show_main_window(app);
    }
    if (app.host.has_window(kMain)) {
      (void)emit_event(app.host, "app:trayConnectRequested", "[]");
    }
  }
}

void on_tray_icon_event(App& app, ui::TrayEventKind kind) {
  if (kind == ui::TrayEventKind::LeftClickReleased) show_main_window(app);
  // Read just before the menu opens, since the window's state can change without a tray click.
  if (kind == ui::TrayEventKind::MenuAboutToShow) sync_pin_item(app);
}

ui::HostStatus build_tray(App& app) {
  if (app.context.icon_png.empty()) return std::unexpected("Missing PoC icon");
  ui::TrayOptions t;
  t.id = kTrayId;
  // A first text only. It is not stored in the tray status, so the first refresh counts as a
  // change and replaces it.
  t.tooltip = "QUENLARK · " + app.context.version;
  t.icon_png = idle_icon(app.context);
  // The ids are matched as plain strings in on_tray_menu_event and the sync functions, so a
  // renamed id must change there too.
  t.items = {
      {"show", "打开主界面", false, true, false},
      {"connect", "连接专线", true, false, false},
      {"pin", "窗口置顶", true, true, false},
      {"quit", "退出", false, true, false},
  };
  t.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  t.on_icon = [&app](ui::TrayEventKind kind) { on_tray_icon_event(app, kind); };
  // Set before creation so that syncs running during create_tray are not skipped; withdrawn if
  // creation fails.
  app.tray_menu.registered = true;
  if (auto made = app.host.create_tray(std::move(t)); !made) {
    app.tray_menu.registered = false;
    return made;
  }
  return {};
}

}  // namespace shell
