/*
 * Sends requests to a native host child and matches replies by id. `request` takes the slot lock,
 * starts a process if needed, files a promise under the id and writes the line; it then frees the
 * slot and waits for the reader thread to fulfil the promise. Each start attempt takes a new
 * generation number, which ties requests and readers to their process. Where both locks are held,
 * the slot lock comes first; `shut_down` releases the pending lock before asking for the slot.
 */
#include "shell/src/native/native_host_client.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/src/native/native_reader.h"

namespace shell {

NativeHostShared::NativeHostShared(std::shared_ptr<NativeHostEvents> events)
    : events_(std::move(events)) {}

// `with_events` holds the same mutex during a callback, so no callback runs once this returns. It
// must not be called from inside one.
void NativeHostShared::detach_events() {
  std::lock_guard lock(events_mu_);
  events_.reset();
}

void NativeHostShared::reader_started() {
  std::lock_guard lock(readers_mu_);
  ++readers_;
}

void NativeHostShared::reader_ended() {
  std::lock_guard lock(readers_mu_);
  --readers_;
  readers_cv_.notify_all();
}

bool NativeHostShared::wait_readers_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(readers_mu_);
  return readers_cv_.wait_for(lock, limit, [&] { return readers_ == 0; });
}

std::optional<std::string> encode_native_request(std::string_view channel, std::uint64_t id,
                                                 const nlohmann::json& args) {
  // nlohmann::json keeps object keys sorted, which is the order the line needs.
  nlohmann::json line = nlohmann::json::object();
  line["args"] = args;
  line["channel"] = std::string(channel);
  line["id"] = id;
  line["protocolVersion"] = kNativeProtocolVersion;
  return encode_native_line(line);
}

NativeHostClient::NativeHostClient(std::filesystem::path program,
                                   std::optional<std::filesystem::path> validation_dir,
                                   std::shared_ptr<NativeHostEvents> events,
                                   NativeHostTimings timings)
    : program_(std::move(program)),
      validation_dir_(std::move(validation_dir)),
      timings_(timings),
      shared_(std::make_shared<NativeHostShared>(std::move(events))) {}

NativeHostClient::~NativeHostClient() {
  shared_->detach_events();
  // Nobody can be inside `request` any more; closing the input lets the child end by itself.
  child_.reset();
}

CommandResult NativeHostClient::request(std::string_view channel, const nlohmann::json& args) {
  // Taken before the slot lock, so ids may reach the child out of order; replies are looked up by
  // id, not by position.
  const std::uint64_t id = shared_->next_id.fetch_add(1);
  std::promise<CommandResult> reply;
  auto answer = reply.get_future();
  {
    auto slot = slot_mu_.lock();
    if (!slot) return refuse("NATIVE_UNAVAILABLE");
    if (is_closed()) return refuse("NATIVE_DISCONNECTED");
    if (must_start()) {
      if (auto failed = start()) return refuse(*failed);
    }
    {
      auto pending = shared_->pending_mu.lock();
      if (!pending) return refuse("NATIVE_UNAVAILABLE");
      // Checked again because `shut_down` needs only the pending lock and may have run during
      // `start`.
      if (shared_->closed) return refuse("NATIVE_DISCONNECTED");
      // Filed before the write, or a fast reply would find no entry and be dropped.
      shared_->pending.emplace(id, PendingReply{shared_->generation.load(), std::move(reply)});
    }
    auto line = encode_native_request(channel, id, args);
    if (!line) return refuse(give_up(id, "INVALID_ARGUMENT"));
    if (line->size() > kMaxNativeRequestBytes) return refuse(give_up(id, "REQUEST_TOO_LARGE"));
    line->push_back('\n');
    switch (child_->write_all(*line, timings_.write_limit)) {
      case WriteOutcome::Written:
        break;
      case WriteOutcome::TimedOut:
        // Part of the line may be in the pipe, so nothing more can follow it: end this
        // connection. Its reader answers the other requests waiting on it.
        child_->terminate_and_wait();
        return refuse(give_up(id, "NATIVE_DISCONNECTED"));
      case WriteOutcome::Failed:
        return refuse(give_up(id, "NATIVE_DISCONNECTED"));
    }
  }
  // The slot is free by now, so other requests can be written while this one waits.
  if (answer.wait_for(timings_.reply_wait) != std::future_status::ready) {
    return refuse(give_up(id, "NATIVE_REQUEST_TIMEOUT"));
  }
  // `get` throws future_error if the promise was destroyed without a value.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return refuse(give_up(id, "NATIVE_REQUEST_TIMEOUT"));
  }
}

