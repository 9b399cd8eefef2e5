#pragma once

// The webview host seam: everything the shell needs of a desktop webview application
// (windows with their own webviews, init scripts, the page message handler with reply, our own
// URL scheme, navigation and new-window filters, events to bridge windows, a tray, the UI
// thread and the event loop). The GTK 3 + WebKitGTK 4.1 backend implements it on Linux; a
// WebView2 backend maps onto the same calls one to one.
//
// Threading: every window, tray and emit operation is called on the UI thread only. Code on
// other threads hands work over with `post` or `call_on_ui` (ui/ui_call.h). Callbacks the host
// invokes (filters, handlers, tray events) run on the UI thread and must not block.
//
// What a backend must do (the constants live in commands.h, the script texts in bridge.h):
// - Serve kPageScheme ("quenlark-app://localhost/...") from the scheme handler for every
//   webview, passing each response through the window's `response_filter`; register the scheme
//   as secure and CORS-enabled so the page's 'self' policy admits it.
// - In a bridge window, register the script message handler named kMessageHandlerName with
//   reply (WebKit: register_script_message_handler_with_reply); hand each message to the message
//   handler as JSON text and return the reply text as the page's value (jsc_value_new_from_json).
//   Windows without `bridge` register no handler at all.
// - Install `init_scripts` at document start in the top frame only.
// - `post` answers false once the loop has ended; work it took but never ran is destroyed, so a
//   waiter sees it dropped instead of waiting for ever.
// - A GtkApplication with the application id gives the single instance: a second start hands
//   its command line to the first (the second-instance handler) and ends with status 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::ui {

// Failures of the webview layer are plain texts; a few channels pass them to the page as-is.
template <class T>
using HostResult = std::expected<T, std::string>;
using HostStatus = std::expected<void, std::string>;

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

enum class Theme { Light, Dark, System };

// A response of our own URL scheme (kPageScheme), built from the embedded assets.
struct SchemeResponse {
  int status = 200;
  std::string mime_type;
  // In order; names as they go on the wire.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeRequest {
  std::string url;     // the full request URL
  std::string path;    // its path, percent-decoding left to the provider
  std::string method;  // "GET" for navigations and subresources
  // The window whose webview asked; empty when the host cannot tell.
  std::string window_label;
};

// What a window may do with a page's request to open a new window (window.open, target=_blank).
enum class NewWindowDecision { Deny, OpenExternally };

// Events of one window that the shell reacts to.
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested only: set to true to keep the window open.
  bool prevent_close = false;
};

struct WindowOptions {
  std::string label;  // unique among open windows; the key of every window operation
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool maximizable = true;
  bool resizable = true;
  bool visible = true;
  // The first page: an absolute URL (our scheme, http or https).
  std::string url;
  // The persistent web data folder (cookies, storage, cache); empty means a non-persistent
  // session of its own (payment windows).
  std::filesystem::path data_dir;
  // Run at document start, in order, in the top frame only, on every page load.
  std::vector<std::string> init_scripts;
  // A bridge window gets the page message handler and may receive events (see `emit_to`).
  // A window without it has no handler registered at all.
  bool bridge = false;
  // Consulted for every navigation of the top frame, the first one included; false cancels.
  std::function<bool(std::string_view url)> navigation_filter;
  // Consulted when a page asks for a new window; the default denies.
  std::function<NewWindowDecision(std::string_view url)> new_window_filter;
  // Sees every response of our scheme served to this window before it leaves the host.
  std::function<void(const SchemeRequest&, SchemeResponse&)> response_filter;
  std::function<void(WindowEvent&)> on_event;
};

// A message that a page posted to the handler of a bridge window.
struct PageMessage {
  std::string window_label;
  std::string url;   // the window's current address when the message arrived
  std::string body;  // the posted value serialised as JSON text
};

// Answers one page message exactly once, from any thread. The text is JSON; the bridge
// script reads it (see bridge.h: encode_reply).
using PageReply = std::function<void(std::string reply_json)>;

// Tray menu item. Check items have a check mark; plain items do not.
struct TrayItem {
  std::string id;
  std::string text;
  bool check = false;
  bool enabled = true;
  bool checked = false;
};

// MenuAboutToShow: the menu is about to open (the panel asked for it, or a right click on the
// XEmbed icon); the moment to bring its items up to date.
enum class TrayEventKind { LeftClickReleased, MenuAboutToShow, Other };

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string icon_png;         // PNG bytes
  std::vector<TrayItem> items;  // in menu order
  // The menu opens on a right click only.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(TrayEventKind)> on_icon;
};

// Run events of the event loop.
struct RunEvent {
  // An exit request: with the code when someone asked for it (`exit`), without one when the
  // loop would end on its own (the last window went away, a termination signal).
  std::optional<int> exit_code;
  // The request came from a termination signal (SIGTERM, SIGINT).
  bool from_signal = false;
  bool prevent_exit = false;
};

class Host {
 public:
  virtual ~Host() = default;

