/*
 * Runs the desktop shell on GTK 3 and WebKitGTK: one object owns the application loop, the windows
 * with their web views, and the tray. A run registers a single-instance application, calls the
 * ready callback in the first instance and hands later starts' arguments to a handler. Pages reach
 * the shell through a custom URI scheme and a script message handler, and the shell reaches pages
 * by evaluating script. Work from other threads enters through a locked queue that an idle source
 * drains on the UI thread. After the loop ends, the windows are hidden and the queue is closed
 * before the result is returned.
 */
#include "shell/src/ui/gtk/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_common/process.h"
#include "shell/src/bridge/bridge.h"
#include "shell/src/bridge/commands.h"
#include "shell/src/ui/gtk/gtk_tray.h"
#include "shell/src/ui/gtk/guarded.h"

namespace shell::ui::gtk {
namespace {

// GLib and WebKit getters may return null for a missing string, which std::string must not be
// built from; null becomes an empty string here.
std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

bool is_empty_document(std::string_view url) {
  return url == "about:blank" || url == "about:srcdoc";
}

// Motif hints: every window function and decoration but maximize; the window manager drops the
// control and refuses the request.
void forbid_maximize(GtkWidget* window) {
  // The GdkWindow exists only once the widget is realized, so a call before that changes nothing.
  // create_window realizes the window first for this reason.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  // With the ALL bit set, GDK reads the other bits as exclusions, so ALL | MAXIMIZE means
  // everything except maximize. The same reading applies to the decorations below.
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(GDK_DECOR_ALL | GDK_DECOR_MAXIMIZE));
}

class GtkHost;

// The address of this object is the user data of the window's signal handlers, so it lives on the
// heap and must not move. Handlers have to be disconnected before it is freed, which forget_window
// and the host's destructor both do.
struct Window {
  GtkHost* host = nullptr;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Holds a reference of our own besides the view's. It is released together with the signal
  // handlers, and on_message depends on it.
  WebKitUserContentManager* content = nullptr;
  // GTK 3 can set "keep above" but not read it back.
  bool always_on_top = false;
  // The top frame's last address that the navigation filter let through.
  std::string last_allowed_uri;
};

// One page message waiting for its answer. The WebKit objects are touched on the UI thread only;
// the answer may come from any thread.
struct PendingReply {
  // A plain pointer: both the answer and the destructor post through it, so the host has to
  // outlive the copies of the reply that a handler keeps.
  GtkHost* host = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  // Decides who settles the promise. The first answer flips it with an atomic exchange; later
  // answers and the destructor then see true and do nothing.
  std::atomic<bool> answered{false};
  ~PendingReply();
};

// Only post, exit and is_ui_thread are written with other threads in mind. The window and tray
// methods call GTK directly without a hop, so their callers must already be on the UI thread.
class GtkHost final : public Host {
 public:
  explicit GtkHost(HostIdentity identity);
  ~GtkHost() override;

  HostResult<int> run(std::function<HostStatus()> ready) override;
  void exit(int code) override;
  void set_run_event_handler(std::function<void(RunEvent&)> handler) override {
    run_handler_ = std::move(handler);
  }
  void set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) override {
    second_instance_handler_ = std::move(handler);
  }
  HostResult<std::filesystem::path> resource_dir() const override;
  bool post(std::function<void()> fn) override;
  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  void set_scheme_handler(std::function<SchemeResponse(const SchemeRequest&)> h) override {
    scheme_handler_ = std::move(h);
  }
  void set_message_handler(std::function<void(PageMessage, PageReply)> handler) override {
    message_handler_ = std::move(handler);
  }

