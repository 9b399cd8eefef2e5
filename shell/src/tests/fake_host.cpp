/*
 * Simulates a desktop UI host in memory: a worker thread plays the UI thread and runs posted
 * closures one at a time, in order. Test controls that simulate an event post a closure and wait
 * in drain, so its effect is there when they return; post_message hands back a future instead.
 * Window and tray operations act at once on the caller's thread, and those that can fail go
 * through enter, which records them and looks up a scripted failure. One mutex guards the queue,
 * windows, tray and records; it isn't recursive, so close, tray and message handlers are called
 * with it released.
 */
#include "shell/src/tests/fake_host.h"

#include <algorithm>

#include "desktop_common/process.h"
#include "shell/src/base/url.h"

namespace shell::testing {

FakeHost::FakeHost() {
  thread_ = std::thread([this] { loop(); });
  std::unique_lock lock(mu_);
  // Waits for loop to publish ui_id_, which is_ui_thread reads without a lock; it must be set
  // before anyone can use the host.
  cv_.wait(lock, [this] { return ui_id_ != std::thread::id(); });
}

// Refuses new tasks, lets loop finish those already queued, then joins. It must not run on the UI
// thread, which can't join itself.
FakeHost::~FakeHost() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FakeHost::loop() {
  std::unique_lock lock(mu_);
  ui_id_ = std::this_thread::get_id();
  cv_.notify_all();
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so drain never sees an empty queue while the popped
    // task has yet to run.
    ++running_tasks_;
    // Tasks lock mu_ themselves and would deadlock if it were still held.
    lock.unlock();
    fn();
    lock.lock();
    --running_tasks_;
    cv_.notify_all();
  }
}

// The key must match the name an operation passes to enter; post and resource_dir look up theirs
// directly. has_window, window_labels and is_bridge_window never consult failures_.
void FakeHost::fail(const std::string& op, const std::string& text) {
  std::lock_guard lock(mu_);
  if (text.empty()) {
    failures_.erase(op);
  } else {
    failures_[op] = text;
  }
}

// Skips enter, so the window isn't recorded as a create_window call and a failure set for that
// operation doesn't apply. An existing window with the same label is replaced, where create_window
// refuses it.
void FakeHost::add_window(ui::WindowOptions options) {
  post([this, options = std::move(options)]() mutable {
    std::lock_guard lock(mu_);
    FakeWindow w;
    w.url = options.url;
    w.visible = options.visible;
    w.size = {static_cast<std::uint32_t>(options.inner_size.width),
              static_cast<std::uint32_t>(options.inner_size.height)};
    std::string label = options.label;
    w.options = std::move(options);
    windows_[label] = std::move(w);
  });
  drain();
}

// Holds mu_ while fn runs, so fn must not call host methods that lock it. An unknown label means
// fn isn't called at all. Capturing by reference works because drain blocks a caller off the UI
// thread until the task is finished.
void FakeHost::with_window(const std::string& label, const std::function<void(FakeWindow&)>& fn) {
  post([&] {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it != windows_.end()) fn(it->second);
  });
  drain();
}

std::optional<FakeWindow> FakeHost::window(const std::string& label) {
  drain();
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeHost::calls() {
  drain();
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeEmit> FakeHost::emits() {
  drain();
  std::lock_guard lock(mu_);
  return emits_;
}

std::vector<int> FakeHost::exits() {
  drain();
  std::lock_guard lock(mu_);
  return exits_;
}

std::optional<ui::TrayOptions> FakeHost::tray() {
  drain();
  std::lock_guard lock(mu_);
  return tray_;
}

int FakeHost::off_thread_calls() {
  drain();
  std::lock_guard lock(mu_);
  return off_thread_;
}

void FakeHost::drain() {
  // On the UI thread the current task counts as running, so waiting here would never end.
  if (is_ui_thread()) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return queue_.empty() && running_tasks_ == 0; });
}

