#pragma once

// Signed frontend updates: the update task that stores a verified release as pending, and the
// attempts that install a stored release, confirm it when the page reports ready, and roll it
// back (with its watch thread) when the page never does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/src/frontend/frontend.h"
#include "shell/src/frontend/frontend_assets.h"
#include "shell/src/frontend/frontend_store.h"
#include "shell/src/native/native_host.h"

namespace shell {

// The update store of one shell version under the data root.
std::filesystem::path frontend_update_store(const std::filesystem::path& data_root,
                                            std::string_view shell_version);

std::optional<std::uint64_t> frontend_attempt_from_url(std::string_view url);
std::string frontend_attempt_url(std::string_view url, std::optional<std::uint64_t> attempt);

// The main window as the watch thread sees it; every call may block on the UI thread.
class WatchWindow {
 public:
  virtual ~WatchWindow() = default;
  // False when the process is stopping and the thread should end.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
  // Whether the page already reported ready.
  virtual bool page_ready() = 0;
  virtual std::optional<std::string> current_url() = 0;
  virtual bool navigate(const std::string& url) = 0;
  virtual void show() = 0;
};

struct FrontendOptions {
  std::filesystem::path store;
  ReleaseTrust trust;
  std::shared_ptr<InstalledFrontend> installed;
  std::shared_ptr<NativeHost> native;
  // The durable writes; the system's unless a test fails them.
  DurableWriteOps* write_ops = nullptr;
  // Sleeps between the two runs of the update task.
  std::function<void(std::chrono::milliseconds)> sleep;
  // How long an attempt may stay unconfirmed before the watch thread rolls it back.
  std::chrono::milliseconds attempt_watch = std::chrono::seconds(10);
};

struct Selection {
  bool stop = false;
  bool installed = false;
  std::uint64_t release = 0;
};

class Frontend : public FrontendUpdates {
 public:
  Frontend(FrontendOptions options, FrontendState state);

  // Reads "state.json" of the store (the empty state when it does not read) and erases an
  // attempt left from the last run, in memory only.
  static FrontendState load_start_state(const std::filesystem::path& store);

  std::optional<std::uint64_t> attempt_from_url(std::string_view url) const override;
  std::string attempt_url(std::string_view url,
                          std::optional<std::uint64_t> attempt) const override;
  std::expected<void, ErrorCode> confirm_attempt(std::optional<std::uint64_t> n) override;
  std::expected<bool, ErrorCode> begin_attempt(std::uint64_t n) override;
  void abandon_attempt(std::uint64_t n) override;
  CommandResult run_update_task() override;
  void start_watch(std::uint64_t n, std::string window_label, std::string return_url) override;

  // Mode 0: the start-up selection; mode 1: the watch thread's rollback check of `attempt`.
  Selection select_release(int mode, std::uint64_t attempt);
  std::expected<FrontendBundle, ErrorCode> load_release(std::uint64_t n) const;

  using WatchStarter = std::function<void(std::uint64_t, std::string, std::string)>;
  // Starts a watch thread for attempt n (mode 1) on the window label with its return URL.
  void set_watch_starter(WatchStarter starter) { start_watch_ = std::move(starter); }

  FrontendState state() const;
  const std::filesystem::path& store() const { return options_.store; }
  std::chrono::milliseconds attempt_watch() const { return options_.attempt_watch; }

 private:
  std::expected<void, ErrorCode> write_state(const FrontendState& next) const;
  std::expected<void, ErrorCode> install_attempt(std::uint64_t n, FrontendBundle bundle);
  std::expected<void, ErrorCode> update_once();
  std::expected<std::string, ErrorCode> fetch_manifest() const;
  std::expected<std::string, ErrorCode> fetch_package() const;

  FrontendOptions options_;
  mutable std::mutex mu_;
  FrontendState state_;
  WatchStarter start_watch_;
};

// The watch thread's body: rolls back an attempt still unconfirmed after its watch period (10 s
// unless the options say otherwise) and tries the next release; shows the window when nothing
// else will. `frontend` may be null in mode 0.
void frontend_watch_loop(Frontend* frontend, WatchWindow& window, int mode, std::uint64_t number,
                         std::optional<std::string> return_url);

}  // namespace shell
