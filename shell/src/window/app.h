#pragma once

// The application handle: the host, the compiled-in context and the shell's managed state,
// shared by the setup, the dispatcher, the tray and the worker threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/src/base/pool.h"
#include "shell/src/bridge/context.h"
#include "shell/src/frontend/frontend.h"
#include "shell/src/native/native_host.h"
#include "shell/src/ui/host.h"
#include "shell/src/window/diagnostics.h"
#include "shell/src/window/flavour.h"
#include "shell/src/window/tray.h"

namespace shell {

[[noreturn]] void stop_fatally(std::string_view message);

struct App {
  App(ui::Host& host, AppContext context, std::vector<std::string> argv);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Flavour flavour() const { return flavour_of(context.identifier); }

  // Starts a short-lived thread (close, quit, watch). Threads that have finished are joined
  // at the next start; the rest when the App goes away. A thread the system does not give is
  // a fatal stop: a close or quit that silently never happens leaves the user no way out.
  void spawn(std::function<void()> fn);
  // Threads started and not yet joined.
  std::size_t held_threads();
  // Waits up to `limit` for the App to begin going away; true when it has.
  bool wait_for_stop(std::chrono::milliseconds limit);

  // One line on standard error and in the shell log (once setup has chosen it).
  void log(std::string_view line);
  void set_log_file(std::filesystem::path path);

  // Seams for tests: how `spawn` gets a thread, and the fatal stop (message on standard
  // error, then the process ends with kFatalStatus).
  std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> fn) {
    return std::thread(std::move(fn));
  };
  std::function<void(std::string_view message)> fatal_stop = stop_fatally;

  // How long a quit that a signal asked for may take before the shell ends anyway.
  std::chrono::milliseconds signal_quit_limit{std::chrono::seconds(5)};
  // Waits `d`, or less when the App is going away; false then.
  bool sleep_unless_stopping(std::chrono::milliseconds d) { return !wait_for_stop(d); }

  ui::Host& host;
  const AppContext context;
  // The process arguments, program path first.
  const std::vector<std::string> argv;
  // The process id, fixed at start.
  const long pid;

  // The native host client; `setup_shell` installs it unless a test already has.
  std::shared_ptr<NativeHost> native;
  // Present only with a frontend release key.
  std::shared_ptr<FrontendUpdates> frontend;
  std::atomic<bool> frontend_ready{false};
  TrayMenu tray_menu;
  TrayStatus tray_status;
  std::optional<DiagnosticsWindow> diagnostics_window;

  // The command tasks; stopped first when the App goes away.
  BlockingPool& pool() { return *pool_; }

 private:
  std::unique_ptr<BlockingPool> pool_;
  struct Spawned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu_;
  std::condition_variable stop_cv_;
  std::vector<Spawned> threads_;
  bool stopping_ = false;
  std::mutex log_mu_;
  std::filesystem::path log_file_;
};

}  // namespace shell