  HostStatus create_window(WindowOptions options) override;
  bool has_window(std::string_view label) const override { return windows_.contains(label); }
  std::vector<std::string> window_labels() const override;
  bool is_bridge_window(std::string_view label) const override;
  HostResult<std::string> window_url(std::string_view label) const override;
  HostStatus navigate(std::string_view label, std::string_view url) override;
  HostStatus show(std::string_view label) override;
  HostStatus hide(std::string_view label) override;
  HostStatus focus(std::string_view label) override;
  HostStatus minimize(std::string_view label) override;
  HostStatus unminimize(std::string_view label) override;
  HostStatus maximize(std::string_view label) override;
  HostStatus unmaximize(std::string_view label) override;
  HostStatus close(std::string_view label) override;
  HostStatus start_dragging(std::string_view label) override;
  HostResult<bool> is_maximized(std::string_view label) const override;
  HostResult<bool> is_visible(std::string_view label) const override;
  HostResult<bool> is_focused(std::string_view label) const override;
  HostResult<bool> is_always_on_top(std::string_view label) const override;
  HostStatus set_always_on_top(std::string_view label, bool on) override;
  HostResult<PhysicalSize> inner_size(std::string_view label) const override;
  HostResult<double> scale_factor(std::string_view label) const override;
  HostStatus set_inner_size(std::string_view label, LogicalSize size) override;
  HostStatus set_theme(std::string_view label, Theme theme) override;
  HostStatus emit_to(std::string_view label, std::string_view event,
                     std::string_view payload_json) override;
  HostStatus create_tray(TrayOptions options) override;
  HostStatus set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
  HostStatus set_tray_icon(std::string_view tray_id, std::string_view icon_png) override;
  HostStatus set_tray_item_text(std::string_view item_id, std::string_view text) override;
  HostStatus set_tray_item_checked(std::string_view item_id, bool checked) override;
  HostStatus set_tray_item_enabled(std::string_view item_id, bool enabled) override;
  HostResult<bool> is_tray_item_enabled(std::string_view item_id) const override;

 private:
  Window* find(std::string_view label) const;
  Window* find(WebKitWebView* view) const;
  HostResult<Window*> require(std::string_view label) const;
  WebKitWebContext* context_for(const std::filesystem::path& data_dir);
  void request_exit(std::optional<int> code, bool from_signal = false);
  // The loop has ended: nothing of the shell stays on screen and a new start becomes the first
  // instance, even while the process still waits for its threads.
  void withdraw();
  void drain_queue();
  // Stops taking work; runs what was taken but not yet run (`run_left`) or drops it.
  void close_queue(bool run_left);
  void forget_window(Window* w);

  static gboolean on_drain(gpointer self);
  static gboolean on_signal(gpointer self);
  static int on_command_line(GApplication* app, GApplicationCommandLine* cl, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer w);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer w);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer w);
  static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer w);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer w);
  static void on_destroy(GtkWidget* widget, gpointer w);
  static gboolean on_focus_change(GtkWidget* widget, GdkEventFocus* event, gpointer w);

  // Must stay unchanged during a run: the argument array given to GApplication points into the
  // strings stored here.
  const HostIdentity identity_;
  // Starts as the constructing thread and is set again in run, so the thread that runs the loop is
  // the one that counts.
  std::thread::id ui_thread_;
  GtkApplication* app_ = nullptr;

  // Guards queue_, drain_source_ and queue_closed_. Posted functions are run and destroyed outside
  // it, because either may call post again and this mutex is not recursive.
  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  // Zero means no drain is scheduled. It keeps a burst of posts down to one idle source.
  guint drain_source_ = 0;
  // Goes from false to true and never back. From then on post returns false and the function it
  // was given is not run.
  bool queue_closed_ = false;

  std::function<void(RunEvent&)> run_handler_;
  std::function<void(std::vector<std::string>)> second_instance_handler_;
  std::function<SchemeResponse(const SchemeRequest&)> scheme_handler_;
  std::function<void(PageMessage, PageReply)> message_handler_;
  // Kept from run until the first command line arrives, then moved out, so it runs at most once.
  std::function<HostStatus()> ready_;
  // Set when this process handles its own first command line. In a second start it stays false,
  // which is how run tells the two cases apart.
  bool started_ = false;
  // Set once an exit is settled or the ready callback has failed; later exit requests are then
  // ignored and the first exit code stands.
  bool stopping_ = false;
  std::optional<std::string> setup_error_;
  int exit_code_ = 0;
  std::vector<guint> signal_sources_;

  // The transparent comparison lets a string_view label be looked up without building a string.
  // Values are pointers, so a Window keeps its address for as long as its entry lives.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // Persistent web contexts by data folder; payment windows get an ephemeral one each.
  std::map<std::filesystem::path, WebKitWebContext*> contexts_;
  std::unique_ptr<GtkTray> tray_;
};

PendingReply::~PendingReply() {
  // This may run on any thread, wherever the last copy of the reply is dropped. An answered
  // message has already given its references to the posted work, so nothing is left to release
  // here.
  if (answered.load()) return;
  // Dropped without an answer: reject in the page rather than leave its promise pending.
  auto* r = reply;
  auto* c = context;
  // The closure captures the two raw pointers and not this object, which is being destroyed. The
  // references move with it and are released on the UI thread after the page's promise is
  // rejected.
  if (!host->post([r, c] {
        webkit_script_message_reply_return_error_message(r, "DESKTOP_BRIDGE_FAILED");
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
      })) {
    // The loop is gone; the process is ending.
  }
}

