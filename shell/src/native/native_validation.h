#pragma once

// The shell's side of the self-validation: the broker pipe client and the harness processes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_common/process.h"
#include "desktop_common/result.h"
#include "shell/src/native/broker_pipe.h"

namespace shell {

inline constexpr std::string_view kProxyHarnessName = "QuenlarkProxyHarness.exe";
inline constexpr std::size_t kMaxBrokerLine = 65'536;
inline constexpr std::chrono::seconds kBrokerLimit{5};

// The time source and the short sleeps of the broker calls; tests move time instead.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
Pacer& real_pacer();

// Starts the harness of `folder` as a broker for this process on pipe `pipe_name`.
std::expected<std::unique_ptr<Process>, ErrorCode> start_proxy_harness(
    const std::filesystem::path& folder, std::string_view pipe_name);

// Opens the pipe, retrying for 5 seconds, and answers it only when its server is the process
// `expected_server_pid`; nothing is sent before that check.
std::expected<std::unique_ptr<PipeHandle>, ErrorCode> connect_broker_pipe(
    std::string_view pipe_name, std::uint64_t expected_server_pid, Pacer& pacer = real_pacer());

// One request line and its reply line; the reply's "id" must equal the request's and its "ok"
// must be a boolean.
std::expected<nlohmann::json, ErrorCode> broker_request(PipeHandle& pipe,
                                                        const nlohmann::json& request,
                                                        Pacer& pacer = real_pacer());

// Whether the process exited with status 0, waiting at most 5 seconds.
std::expected<bool, ErrorCode> wait_process_exit(Process& process, Pacer& pacer = real_pacer());

// The whole file; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& p);

// The fixture login record that the run protects and the credential child reads back.
std::string fixture_credential_json();

// Where the run works; tests point it elsewhere.
struct ValidationSetup {
  std::filesystem::path dir;
  // The program started with "--validate-credential-child": this shell.
  std::filesystem::path self;
};

// The self-validation run: the report object, or the code of the first failure.
CommandResult run_native_validation(const ValidationSetup& setup);
CommandResult run_native_validation();

}  // namespace shell