std::future<std::string> FakeHost::post_message(const std::string& label, std::string body) {
  // Shared because std::function needs a copyable closure and std::promise can only be moved. If
  // post refuses the task, the last copy goes away and reading the future reports a broken
  // promise.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto result = promise->get_future();
  post([this, label, body = std::move(body), promise] {
    ui::PageMessage msg;
    msg.window_label = label;
    msg.body = body;
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(label);
      if (it != windows_.end()) msg.url = it->second.url;
    }
    if (!message_handler) {
      promise->set_value("");
      return;
    }
    // The handler may keep the reply function and answer later, but only once: a second set_value
    // throws.
    message_handler(std::move(msg),
                    [promise](std::string reply) { promise->set_value(std::move(reply)); });
  });
  return result;
}

void FakeHost::request_close(const std::string& label) {
  post([this, label] { (void)close(label); });
  drain();
}

void FakeHost::tray_menu_click(const std::string& item_id) {
  post([this, item_id] {
    std::function<void(std::string_view)> handler;
    {
      std::lock_guard lock(mu_);
      // Copied so it can run after mu_ is released: a menu handler that changes a tray item locks
      // mu_ again.
      if (tray_) handler = tray_->on_menu;
    }
    if (handler) handler(item_id);
  });
  drain();
}

void FakeHost::tray_icon_event(ui::TrayEventKind kind) {
  post([this, kind] {
    std::function<void(ui::TrayEventKind)> handler;
    {
      std::lock_guard lock(mu_);
      if (tray_) handler = tray_->on_icon;
    }
    if (handler) handler(kind);
  });
  drain();
}

void FakeHost::second_instance(std::vector<std::string> argv) {
  post([this, argv = std::move(argv)] {
    if (second_instance_handler_) second_instance_handler_(argv);
  });
  drain();
}

// Leaves the event's exit_code at its default and only reports the handler's answer; neither
// exits_ nor the result of run changes. Without a handler the answer is false.
bool FakeHost::request_exit_without_code(bool from_signal) {
  bool prevented = false;
  post([&] {
    ui::RunEvent ev;
    ev.from_signal = from_signal;
    if (run_handler_) run_handler_(ev);
    prevented = ev.prevent_exit;
  });
  drain();
  return prevented;
}

// Runs wholly on the calling thread, without posting. A url that doesn't parse gives an empty
// path, and without a scheme handler the status is 404; the window's filter sees that answer as
// well.
ui::SchemeResponse FakeHost::request_page(const std::string& label, const std::string& url) {
  ui::SchemeRequest request;
  request.url = url;
  auto parsed = parse_url(url);
  request.path = parsed ? parsed->path : std::string();
  request.method = "GET";
  request.window_label = label;
  ui::SchemeResponse response;
  if (scheme_handler) {
    response = scheme_handler(request);
  } else {
    response.status = 404;
  }
  std::function<void(const ui::SchemeRequest&, ui::SchemeResponse&)> filter;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it != windows_.end()) filter = it->second.options.response_filter;
  }
  if (filter) filter(request, response);
  return response;
}

// Blocks the calling thread while ready and later tasks run on the host's own UI thread. A failed
// ready returns its error at once; otherwise the first exit that isn't prevented supplies the
// result. Call it once per host, since a promise gives out its future only once.
ui::HostResult<int> FakeHost::run(std::function<ui::HostStatus()> ready) {
  std::future<int> code;
  {
    std::lock_guard lock(mu_);
    code = exit_code_.get_future();
  }
  std::promise<ui::HostStatus> setup;
  auto setup_done = setup.get_future();
  post([&] { setup.set_value(ready()); });
  if (auto st = setup_done.get(); !st) return std::unexpected(st.error());
  return code.get();
}

void FakeHost::exit(int code) {
  post([this, code] {
    ui::RunEvent ev;
    ev.exit_code = code;
    if (run_handler_) run_handler_(ev);
    std::lock_guard lock(mu_);
    // Prevented exits are recorded too. Only the first one that goes through sets the promise,
    // which would throw if set twice: exit(0) then exit(3) gives exits 0 and 3, and run returns 0.
    exits_.push_back(code);
    if (!ev.prevent_exit && !exit_set_) {
      exit_set_ = true;
      exit_code_.set_value(code);
    }
  });
}