GtkHost::GtkHost(HostIdentity identity)
    : identity_(std::move(identity)), ui_thread_(std::this_thread::get_id()) {
  app_ = gtk_application_new(identity_.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
}

GtkHost::~GtkHost() {
  // Closing first makes later posts fail, including those from pending replies that are dropped
  // along with the queue. After a completed run the queue is already closed and empty, so this
  // changes nothing.
  close_queue(false);
  for (guint id : signal_sources_) g_source_remove(id);
  tray_.reset();
  // The shell's handlers refer to state that is already gone: windows go quietly.
  for (auto& [label, w] : windows_) {
    // Disconnecting comes before gtk_widget_destroy: otherwise on_destroy would run and erase
    // entries from the map this loop is walking.
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    if (w->content) {
      g_signal_handlers_disconnect_by_data(w->content, w.get());
      g_object_unref(w->content);
    }
    gtk_widget_destroy(w->window);
  }
  windows_.clear();
  // Drops the map's own reference. The views hold theirs separately and were destroyed above.
  for (auto& [dir, ctx] : contexts_) g_object_unref(ctx);
  // Already null when withdraw has run, so the application is not released twice.
  if (app_) g_object_unref(app_);
}

// --- application ------------------------------------------------------------------------

HostResult<std::filesystem::path> GtkHost::resource_dir() const {
  auto self = current_executable_path();
  if (!self) return std::unexpected(self.error());
  if (!self->is_absolute()) return std::unexpected("/proc/self/exe: not an absolute path");
  return self->parent_path();
}

HostResult<int> GtkHost::run(std::function<HostStatus()> ready) {
  // The loop may run on another thread than the one that built the host; from here on this thread
  // is the UI thread for exit and is_ui_thread.
  ui_thread_ = std::this_thread::get_id();
  ready_ = std::move(ready);
  // GApplication would take its own options (--gapplication-service) out of the arguments and
  // act on them; behind "--" every argument reaches the first instance as given.
  static char separator[] = "--";
  // The separator goes in right after the program name: {"app", "--x"} becomes {"app", "--",
  // "--x", null} with a count of 3. The closing null is not counted, hence the size minus one
  // below.
  std::vector<char*> argv;
  for (const auto& a : identity_.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.size() == 1) argv.push_back(separator);
  }
  argv.push_back(nullptr);
  const int status =
      g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size() - 1), argv.data());
  // The order matters: the windows are hidden and the bus name released first, so leftover work
  // that takes long does not hold up a new start. A second start has nothing to withdraw.
  if (started_) withdraw();
  close_queue(true);
  // A setup error is checked first because started_ is already true by then and the exit code
  // would still read 0. Once started, the loop's own status is not used; exit_code_ carries the
  // result.
  if (setup_error_) return std::unexpected(*setup_error_);
  // A second start: the first instance answered for us.
  if (!started_ && status == 0) return 0;
  if (!started_) return std::unexpected("the application did not start");
  return exit_code_;
}

void GtkHost::withdraw() {
  for (auto& [label, w] : windows_) gtk_widget_hide(w->window);
  if (tray_) tray_->hide();
  // The loop no longer runs, so the hide requests are pushed to the display server here rather
  // than left in the buffer.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  // The application's last reference: its finalization releases the id on the session bus.
  g_object_unref(app_);
  // Null also tells request_exit that no loop is left, for an exit that was posted late and runs
  // from close_queue.
  app_ = nullptr;
}

// Runs in the first instance for its own arguments and again for each later start that is
// forwarded to it. The two are told apart by the remote flag.
int GtkHost::on_command_line(GApplication* app, GApplicationCommandLine* cl, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  if (g_application_command_line_get_is_remote(cl)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    // Copied into strings before the GLib array is freed, since the handler receives the arguments
    // by value.
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    // The option parser keeps the separator only when an argument after it starts with "-".
    if (args.size() >= 2 && args[1] == "--") args.erase(args.begin() + 1);
    if (host->second_instance_handler_) {
      guarded("second start", [&] { host->second_instance_handler_(std::move(args)); });
    }
    return 0;
  }
  if (host->started_) return 0;
  host->started_ = true;
  // Windows are not added to the application, so it is held for the whole run instead.
  g_application_hold(app);
  for (int sig : {SIGTERM, SIGINT}) {
    // GLib delivers these from the main loop and not inside the signal handler itself, so
    // on_signal may call ordinary code. The ids are kept for removal in the destructor.
    host->signal_sources_.push_back(g_unix_signal_add(sig, on_signal, host));
  }
  auto ready = std::move(host->ready_);
  // A missing callback counts as success. On failure the error is stored for run to return, and
  // stopping_ is set so that no later exit request reaches the run handler.
  if (auto st = ready ? ready() : HostStatus{}; !st) {
    host->setup_error_ = st.error();
    host->stopping_ = true;
    g_application_quit(app);
  }
  return 0;
}

