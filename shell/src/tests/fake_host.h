#pragma once

// A ui::Host for tests: windows and a tray held in memory, a UI thread of its own, every call
// recorded, and any operation made to fail on demand.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/src/ui/host.h"

namespace shell::testing {

struct FakeWindow {
  ui::WindowOptions options;
  std::string url;
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;
  double scale = 1.0;
  ui::PhysicalSize size;
  std::optional<ui::Theme> theme;
};

struct FakeEmit {
  std::string label;
  std::string event;
  std::string payload;
};

class FakeHost : public ui::Host {
 public:
  FakeHost();
  ~FakeHost() override;

  // --- test controls (any thread) -----------------------------------------------------------
  // Makes every later call of `op` (the method name: "show", "create_window", "post", ...)
  // fail with `text`; an empty text clears it.
  void fail(const std::string& op, const std::string& text);
  // Adds a window as if the shell had created it, on the UI thread.
  void add_window(ui::WindowOptions options);
  // Runs `fn` on the UI thread with the window's state; for setting up and reading back.
  void with_window(const std::string& label, const std::function<void(FakeWindow&)>& fn);
  std::optional<FakeWindow> window(const std::string& label);
  // Calls in order, as "op label" ("show main", "navigate main <url>").
  std::vector<std::string> calls();
  std::vector<FakeEmit> emits();
  std::vector<int> exits();
  std::optional<ui::TrayOptions> tray();
  // Window operations made off the UI thread; a correct shell never makes one.
  int off_thread_calls();
  // Waits until every posted task so far has run.
  void drain();
  // Simulates a page posting `body` from window `label`; the future gets the reply text.
  std::future<std::string> post_message(const std::string& label, std::string body);
  // Simulates a user or system action on the UI thread.
  void request_close(const std::string& label);
  void tray_menu_click(const std::string& item_id);
  void tray_icon_event(ui::TrayEventKind kind);
  void second_instance(std::vector<std::string> argv);
  // The run event of an exit without a code; answers whether the handler prevented it.
  bool request_exit_without_code(bool from_signal = false);
  // A request of our scheme from window `label`, answered as a webview backend does: the
  // scheme handler, then that window's response filter.
  ui::SchemeResponse request_page(const std::string& label, const std::string& url);

  // --- ui::Host -------------------------------------------------------------------------------
  ui::HostResult<int> run(std::function<ui::HostStatus()> ready) override;
  void exit(int code) override;
  void set_run_event_handler(std::function<void(ui::RunEvent&)> handler) override;
  void set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) override;
  // This test program's folder, unless `fail("resource_dir", ...)`.
  ui::HostResult<std::filesystem::path> resource_dir() const override;
  bool post(std::function<void()> fn) override;
  bool is_ui_thread() const override;
  void set_scheme_handler(
      std::function<ui::SchemeResponse(const ui::SchemeRequest&)> handler) override;
  void set_message_handler(std::function<void(ui::PageMessage, ui::PageReply)> handler) override;
  ui::HostStatus create_window(ui::WindowOptions options) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  bool is_bridge_window(std::string_view label) const override;
  ui::HostResult<std::string> window_url(std::string_view label) const override;
  ui::HostStatus navigate(std::string_view label, std::string_view url) override;
  ui::HostStatus show(std::string_view label) override;
  ui::HostStatus hide(std::string_view label) override;
  ui::HostStatus focus(std::string_view label) override;
  ui::HostStatus minimize(std::string_view label) override;
  ui::HostStatus unminimize(std::string_view label) override;
  ui::HostStatus maximize(std::string_view label) override;
  ui::HostStatus unmaximize(std::string_view label) override;
  ui::HostStatus close(std::string_view label) override;
  ui::HostStatus start_dragging(std::string_view label) override;
  ui::HostResult<bool> is_maximized(std::string_view label) const override;
  ui::HostResult<bool> is_visible(std::string_view label) const override;
  ui::HostResult<bool> is_focused(std::string_view label) const override;
  ui::HostResult<bool> is_always_on_top(std::string_view label) const override;
  ui::HostStatus set_always_on_top(std::string_view label, bool on) override;
  ui::HostResult<ui::PhysicalSize> inner_size(std::string_view label) const override;
  ui::HostResult<double> scale_factor(std::string_view label) const override;
  ui::HostStatus set_inner_size(std::string_view label, ui::LogicalSize size) override;
  ui::HostStatus set_theme(std::string_view label, ui::Theme theme) override;
  ui::HostStatus emit_to(std::string_view label, std::string_view event,
                         std::string_view payload_json) override;
  ui::HostStatus create_tray(ui::TrayOptions options) override;
  ui::HostStatus set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
  ui::HostStatus set_tray_icon(std::string_view tray_id, std::string_view icon_png) override;
  ui::HostStatus set_tray_item_text(std::string_view item_id, std::string_view text) override;
  ui::HostStatus set_tray_item_checked(std::string_view item_id, bool checked) override;
  ui::HostStatus set_tray_item_enabled(std::string_view item_id, bool enabled) override;
  ui::HostResult<bool> is_tray_item_enabled(std::string_view item_id) const override;

  // The handlers the shell installed, for tests that drive them directly.
  std::function<ui::SchemeResponse(const ui::SchemeRequest&)> scheme_handler;
  std::function<void(ui::PageMessage, ui::PageReply)> message_handler;

 private:
  // Records the call; answers the failure text set for `op`, if any. Caller holds mu_.
  std::optional<std::string> enter(const char* op, std::string_view label,
                                   std::string_view detail = {}) const;
  ui::HostStatus window_op(const char* op, std::string_view label,
                           const std::function<void(FakeWindow&)>& fn);
  template <class T>
  ui::HostResult<T> window_read(const char* op, std::string_view label,
                                const std::function<T(const FakeWindow&)>& fn) const;
  void destroy_window(const std::string& label);
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int running_tasks_ = 0;
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  mutable std::vector<std::string> calls_;
  std::vector<FakeEmit> emits_;
  std::vector<int> exits_;
  std::optional<ui::TrayOptions> tray_;
  mutable int off_thread_ = 0;
  std::function<void(ui::RunEvent&)> run_handler_;
  std::function<void(std::vector<std::string>)> second_instance_handler_;
  std::promise<int> exit_code_;
  bool exit_set_ = false;
  std::thread::id ui_id_;
  std::thread thread_;
};

}  // namespace shell::testing