void FakeHost::set_run_event_handler(std::function<void(ui::RunEvent&)> handler) {
  run_handler_ = std::move(handler);
}

void FakeHost::set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) {
  second_instance_handler_ = std::move(handler);
}

ui::HostResult<std::filesystem::path> FakeHost::resource_dir() const {
  {
    std::lock_guard lock(mu_);
    if (auto it = failures_.find("resource_dir"); it != failures_.end()) {
      return std::unexpected(it->second);
    }
  }
  auto self = current_executable_path();
  if (!self) return std::unexpected(self.error());
  return self->parent_path();
}

// Returning false means fn is dropped and will never run. A failure set for "post" also disables
// the test controls built on it, such as tray_menu_click.
bool FakeHost::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (failures_.contains("post") || stopping_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

// Must not lock mu_, because enter calls it with mu_ held. ui_id_ doesn't change after
// construction.
bool FakeHost::is_ui_thread() const { return std::this_thread::get_id() == ui_id_; }

void FakeHost::set_scheme_handler(
    std::function<ui::SchemeResponse(const ui::SchemeRequest&)> handler) {
  scheme_handler = std::move(handler);
}

void FakeHost::set_message_handler(std::function<void(ui::PageMessage, ui::PageReply)> handler) {
  message_handler = std::move(handler);
}

// Joins the non-empty parts with spaces, as in "set_tray_item_checked mute true". Recording comes
// before the failure lookup, so a call scripted to fail is still listed. calls_ and off_thread_
// are mutable so that const queries can record too.
std::optional<std::string> FakeHost::enter(const char* op, std::string_view label,
                                           std::string_view detail) const {
  if (!is_ui_thread()) ++off_thread_;
  std::string call = op;
  if (!label.empty()) call += " " + std::string(label);
  if (!detail.empty()) call += " " + std::string(detail);
  calls_.push_back(std::move(call));
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Backs the simple setters: a scripted failure wins over a missing window, and fn runs with mu_
// held, so it may touch only the window it is given.
ui::HostStatus FakeHost::window_op(const char* op, std::string_view label,
                                   const std::function<void(FakeWindow&)>& fn) {
  std::lock_guard lock(mu_);
  if (auto f = enter(op, label)) return std::unexpected(*f);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found");
  fn(it->second);
  return {};
}

template <class T>
ui::HostResult<T> FakeHost::window_read(const char* op, std::string_view label,
                                        const std::function<T(const FakeWindow&)>& fn) const {
  std::lock_guard lock(mu_);
  if (auto f = enter(op, label)) return std::unexpected(*f);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found");
  return fn(it->second);
}

ui::HostStatus FakeHost::create_window(ui::WindowOptions options) {
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("create_window", options.label, options.url)) return std::unexpected(*f);
    if (windows_.contains(options.label)) return std::unexpected("a window with this label exists");
    FakeWindow w;
    w.url = options.url;
    w.visible = options.visible;
    w.size = {static_cast<std::uint32_t>(options.inner_size.width),
              static_cast<std::uint32_t>(options.inner_size.height)};
    std::string label = options.label;
    w.options = std::move(options);
    windows_[label] = std::move(w);
  }
  return {};
}

// Counts an off-thread use but isn't recorded and can't be made to fail; the next two queries
// behave the same.
bool FakeHost::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  if (!is_ui_thread()) ++off_thread_;
  return windows_.contains(label);
}

std::vector<std::string> FakeHost::window_labels() const {
  std::lock_guard lock(mu_);
  if (!is_ui_thread()) ++off_thread_;
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

bool FakeHost::is_bridge_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  if (!is_ui_thread()) ++off_thread_;
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.options.bridge;
}

ui::HostResult<std::string> FakeHost::window_url(std::string_view label) const {
  return window_read<std::string>("window_url", label, [](const FakeWindow& w) { return w.url; });
}