gboolean GtkHost::on_signal(gpointer self) {
  static_cast<GtkHost*>(self)->request_exit(std::nullopt, /*from_signal=*/true);
  // The source stays installed, so a second SIGTERM is handled as well when the first exit was
  // prevented.
  return G_SOURCE_CONTINUE;
}

// The common end of signals, exit() and the last window closing. The run handler may veto by
// setting prevent_exit, in which case no state has changed and a later request starts afresh.
void GtkHost::request_exit(std::optional<int> code, bool from_signal) {
  if (stopping_ || !app_) return;
  RunEvent ev;
  ev.exit_code = code;
  ev.from_signal = from_signal;
  // stopping_ is not set until the handler has returned, so a handler that calls exit() on this
  // thread enters here again.
  if (run_handler_) run_handler_(ev);
  if (ev.prevent_exit) return;
  stopping_ = true;
  // Exits without a code, from a signal or the last window, report 0; exit(3) makes run return 3.
  exit_code_ = code.value_or(0);
  g_application_quit(G_APPLICATION(app_));
}

void GtkHost::exit(int code) {
  // On the UI thread the request is handled before this returns. From elsewhere it is queued, and
  // it is dropped when the queue has closed because the loop has already ended.
  if (is_ui_thread()) {
    request_exit(code);
    return;
  }
  post([this, code] { request_exit(code); });
}

// --- UI thread ----------------------------------------------------------------------------

bool GtkHost::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mu_);
  if (queue_closed_) return false;
  queue_.push_back(std::move(fn));
  if (drain_source_ == 0) {
    // Default priority rather than the lower idle one, so posted work is not held back behind
    // redraws. Adding a source from another thread is allowed and wakes the loop.
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, this, nullptr);
  }
  return true;
}

gboolean GtkHost::on_drain(gpointer self) {
  static_cast<GtkHost*>(self)->drain_queue();
  // The source removes itself; drain_queue has already cleared its id, so a post made during the
  // drain schedules a fresh one.
  return G_SOURCE_REMOVE;
}

void GtkHost::drain_queue() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mu_);
    drain_source_ = 0;
    // Taking the whole queue at once bounds the drain: if A posts B while running, B waits for the
    // next turn of the loop and other events get theirs in between.
    batch.swap(queue_);
  }
  for (auto& fn : batch) guarded("posted work", fn);
}

void GtkHost::close_queue(bool run_left) {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(queue_mu_);
    // Closed under the same lock that empties the queue, so no post can slip in between and be
    // left behind. Work run below that posts again gets false.
    queue_closed_ = true;
    left.swap(queue_);
    // The id is nonzero only while the source has yet to drain, so a source that is already gone
    // is not removed a second time.
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  // Work taken before the loop ended still runs once, here on the UI thread: a waiter of
  // call_on_ui keeps its task alive while it waits, so dropping the work would not wake it.
  if (run_left) {
    for (auto& fn : left) guarded("posted work", fn);
  }
}

// --- scheme and messages ----------------------------------------------------------------

// The memory the web process aims to stay under; above a share of it, it frees caches.
constexpr guint kWebProcessMemoryLimitMb = 64;

// Returns a reference that the caller must release. Windows with the same data folder share one
// context and so its storage; an empty folder gives a new context each time, which is not kept in
// the map and does not get the page scheme registered below.
WebKitWebContext* GtkHost::context_for(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return webkit_web_context_new_ephemeral();
  if (auto it = contexts_.find(data_dir); it != contexts_.end()) {
    // One reference stays with the map and one goes to the caller, the same as on the path that
    // creates the context.
    return WEBKIT_WEB_CONTEXT(g_object_ref(it->second));
  }
  const std::string base = data_dir.string();
  const std::string cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // The web process gives memory back well before it grows large: the page is one small app.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 2.0);
  // The data manager and the memory settings can only be given at construction, so the context is
  // built from properties. It takes what it needs from both, and ours are freed right after.
  auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // Our pages come from memory: no page cache of a browser's size.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  // The host itself is the callback data, so contexts kept in the map rely on the host staying
  // alive while they serve pages.
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, this, nullptr);
  // Our pages are a secure context (storage, crypto) like an https page would be.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The creation reference passes to the map and is released in the destructor; window closings do
  // not end the context.
  contexts_[data_dir] = ctx;
  return WEBKIT_WEB_CONTEXT(g_object_ref(ctx));
}