void NativeHostClient::shut_down(bool stop_child) {
  shared_->detach_events();
  if (auto pending = shared_->pending_mu.lock()) {
    shared_->closed = true;
    // Answering and clearing under one lock keeps the reader from setting the same promise twice,
    // which would throw.
    for (auto& [id, entry] : shared_->pending) entry.reply.set_value(refuse("NATIVE_DISCONNECTED"));
    shared_->pending.clear();
  }
  if (!stop_child) return;
  // Taken after the answers: a requester may hold the slot while its line goes out.
  if (auto slot = slot_mu_.lock(); slot && child_) child_->terminate_and_wait();
}

bool NativeHostClient::is_closed() {
  auto pending = shared_->pending_mu.lock();
  return !pending || shared_->closed;
}

bool NativeHostClient::must_start() {
  // The reader lowers `connected` when the output ends; `has_exited` also catches a dead process
  // whose reader has not got that far.
  return !shared_->connected.load() || !child_ || child_->has_exited();
}

std::optional<ErrorCode> NativeHostClient::start() {
  const auto now = std::chrono::steady_clock::now();
  if (child_) {
    if (shared_->answered_generation.load() == shared_->generation.load()) {
      silent_ends_ = 0;
    } else {
      constexpr int kSilentEndsRestartedAtOnce = 2;
      // With the default timings, the first two silent ends give -1 and 0, so no delay. The third
      // gives 1 (1 s), the fourth 2 (2 s), and the eighth 6, where 32 s is cut to 30 s. A refused
      // attempt leaves the count unchanged.
      const int waits = silent_ends_ + 1 - kSilentEndsRestartedAtOnce;
      if (waits > 0) {
        auto delay = timings_.restart_delay;
        for (int i = 1; i < waits && delay < timings_.restart_delay_limit; ++i) delay *= 2;
        delay = std::min(delay, timings_.restart_delay_limit);
        if (now - last_start_ < delay) return "NATIVE_DISCONNECTED";
      }
      ++silent_ends_;
    }
    child_->terminate_and_wait();
  }
  last_start_ = now;
  const std::uint64_t generation = shared_->generation.fetch_add(1) + 1;
  std::vector<std::string> args;
  if (validation_dir_) {
    args = {"--validation", validation_dir_->string()};
  } else {
    args = {"--parent", std::to_string(current_process_id())};
  }
  auto spawned = spawn_child(program_, args);
  if (!spawned) {
    std::error_code ec;
    // A failed lookup is not reported as missing; only a clear "does not exist" is.
    const bool missing = !std::filesystem::exists(program_, ec) && !ec;
    shared_->with_events(
        [&](NativeHostEvents& e) { e.start_failed(program_, missing, spawned.error()); });
    return "NATIVE_START_FAILED";
  }
  // Set before the reader exists. Set afterwards, it could overwrite the false stored by a reader
  // that had already finished.
  shared_->connected.store(true);
  shared_->reader_started();
  try {
    std::thread(native_reader_loop, shared_, std::move(spawned->output), generation).detach();
  } catch (const std::system_error&) {
    // A child that nobody reads would block on its first reply; end it now.
    shared_->reader_ended();
    spawned->process->terminate_and_wait();
    return "NATIVE_START_FAILED";
  }
  child_ = std::move(spawned->process);
  // Failed starts use up generations too, so a first success after a failure also counts as a
  // restart.
  if (generation >= 2) shared_->with_events([](NativeHostEvents& e) { e.restarted(); });
  return std::nullopt;
}

ErrorCode NativeHostClient::give_up(std::uint64_t id, std::string code) {
  auto pending = shared_->pending_mu.lock();
  if (!pending) return "NATIVE_UNAVAILABLE";
  // Erasing does nothing if the reader has already taken the entry; the caller still gets `code`,
  // and that late reply is discarded.
  shared_->pending.erase(id);
  return code;
}

}  // namespace shell