ui::HostStatus FakeHost::navigate(std::string_view label, std::string_view url) {
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("navigate", label, url)) return std::unexpected(*f);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("window not found");
    auto filter = it->second.options.navigation_filter;
    // A refused navigation still reports success and stays in calls_; only the url keeps its old
    // value. The filter runs with mu_ held, so it must not call the host.
    if (filter && !filter(url)) return {};
    it->second.url = std::string(url);
  }
  return {};
}

ui::HostStatus FakeHost::show(std::string_view label) {
  return window_op("show", label, [](FakeWindow& w) { w.visible = true; });
}
ui::HostStatus FakeHost::hide(std::string_view label) {
  return window_op("hide", label, [](FakeWindow& w) { w.visible = false; });
}
ui::HostStatus FakeHost::focus(std::string_view label) {
  return window_op("focus", label, [](FakeWindow& w) { w.focused = true; });
}
ui::HostStatus FakeHost::minimize(std::string_view label) {
  return window_op("minimize", label, [](FakeWindow& w) { w.minimized = true; });
}
ui::HostStatus FakeHost::unminimize(std::string_view label) {
  return window_op("unminimize", label, [](FakeWindow& w) { w.minimized = false; });
}
ui::HostStatus FakeHost::maximize(std::string_view label) {
  return window_op("maximize", label, [](FakeWindow& w) { w.maximized = true; });
}
ui::HostStatus FakeHost::unmaximize(std::string_view label) {
  return window_op("unmaximize", label, [](FakeWindow& w) { w.maximized = false; });
}
ui::HostStatus FakeHost::start_dragging(std::string_view label) {
  return window_op("start_dragging", label, [](FakeWindow&) {});
}

// Sends CloseRequested with mu_ released, so the handler may call hide or other operations, then
// removes the window unless the handler set prevent_close. A prevented close still returns
// success.
ui::HostStatus FakeHost::close(std::string_view label) {
  std::function<void(ui::WindowEvent&)> handler;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("close", label)) return std::unexpected(*f);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("window not found");
    handler = it->second.options.on_event;
  }
  ui::WindowEvent ev{ui::WindowEventKind::CloseRequested};
  if (handler) handler(ev);
  if (!ev.prevent_close) destroy_window(std::string(label));
  return {};
}

// Looks the label up again, because the CloseRequested handler may have removed the window
// already. The window is erased before Destroyed is sent, so the handler no longer finds it;
// that's why the handler is copied out first.
void FakeHost::destroy_window(const std::string& label) {
  std::function<void(ui::WindowEvent&)> handler;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handler = it->second.options.on_event;
    windows_.erase(it);
  }
  ui::WindowEvent ev{ui::WindowEventKind::Destroyed};
  if (handler) handler(ev);
}

ui::HostResult<bool> FakeHost::is_maximized(std::string_view label) const {
  return window_read<bool>("is_maximized", label, [](const FakeWindow& w) { return w.maximized; });
}
ui::HostResult<bool> FakeHost::is_visible(std::string_view label) const {
  return window_read<bool>("is_visible", label, [](const FakeWindow& w) { return w.visible; });
}
ui::HostResult<bool> FakeHost::is_focused(std::string_view label) const {
  return window_read<bool>("is_focused", label, [](const FakeWindow& w) { return w.focused; });
}
ui::HostResult<bool> FakeHost::is_always_on_top(std::string_view label) const {
  return window_read<bool>("is_always_on_top", label,
                           [](const FakeWindow& w) { return w.always_on_top; });
}
ui::HostStatus FakeHost::set_always_on_top(std::string_view label, bool on) {
  return window_op("set_always_on_top", label, [on](FakeWindow& w) { w.always_on_top = on; });
}
ui::HostResult<ui::PhysicalSize> FakeHost::inner_size(std::string_view label) const {
  return window_read<ui::PhysicalSize>("inner_size", label,
                                       [](const FakeWindow& w) { return w.size; });
}
ui::HostResult<double> FakeHost::scale_factor(std::string_view label) const {
  return window_read<double>("scale_factor", label, [](const FakeWindow& w) { return w.scale; });
}
ui::HostStatus FakeHost::set_inner_size(std::string_view label, ui::LogicalSize size) {
  return window_op("set_inner_size", label, [size](FakeWindow& w) {
    // Logical to physical, fractions cut off: width 801 at scale 1.25 is 1001.25, stored as 1001.
    w.size = {static_cast<std::uint32_t>(size.width * w.scale),
              static_cast<std::uint32_t>(size.height * w.scale)};
  });
}
ui::HostStatus FakeHost::set_theme(std::string_view label, ui::Theme theme) {
  return window_op("set_theme", label, [theme](FakeWindow& w) { w.theme = theme; });
}