// Answers one request synchronously on the UI thread. The scheme handler builds the response, the
// window's filter may then change it, and only the result is turned into WebKit objects.
void GtkHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  SchemeRequest req;
  req.url = text_of(webkit_uri_scheme_request_get_uri(request));
  req.path = text_of(webkit_uri_scheme_request_get_path(request));
  req.method = text_of(webkit_uri_scheme_request_get_http_method(request));
  if (req.method.empty()) req.method = "GET";
  // A request may belong to no known window. The label then stays empty and no response filter is
  // applied.
  Window* w = host->find(webkit_uri_scheme_request_get_web_view(request));
  if (w) req.window_label = w->options.label;

  SchemeResponse res;
  if (host->scheme_handler_) {
    res = host->scheme_handler_(req);
  } else {
    // With no handler installed the page gets an empty 404, so the request still finishes instead
    // of hanging.
    res.status = 404;
    res.mime_type = "text/plain";
  }
  if (w && w->options.response_filter) w->options.response_filter(req, res);

  // Copies the body, so the stream stays valid after res is gone; WebKit may read it later than
  // this call.
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  if (!res.mime_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, res.mime_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers) {
    // Append rather than replace, so a name that occurs twice in the handler's list is sent twice.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // Once headers are given, WebKit reads the type from them and no longer from the response.
  if (!res.mime_type.empty() && !soup_message_headers_get_one(headers, "Content-Type")) {
    soup_message_headers_replace(headers, "Content-Type", res.mime_type.c_str());
  }
  // Takes over the headers, which is why they are not freed here, unlike the stream and the
  // response.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Returning TRUE tells WebKit that the reply will be settled by us, possibly later. The references
// taken here keep the reply and its script context alive until then.
gboolean GtkHost::on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkHost* host = w->host;
  auto pending = std::make_shared<PendingReply>();
  pending->host = host;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  if (!host->message_handler_) return TRUE;  // the pending reply rejects when it goes

  PageMessage msg;
  msg.window_label = w->options.label;
  // The address is read at the moment the message arrives, so a navigation that happens before the
  // handler answers does not change what it was told.
  msg.url = text_of(webkit_web_view_get_uri(w->view));
  char* json = jsc_value_to_json(value, 0);
  msg.body = text_of(json);
  g_free(json);
  // The closure holds the pending record. Calling it settles the promise, and dropping its last
  // copy without a call rejects it through the destructor.
  PageReply answer = [pending](std::string reply_json) {
    // The first answer wins: if a handler replies "1" and then "2", the page gets "1" and the
    // second call returns at once.
    if (pending->answered.exchange(true)) return;
    auto* r = pending->reply;
    auto* c = pending->context;
    // The raw references travel with the work and are released there, so the record itself may be
    // freed earlier and on another thread.
    pending->host->post([r, c, text = std::move(reply_json)] {
      // As text: handing WebKit an object loses the order of its keys on the way to the page.
      JSCValue* v = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  };
  guarded("page message", [&] { host->message_handler_(std::move(msg), std::move(answer)); });
  return TRUE;
}

// --- windows ----------------------------------------------------------------------------

Window* GtkHost::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// A scan is enough for the few windows held here. A null view matches none of them, since
// create_window sets the view before storing the entry.
Window* GtkHost::find(WebKitWebView* view) const {
  for (const auto& [label, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

// Gives the label-based methods one shared error for an unknown window. The pointer is valid only
// until the window is destroyed, so it should not be kept across calls that can run handlers.
HostResult<Window*> GtkHost::require(std::string_view label) const {
  Window* w = find(label);
  if (!w) return std::unexpected("window not found");
  return w;
}

// Builds the window in a fixed order: content manager, view, top-level window, map entry, then
// show and load. Both checks come before anything is created, so a refused call leaves nothing to
// undo.
HostStatus GtkHost::create_window(WindowOptions options) {
  if (options.label.empty()) return std::unexpected("a window needs a label");
  if (windows_.contains(options.label)) return std::unexpected("a window with this label exists");

  auto w = std::make_unique<Window>();
  w->host = this;
  w->options = std::move(options);
  const WindowOptions& o = w->options;

  w->content = webkit_user_content_manager_new();
  for (const auto& script : o.init_scripts) {
    WebKitUserScript* s =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, s);
    webkit_user_script_unref(s);
  }
  if (o.bridge) {
    const std::string name(kMessageHandlerName);
    // The signal is connected before the handler is registered, so no message can arrive without a
    // receiver. Windows without the bridge get neither, and their pages have no such handler to
    // call.
    g_signal_connect(w->content, ("script-message-with-reply-received::" + name).c_str(),
                     G_CALLBACK(on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, name.c_str(),
                                                                           nullptr);
  }

  WebKitWebContext* ctx = context_for(o.data_dir);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                         "user-content-manager", w->content, nullptr));
  // The view now keeps the context alive. For an ephemeral context that makes the view its owner,
  // and it goes when the view does.
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Pages are never gone back to, and software compositing spares the GL buffers.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Connected before the first load so that the initial address passes through the same callbacks
  // as later ones.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(o.inner_size.width),
                              static_cast<int>(o.inner_size.height));
  if (o.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(o.min_inner_size->width);
    hints.min_height = static_cast<int>(o.min_inner_size->height);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, o.resizable);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_change), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_change), w.get());

  Window* raw = w.get();
  // The strings are copied before ownership moves into the map; from here on the window is reached
  // through raw.
  const std::string label = o.label;
  const std::string url = o.url;
  windows_[label] = std::move(w);
  gtk_widget_show(GTK_WIDGET(raw->view));
  // Realizing creates the GdkWindow without showing it, so the maximize hint is in place before
  // the window manager first sees the window.
  gtk_widget_realize(raw->window);
  if (!raw->options.maximizable) forbid_maximize(raw->window);
  if (raw->options.visible) gtk_widget_show(raw->window);
  // Loaded last because the scheme callback finds the window through the map: started earlier, the
  // request would carry no label and skip the response filter.
  webkit_web_view_load_uri(raw->view, url.c_str());
  return {};
}

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves the decision to WebKit's default. This covers response decisions, which carry
    // no navigation action to read.
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string url =
      text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The new window is refused in every case; the filter can only add opening the address in the
    // system's default application. Without a filter the answer is Deny.
    webkit_policy_decision_ignore(decision);
    NewWindowDecision d =
        w->options.new_window_filter ? w->options.new_window_filter(url) : NewWindowDecision::Deny;
    if (d == NewWindowDecision::OpenExternally) {
      g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
    }
    return TRUE;
  }
  // WebKitGTK asks the same question for frames inside the page and cannot say which frame it
  // is: empty documents pass here, and on_load_changed turns the top frame back should it be
  // the one that went there. Every other navigation meets the filter.
  if (is_empty_document(url)) return FALSE;
  bool allowed = true;
  if (w->options.navigation_filter) {
    guarded("navigation filter", [&] { allowed = w->options.navigation_filter(url); });
  }
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
    // TRUE says the decision has been made here; without it WebKit would go on to apply its
    // default.
    return TRUE;
  }
  return FALSE;
}

