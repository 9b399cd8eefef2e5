/*
 * Loads the stored frontend releases at start, tries to install one and registers the result on
 * the App, then runs watch loops on threads from App::spawn. A loop sees the App only through
 * AppWatchWindow, which sends window calls to the UI thread and reads the ready flag directly.
 * app.native must be set before start_frontend_updates, since the options copy it.
 */
#include "shell/src/window/frontend_watch.h"

#include "shell/src/ui/ui_call.h"
#include "shell/src/window/app.h"

namespace shell {

namespace {

class AppWatchWindow : public WatchWindow {
 public:
  AppWatchWindow(App& app, std::string label) : app_(app), label_(std::move(label)) {}
  // The wait ends early with false once the App begins going away, so its destructor need not sit
  // out the full delay when it joins this thread.
  bool sleep(std::chrono::milliseconds d) override { return app_.sleep_unless_stopping(d); }
  bool page_ready() override { return app_.frontend_ready.load(); }
  std::optional<std::string> current_url() override {
    auto url = ui::call_on_ui(app_.host, [&] { return app_.host.window_url(label_); });
    // Two layers: the UI call may fail, or the window may have no URL; both answer nullopt.
    if (!url || !*url) return std::nullopt;
    return **url;
  }
  bool navigate(const std::string& url) override {
    auto done = ui::call_on_ui(app_.host, [&] { return app_.host.navigate(label_, url); });
    return done && *done;
  }
  void show() override {
    ui::call_on_ui(app_.host, [&] { (void)app_.host.show(label_); });
  }

 private:
  App& app_;
  std::string label_;
};

}  // namespace

void start_frontend_watch(App& app, std::shared_ptr<Frontend> frontend, int mode, std::uint64_t n,
                          std::string label, std::optional<std::string> return_url) {
  // The App joins its spawned threads before it is gone, so a reference is enough; the frontend is
  // shared to outlive the loop, and is null when updates are off.
  app.spawn([&app, frontend = std::move(frontend), mode, n, label = std::move(label),
             return_url = std::move(return_url)] {
    AppWatchWindow window(app, label);
    frontend_watch_loop(frontend.get(), window, mode, n, return_url);
  });
}

std::optional<std::uint64_t> start_frontend_updates(App& app, const FrontendUpdateConfig& config,
                                                    const std::filesystem::path& data_root) {
  const auto store = frontend_update_store(data_root, app.context.version);
  FrontendOptions options;
  options.store = store;
  options.trust = {config.release_key, config.channel, app.context.version};
  options.installed = config.installed;
  options.native = app.native;
  options.attempt_watch = config.attempt_watch;
  auto frontend = std::make_shared<Frontend>(std::move(options), Frontend::load_start_state(store));
  // The starter is stored inside the frontend, so a strong handle would form a cycle and keep it
  // alive forever.
  std::weak_ptr<Frontend> weak = frontend;
  // Set after construction: the watch needs the shared handle of the frontend itself.
  frontend->set_watch_starter([&app, weak](std::uint64_t n, std::string label, std::string url) {
    if (auto f = weak.lock()) start_frontend_watch(app, f, 1, n, std::move(label), std::move(url));
  });
  const Selection selection = frontend->select_release(0, 0);
  // Registered even when no release was installed; the caller then gets nullopt and opens the page
  // without an attempt number.
  app.frontend = frontend;
  if (!selection.installed) return std::nullopt;
  return selection.release;
}

}  // namespace shell
