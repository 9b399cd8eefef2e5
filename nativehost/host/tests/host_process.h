#pragma once

// The built native host as the shell runs it: a child with pipes on its standard input and
// output, in an environment of the test's own folders.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nativehost::testing {

using namespace std::chrono_literals;

// An environment of the test's own: HOME is `home`, the configuration folder "config" in it.
std::map<std::string, std::string> home_env(const std::string& home);

class HostProcess {
 public:
  // Starts the host with `args` (default: "--parent" and our pid) and only the variables in
  // `env` plus PATH.
  // Its standard error goes to `log_file` when given.
  static std::unique_ptr<HostProcess> start(std::map<std::string, std::string> env,
                                            std::optional<std::vector<std::string>> args = {},
                                            std::string log_file = {});
  // Starts `argv` (any program) with the same pipes.
  static std::unique_ptr<HostProcess> start_program(std::vector<std::string> argv,
                                                    std::map<std::string, std::string> env,
                                                    std::string log_file = {});
  ~HostProcess();

  pid_t pid() const { return pid_; }
  bool write(std::string_view bytes);
  // Sends one request line and answers its id.
  std::uint64_t send(std::string_view channel, const nlohmann::json& args);
  // The next line, or nothing when none came in time or the output ended.
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds limit = 10s);
  // Waits for the reply to `id`; events seen meanwhile are kept in `events`.
  std::optional<nlohmann::json> reply(std::uint64_t id, std::chrono::milliseconds limit = 10s);
  // Sends and waits: the reply line.
  nlohmann::json call(std::string_view channel, const nlohmann::json& args,
                      std::chrono::milliseconds limit = 10s);
  void close_input();
  // True when the output ended within the limit (every writer of the pipe is gone).
  bool output_ends(std::chrono::milliseconds limit);
  // The exit status, or nothing when it is still running after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void kill_hard();

  std::vector<nlohmann::json> events;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool ended_ = false;
  std::uint64_t next_id_ = 1;
  std::optional<int> status_;
  std::map<std::uint64_t, nlohmann::json> replies_;
};

}  // namespace nativehost::testing