// Load events are the top frame's only.
void GtkHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Committed is the point where the view's address is that of the new document. Windows without a
  // filter have nothing to enforce and are left alone.
  if (!w->options.navigation_filter || event != WEBKIT_LOAD_COMMITTED) return;
  const std::string uri = text_of(webkit_web_view_get_uri(view));
  if (!is_empty_document(uri)) {
    w->last_allowed_uri = uri;
  } else if (!w->last_allowed_uri.empty()) {
    // If a page at address A sends the top frame to about:blank, the commit of the blank page
    // lands here and A is loaded again. A window that began on an empty document has no stored
    // address and stays there.
    webkit_web_view_load_uri(view, w->last_allowed_uri.c_str());
  }
}

GtkWidget* GtkHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // New windows are decided in decide-policy; WebKit never gets to make one itself.
  return nullptr;
}

gboolean GtkHost::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent ev{WindowEventKind::CloseRequested};
  if (w->options.on_event) guarded("close request", [&] { w->options.on_event(ev); });
  // TRUE stops GTK from destroying the window, so a handler can hide it instead. Without a handler
  // the close goes ahead and on_destroy follows.
  return ev.prevent_close ? TRUE : FALSE;
}

gboolean GtkHost::on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent ev{event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused};
  if (w->options.on_event) guarded("focus change", [&] { w->options.on_event(ev); });
  // The event is only observed: FALSE lets GTK's own focus handling run, which it needs for
  // keyboard input.
  return FALSE;
}

