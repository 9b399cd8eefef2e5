/*
 * Carries what the native host reports into the running App: page events are posted to the UI
 * thread, proxy and restart news goes to helper functions, and start failures go to the log.
 * app_native_host_events builds that adapter, and make_app_native_host hands it to a new client.
 */
#include "shell/src/native/native_host_app.h"

#include <atomic>
#include <string>

#include "shell/src/bridge/events.h"
#include "shell/src/window/app.h"
#include "shell/src/window/payment.h"
#include "shell/src/window/tray.h"

namespace shell {
namespace {

class AppNativeHostEvents final : public NativeHostEvents {
 public:
  explicit AppNativeHostEvents(App& app) : app_(app) {}

  void restarted() override { emit_native_restarted(app_); }

  // `name` and `args` belong to the caller, so the task takes its own string of each; only `app`
  // is captured by reference.
  void page_event(std::string_view name, const nlohmann::json& args) override {
    // Posted, not awaited: the reader keeps reading while the UI thread delivers in order.
    app_.host.post([&app = app_, name = std::string(name), payload = args.dump()] {
      // Checked when the task runs, since the main window may have closed after the post.
      if (!app.host.has_window("main")) return;
      (void)emit_event(app.host, name, payload);
    });
  }

  void proxy_state(const nlohmann::json& state) override { apply_proxy_state(app_, state); }

  void connection_lost() override { reset_proxy_state(app_); }

  void quit() override { app_.host.exit(0); }

  // `exchange` returns the earlier value: the first call gets false and logs, later ones get true
  // and return. A successful start does not reset the flag.
  void start_failed(const std::filesystem::path& program, bool missing,
                    std::string_view error) override {
    // Every later request fails the same way; once is enough to find the cause.
    if (reported_.exchange(true)) return;
    if (missing) {
      app_.log("native host missing: " + program.string());
    } else {
      app_.log("native host did not start: " + program.string() + ": " + std::string(error));
    }
  }

 private:
  App& app_;
  std::atomic<bool> reported_{false};
};

}  // namespace

std::shared_ptr<NativeHostEvents> app_native_host_events(App& app) {
  return std::make_shared<AppNativeHostEvents>(app);
}

std::shared_ptr<NativeHostClient> make_app_native_host(
    App& app, std::filesystem::path program, std::optional<std::filesystem::path> validation_dir,
    NativeHostTimings timings) {
  return std::make_shared<NativeHostClient>(std::move(program), std::move(validation_dir),
                                            app_native_host_events(app), timings);
}

}  // namespace shell