ui::HostStatus FakeHost::emit_to(std::string_view label, std::string_view event,
                                 std::string_view payload_json) {
  std::lock_guard lock(mu_);
  if (auto f = enter("emit_to", label, event)) return std::unexpected(*f);
  if (!windows_.contains(label)) return std::unexpected("window not found");
  // The payload is kept only here; calls_ has just the label and event. A refused emit leaves no
  // entry.
  emits_.push_back({std::string(label), std::string(event), std::string(payload_json)});
  return {};
}

ui::HostStatus FakeHost::create_tray(ui::TrayOptions options) {
  std::lock_guard lock(mu_);
  if (auto f = enter("create_tray", options.id)) return std::unexpected(*f);
  // There is one tray slot: a second create replaces the first, whatever its id.
  tray_ = std::move(options);
  return {};
}

ui::HostStatus FakeHost::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto f = enter("set_tray_tooltip", tray_id, text)) return std::unexpected(*f);
  if (!tray_ || tray_->id != tray_id) return std::unexpected("tray not found");
  tray_->tooltip = std::string(text);
  return {};
}

ui::HostStatus FakeHost::set_tray_icon(std::string_view tray_id, std::string_view icon_png) {
  std::lock_guard lock(mu_);
  if (auto f = enter("set_tray_icon", tray_id)) return std::unexpected(*f);
  if (!tray_ || tray_->id != tray_id) return std::unexpected("tray not found");
  tray_->icon_png = std::string(icon_png);
  return {};
}

namespace {
// Answers null both without a tray and for an unknown id, so callers report the same error for
// either. The pointer leads into the tray's items and holds only while mu_ is kept and the tray
// isn't replaced.
ui::TrayItem* find_item(std::optional<ui::TrayOptions>& tray, std::string_view id) {
  if (!tray) return nullptr;
  auto it = std::ranges::find(tray->items, id, &ui::TrayItem::id);
  return it == tray->items.end() ? nullptr : &*it;
}
}  // namespace

ui::HostStatus FakeHost::set_tray_item_text(std::string_view item_id, std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto f = enter("set_tray_item_text", item_id, text)) return std::unexpected(*f);
  auto* item = find_item(tray_, item_id);
  if (!item) return std::unexpected("menu item not found");
  item->text = std::string(text);
  return {};
}

ui::HostStatus FakeHost::set_tray_item_checked(std::string_view item_id, bool checked) {
  std::lock_guard lock(mu_);
  if (auto f = enter("set_tray_item_checked", item_id, checked ? "true" : "false")) {
    return std::unexpected(*f);
  }
  auto* item = find_item(tray_, item_id);
  if (!item) return std::unexpected("menu item not found");
  item->checked = checked;
  return {};
}

ui::HostStatus FakeHost::set_tray_item_enabled(std::string_view item_id, bool enabled) {
  std::lock_guard lock(mu_);
  if (auto f = enter("set_tray_item_enabled", item_id, enabled ? "true" : "false")) {
    return std::unexpected(*f);
  }
  auto* item = find_item(tray_, item_id);
  if (!item) return std::unexpected("menu item not found");
  item->enabled = enabled;
  return {};
}

ui::HostResult<bool> FakeHost::is_tray_item_enabled(std::string_view item_id) const {
  std::lock_guard lock(mu_);
  if (auto f = enter("is_tray_item_enabled", item_id)) return std::unexpected(*f);
  auto& tray = const_cast<std::optional<ui::TrayOptions>&>(tray_);
  auto* item = find_item(tray, item_id);
  if (!item) return std::unexpected("menu item not found");
  return item->enabled;
}

}  // namespace shell::testing