void GtkHost::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkHost* host = w->host;
  // The handler and the host pointer are taken out first because forget_window frees the Window
  // that data points to.
  auto on_event = std::move(w->options.on_event);
  host->forget_window(w);
  WindowEvent ev{WindowEventKind::Destroyed};
  // The entry is already gone when the handler hears of it, so has_window is false and the same
  // label may be created again at once. A window created here also keeps the check below from
  // asking for an exit.
  if (on_event) guarded("window destroyed", [&] { on_event(ev); });
  // The last window going away is an exit nobody asked for by code.
  if (host->windows_.empty() && host->started_) host->request_exit(std::nullopt);
}

// Ends the host's part of a window that GTK is already destroying. After the erase w is dangling,
// so callers must not touch it again.
void GtkHost::forget_window(Window* w) {
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  if (w->content) {
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_object_unref(w->content);
    w->content = nullptr;
  }
  windows_.erase(w->options.label);
}

std::vector<std::string> GtkHost::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

bool GtkHost::is_bridge_window(std::string_view label) const {
  Window* w = find(label);
  // An unknown label reads as false rather than as an error, so a caller cannot tell a missing
  // window from one without the bridge.
  return w && w->options.bridge;
}

HostResult<std::string> GtkHost::window_url(std::string_view label) const {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  // A view without an address gives an empty string, not an error.
  return text_of(webkit_web_view_get_uri((*w)->view));
}

HostStatus GtkHost::navigate(std::string_view label, std::string_view url) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  // A string_view need not end in a null byte, so a terminated copy is made. Success means the
  // load was requested, not that the page arrived.
  webkit_web_view_load_uri((*w)->view, std::string(url).c_str());
  return {};
}

HostStatus GtkHost::show(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  gtk_widget_show((*w)->window);
  return {};
}

HostStatus GtkHost::hide(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  gtk_widget_hide((*w)->window);
  return {};
}

HostStatus GtkHost::focus(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  // Presenting also shows a hidden window and restores a minimized one, so it does more than move
  // the focus.
  gtk_window_present(GTK_WINDOW((*w)->window));
  return {};
}

HostStatus GtkHost::minimize(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  gtk_window_iconify(GTK_WINDOW((*w)->window));
  return {};
}

HostStatus GtkHost::unminimize(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  gtk_window_deiconify(GTK_WINDOW((*w)->window));
  return {};
}

HostStatus GtkHost::maximize(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  // The hints from forbid_maximize speak to the window manager, so requests made by code are
  // refused here.
  if (!(*w)->options.maximizable) return std::unexpected("the window cannot be maximized");
  gtk_window_maximize(GTK_WINDOW((*w)->window));
  return {};
}

HostStatus GtkHost::unmaximize(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  gtk_window_unmaximize(GTK_WINDOW((*w)->window));
  return {};
}

// Success means the close was asked for. on_delete can still keep the window, so callers should
// not assume that the label is free afterwards.
HostStatus GtkHost::close(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  // The same road as the title bar's close button: delete-event, then destroy.
  gtk_window_close(GTK_WINDOW((*w)->window));
  return {};
}

// Hands the move to the window manager, as if the title bar had been grabbed. It is meant to be
// called while the primary button is down.
HostStatus GtkHost::start_dragging(std::string_view label) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  GtkWidget* widget = (*w)->window;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return std::unexpected("the window is not shown");
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("no pointer device");
  int x = 0, y = 0;
  // Root coordinates, as the move request expects; the window's own position plays no part.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(widget), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

HostResult<bool> GtkHost::is_maximized(std::string_view label) const {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  return gtk_window_is_maximized(GTK_WINDOW((*w)->window)) != FALSE;
}

HostResult<bool> GtkHost::is_visible(std::string_view label) const {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  // This is GTK's shown flag: a minimized or covered window still counts as visible, and one
  // hidden through hide does not.
  return gtk_widget_get_visible((*w)->window) != FALSE;
}

HostResult<bool> GtkHost::is_focused(std::string_view label) const {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  return gtk_window_is_active(GTK_WINDOW((*w)->window)) != FALSE;
}

HostResult<bool> GtkHost::is_always_on_top(std::string_view label) const {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  return (*w)->always_on_top;
}

HostStatus GtkHost::set_always_on_top(std::string_view label, bool on) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  gtk_window_set_keep_above(GTK_WINDOW((*w)->window), on);
  (*w)->always_on_top = on;
  return {};
}

HostResult<PhysicalSize> GtkHost::inner_size(std::string_view label) const {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  int width = 0, height = 0;
  // GTK reports logical pixels, while the result is in device pixels: 375 by 740 at scale 2 gives
  // 1480 as the height and 750 as the width.
  gtk_window_get_size(GTK_WINDOW((*w)->window), &width, &height);
  const int scale = gtk_widget_get_scale_factor((*w)->window);
  return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                      static_cast<std::uint32_t>(height * scale)};
}

