#pragma once

// The native host client: starts the native host child on demand, writes one request line per
// call and waits for the reply that its reader thread (native_reader.h) delivers. Restarts the
// child when the connection was lost, counting generations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop_common/breakable_mutex.h"
#include "desktop_common/line_protocol.h"
#include "desktop_common/result.h"
#include "shell/src/native/child_process.h"
#include "shell/src/native/native_host.h"

namespace shell {

// What the native host's traffic does to the rest of the shell. Calls come from reader
// threads, except `restarted`, which comes from a requesting thread that holds the slot lock;
// none of them may wait for the native host.
class NativeHostEvents {
 public:
  virtual ~NativeHostEvents() = default;
  // A process of generation 2 or later was started.
  virtual void restarted() = 0;
  // An event line named in DESKTOP_EVENTS; `args` is an array.
  virtual void page_event(std::string_view name, const nlohmann::json& args) = 0;
  // The first element of an "appProxy:stateChanged" event.
  virtual void proxy_state(const nlohmann::json& state) = 0;
  // The connection of the current process ended: the proxy status is unknown.
  virtual void connection_lost() = 0;
  // The native host asked the shell to exit with status 0.
  virtual void quit() = 0;
  // A start of `program` failed; `missing` when there is no such file.
  virtual void start_failed(const std::filesystem::path& program, bool missing,
                            std::string_view error) = 0;
};

struct PendingReply {
  std::uint64_t generation;
  std::promise<CommandResult> reply;
};

using PendingReplies = std::map<std::uint64_t, PendingReply>;

// The state the client shares with every reader thread it starts.
class NativeHostShared {
 public:
  explicit NativeHostShared(std::shared_ptr<NativeHostEvents> events);

  BreakableMutex pending_mu;
  PendingReplies pending;  // under pending_mu
  bool closed = false;     // under pending_mu: the shell is ending
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> connected{false};
  // The last generation that sent a line of the protocol: one that never did was no working
  // native host.
  std::atomic<std::uint64_t> answered_generation{0};

  // Runs `fn` on the events unless the client has gone away; a client going away waits for a
  // call in progress.
  template <class Fn>
  void with_events(Fn&& fn) {
    std::lock_guard lock(events_mu_);
    if (events_) fn(*events_);
  }
  void detach_events();

  void reader_started();
  void reader_ended();
  // For tests: waits until no reader thread runs; false when `limit` passed first.
  bool wait_readers_ended(std::chrono::milliseconds limit);

 private:
  std::mutex events_mu_;
  std::shared_ptr<NativeHostEvents> events_;
  std::mutex readers_mu_;
  std::condition_variable readers_cv_;
  int readers_ = 0;
};

struct NativeHostTimings {
  // How long a requester waits for its reply.
  std::chrono::milliseconds reply_wait{std::chrono::seconds(90)};
  // How long one request line may take to go into the child's input.
  std::chrono::milliseconds write_limit{std::chrono::seconds(10)};
  // A native host that keeps ending without a line would be started, and the pages reloaded,
  // on every request: two such ends in a row are restarted at once; after a third, the next
  // start waits this long after the last one, doubling up to `restart_delay_limit`.
  std::chrono::milliseconds restart_delay{std::chrono::seconds(1)};
  std::chrono::milliseconds restart_delay_limit{std::chrono::seconds(30)};
};

// The request line without its LF: compact, keys in ascending order. Empty when the arguments
// cannot be encoded (a text that is not UTF-8).
std::optional<std::string> encode_native_request(std::string_view channel, std::uint64_t id,
                                                 const nlohmann::json& args);

class NativeHostClient final : public NativeHost {
 public:
  // No process runs until the first request. With a validation folder the child is started
  // with "--validation <folder>", otherwise with "--parent <our pid>".
  NativeHostClient(std::filesystem::path program,
                   std::optional<std::filesystem::path> validation_dir,
                   std::shared_ptr<NativeHostEvents> events, NativeHostTimings timings = {});
  // Closes the child's input; reader threads end with the child's output.
  ~NativeHostClient() override;
  NativeHostClient(const NativeHostClient&) = delete;
  NativeHostClient& operator=(const NativeHostClient&) = delete;

  CommandResult request(std::string_view channel, const nlohmann::json& args) override;
  void shut_down(bool stop_child) override;

  const std::shared_ptr<NativeHostShared>& shared() const { return shared_; }

 private:
  bool is_closed();
  // Under the slot lock.
  bool must_start();
  std::optional<ErrorCode> start();
  // Removes the entry, if still there, and answers `code` ("NATIVE_UNAVAILABLE" when the
  // pending lock is broken).
  ErrorCode give_up(std::uint64_t id, std::string code);

  const std::filesystem::path program_;
  const std::optional<std::filesystem::path> validation_dir_;
  const NativeHostTimings timings_;
  std::shared_ptr<NativeHostShared> shared_;
  BreakableMutex slot_mu_;
  std::unique_ptr<ChildProcess> child_;  // the slot, under slot_mu_
  // Under slot_mu_: processes in a row that ended without a line, and when the last started.
  int silent_ends_ = 0;
  std::chrono::steady_clock::time_point last_start_{};
};

}  // namespace shell
