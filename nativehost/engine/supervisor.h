#pragma once

// Keeps the engine running as a child of this process: starts it, reads the control port it
// announces on standard error ("local_http_port=<port>"), starts it again when it dies, and stops
// it on request. The engine gets a parent-death signal, so it never outlives this process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nativehost::engine {

struct SupervisorOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  // How long a start may take to announce its port before it is killed and tried again.
  std::chrono::milliseconds announce_limit = std::chrono::seconds(30);
  // Pause before a start that follows an exit, doubled for each failure in a row up to 10 s.
  std::chrono::milliseconds restart_delay = std::chrono::milliseconds(200);
};

// One run of the engine. `generation` counts the starts, from 1.
struct EngineRun {
  int port = 0;
  pid_t pid = 0;
  std::uint64_t generation = 0;
};

// What the supervisor reports, on its own thread: a run that announced its port, or one that
// ended (`exit_status` as from waitpid).
struct EngineEvent {
  enum class Kind { Started, Exited } kind;
  EngineRun run;
  int exit_status = 0;
};

class EngineSupervisor {
 public:
  using Listener = std::function<void(const EngineEvent&)>;
  EngineSupervisor(SupervisorOptions options, Listener listener);
  // Kills a running engine and waits for it.
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  // Asks for the engine without waiting for it.
  void start();
  // Starts the engine when it is not running (and not stopped) and waits until it announced its
  // port. Errors read "engine not ready: <reason>".
  std::expected<EngineRun, std::string> ready(std::chrono::milliseconds limit);
  // The current run, without waiting.
  std::optional<EngineRun> current() const;
  // Stops for good: calls `ask_to_exit` with the running engine's port, waits up to `grace` for
  // it to end, then kills it. Answers once the process is gone (reaped).
  void stop(const std::function<void(int port)>& ask_to_exit, std::chrono::milliseconds grace);

 private:
  void monitor();
  bool spawn(std::string& why);
  // Serves one started child until it is reaped; answers whether it announced its port.
  bool runChild(std::unique_lock<std::mutex>& lock);

  SupervisorOptions options_;
  Listener listener_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool wanted_ = false;   // someone asked for the engine
  bool stopped_ = false;  // stop() ran: never start again
  bool quit_ = false;     // the monitor thread must end
  pid_t pid_ = 0;         // the running child, 0 when none
  int errFd_ = -1;        // read end of its standard error
  int pidFd_ = -1;        // readable once it ended
  int port_ = 0;          // announced port of the current child, 0 before the line
  std::uint64_t generation_ = 0;
  std::uint64_t failedStarts_ = 0;  // starts that ended before announcing a port
  std::string lastError_;
  std::thread thread_;
};

// The port of a "local_http_port=<port>" line, or nothing.
std::optional<int> parse_port_line(std::string_view line);

}  // namespace nativehost::engine