HostResult<double> GtkHost::scale_factor(std::string_view label) const {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  // GTK 3 knows whole scales only, so the result is 1.0, 2.0 and so on even though the type allows
  // fractions.
  return static_cast<double>(gtk_widget_get_scale_factor((*w)->window));
}

// Takes logical pixels, unlike the result of inner_size. Passing that result straight back would
// double the window at scale 2; divide by scale_factor first.
HostStatus GtkHost::set_inner_size(std::string_view label, LogicalSize size) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  gtk_window_resize(GTK_WINDOW((*w)->window), static_cast<int>(size.width),
                    static_cast<int>(size.height));
  return {};
}

HostStatus GtkHost::set_theme(std::string_view label, Theme theme) {
  // The label is only checked for existence; the change below reaches every window of the
  // application.
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  // GTK 3 has one dark preference for the whole application; the pages follow it.
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::unexpected("no GTK settings");
  if (theme == Theme::System) {
    // Resetting gives the property back to the desktop's settings, whereas setting it to false
    // would pin the light theme.
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  } else {
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
  }
  return {};
}

// Sends one way: the script is queued for the page and no callback is given, so an error thrown in
// the page does not come back to the caller.
HostStatus GtkHost::emit_to(std::string_view label, std::string_view event,
                            std::string_view payload_json) {
  auto w = require(label);
  if (!w) return std::unexpected(w.error());
  if (!(*w)->options.bridge) return std::unexpected("the window has no bridge");
  const std::string script = bridge_event_script(event, payload_json);
  // The length is passed explicitly, so the text is not cut at a null byte.
  webkit_web_view_evaluate_javascript((*w)->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

// --- tray -------------------------------------------------------------------------------

HostStatus GtkHost::create_tray(TrayOptions options) {
  // The host holds one tray at most. tray_ is assigned only after creation succeeds, so a failed
  // attempt can be repeated.
  if (tray_) return std::unexpected("the tray exists");
  auto tray = GtkTray::create(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  return {};
}

HostStatus GtkHost::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
  // A missing tray and a wrong id give the same error. The item methods below take no tray id and
  // look the item up in the one tray there is.
  if (!tray_ || tray_->id() != tray_id) return std::unexpected("tray not found");
  tray_->set_tooltip(text);
  return {};
}

HostStatus GtkHost::set_tray_icon(std::string_view tray_id, std::string_view icon_png) {
  if (!tray_ || tray_->id() != tray_id) return std::unexpected("tray not found");
  return tray_->set_icon(icon_png);
}

HostStatus GtkHost::set_tray_item_text(std::string_view item_id, std::string_view text) {
  if (!tray_) return std::unexpected("tray not found");
  return tray_->set_item_text(item_id, text);
}

HostStatus GtkHost::set_tray_item_checked(std::string_view item_id, bool checked) {
  if (!tray_) return std::unexpected("tray not found");
  return tray_->set_item_checked(item_id, checked);
}

HostStatus GtkHost::set_tray_item_enabled(std::string_view item_id, bool enabled) {
  if (!tray_) return std::unexpected("tray not found");
  return tray_->set_item_enabled(item_id, enabled);
}

HostResult<bool> GtkHost::is_tray_item_enabled(std::string_view item_id) const {
  if (!tray_) return std::unexpected("tray not found");
  return tray_->is_item_enabled(item_id);
}

// The shell draws nothing with GL and its pages are one small app: GTK skips its GL probe,
// which holds a software GL driver for the whole run, and the web processes, which inherit this
// environment, run the page's script without a JIT and its code memory. A value set by the user
// wins. Called before GTK starts and before any web process exists.
void use_lean_process_defaults() {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("JSC_useJIT", "false", FALSE);
}

}  // namespace

// The environment defaults go first because GTK reads them as it starts. The checked form of GTK's
// init returns false without a display, where the plain one would end the process.
HostResult<std::unique_ptr<Host>> make_gtk_host(const HostIdentity& identity) {
  use_lean_process_defaults();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display");
  // Checked before the constructor runs, since GTK creates no application for an invalid id and
  // the constructor has no way to return an error.
  if (!g_application_id_is_valid(identity.application_id.c_str())) {
    return std::unexpected("invalid application id " + identity.application_id);
  }
  return std::unique_ptr<Host>(new GtkHost(identity));
}

}  // namespace shell::ui::gtk