  // --- application -----------------------------------------------------------------------
  // Runs the event loop on the calling thread (which becomes the UI thread) until `exit`;
  // answers the exit code. `ready` runs on the UI thread before the first event: the setup
  // hook; its error ends `run` at once with that text. In a second start of the same
  // application id, `run` hands the process arguments to the first instance (its second-instance
  // handler) and answers 0 without calling `ready`.
  virtual HostResult<int> run(std::function<HostStatus()> ready) = 0;
  // Ends the loop with `code`; the run-event handler sees it with its code. Any thread.
  virtual void exit(int code) = 0;
  virtual void set_run_event_handler(std::function<void(RunEvent&)> handler) = 0;
  // Another start of the same build handed over its arguments (program path first).
  virtual void set_second_instance_handler(
      std::function<void(std::vector<std::string> argv)> handler) = 0;
  // The installed program's own folder, absolute; its "resources" subfolder holds the native
  // host. An error text when the system does not tell. Any thread.
  virtual HostResult<std::filesystem::path> resource_dir() const = 0;

  // --- UI thread ---------------------------------------------------------------------------
  // Queues `fn` on the UI thread; false when the loop no longer takes work. Any thread.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_ui_thread() const = 0;

  // --- our URL scheme and the page message handler -----------------------------------------
  // Serves every request of kPageScheme, for every window.
  virtual void set_scheme_handler(std::function<SchemeResponse(const SchemeRequest&)> h) = 0;
  // Receives what bridge windows post; the reply may be given later from any thread.
  virtual void set_message_handler(std::function<void(PageMessage, PageReply)> handler) = 0;

  // --- windows (UI thread) -----------------------------------------------------------------
  virtual HostStatus create_window(WindowOptions options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool is_bridge_window(std::string_view label) const = 0;
  // The current address of the window's top frame.
  virtual HostResult<std::string> window_url(std::string_view label) const = 0;
  virtual HostStatus navigate(std::string_view label, std::string_view url) = 0;
  virtual HostStatus show(std::string_view label) = 0;
  virtual HostStatus hide(std::string_view label) = 0;
  virtual HostStatus focus(std::string_view label) = 0;
  virtual HostStatus minimize(std::string_view label) = 0;
  virtual HostStatus unminimize(std::string_view label) = 0;
  virtual HostStatus maximize(std::string_view label) = 0;
  virtual HostStatus unmaximize(std::string_view label) = 0;
  // Asks the window to close: its handler sees CloseRequested and may prevent it.
  virtual HostStatus close(std::string_view label) = 0;
  // A system move of the window under the pressed mouse button.
  virtual HostStatus start_dragging(std::string_view label) = 0;
  virtual HostResult<bool> is_maximized(std::string_view label) const = 0;
  virtual HostResult<bool> is_visible(std::string_view label) const = 0;
  virtual HostResult<bool> is_focused(std::string_view label) const = 0;
  virtual HostResult<bool> is_always_on_top(std::string_view label) const = 0;
  virtual HostStatus set_always_on_top(std::string_view label, bool on) = 0;
  virtual HostResult<PhysicalSize> inner_size(std::string_view label) const = 0;
  virtual HostResult<double> scale_factor(std::string_view label) const = 0;
  virtual HostStatus set_inner_size(std::string_view label, LogicalSize size) = 0;
  virtual HostStatus set_theme(std::string_view label, Theme theme) = 0;

  // --- events (UI thread) ------------------------------------------------------------------
  // Delivers a page event to one bridge window: runs `bridge_event_script(event, payload_json)`
  // (bridge.h) in its top frame. The shell calls it only for bridge windows whose current
  // address it trusts (events.h: emit_event); `payload_json` is JSON text.
  virtual HostStatus emit_to(std::string_view label, std::string_view event,
                             std::string_view payload_json) = 0;

  // --- tray (UI thread) --------------------------------------------------------------------
  virtual HostStatus create_tray(TrayOptions options) = 0;
  virtual HostStatus set_tray_tooltip(std::string_view tray_id, std::string_view text) = 0;
  virtual HostStatus set_tray_icon(std::string_view tray_id, std::string_view icon_png) = 0;
  virtual HostStatus set_tray_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual HostStatus set_tray_item_checked(std::string_view item_id, bool checked) = 0;
  virtual HostStatus set_tray_item_enabled(std::string_view item_id, bool enabled) = 0;
  virtual HostResult<bool> is_tray_item_enabled(std::string_view item_id) const = 0;
};

// The identity a host needs before it exists: the application id (single instance) and the
// process arguments (handed to the first instance by a second start).
struct HostIdentity {
  std::string application_id;
  std::vector<std::string> argv;
};

// The host of this build; an error text when the build has none or it cannot start (no
// display). Defined by the backend's source file (host_gtk.cpp; host_unavailable.cpp in a
// build without one).
HostResult<std::unique_ptr<Host>> make_host(const HostIdentity& identity);

}  // namespace shell::ui
