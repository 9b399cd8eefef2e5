#pragma once

// The shell's entry: run modes, the context thread, the frontend release key and the assembly
// of the application.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_common/result.h"
#include "shell/src/bridge/context.h"
#include "shell/src/frontend/frontend.h"
#include "shell/src/ui/host.h"

namespace shell {

struct App;

struct SetupOptions {
  std::optional<FrontendUpdateConfig> frontend_update;
  bool renderer_validation = false;
  // Stretches the renderer validation's fixed moments; only test builds set more than 1.
  unsigned renderer_validation_slowdown = 1;
};

// The exit status of a fatal stop.
inline constexpr int kFatalStatus = 101;

// Writes a fatal stop's message to standard error; answers kFatalStatus for the exit.
int fatal(std::string_view message);

// Decodes standard base64 (padding required, no whitespace); nothing when malformed.
std::optional<std::string> decode_base64(std::string_view text);

// The frontend update configuration of this run: only in the production flavour, outside
// renderer validation, and when the key decodes to exactly 384 bytes.
std::optional<FrontendUpdateConfig> frontend_update_config(std::string_view identifier,
                                                           bool renderer_validation,
                                                           std::string_view key_base64);

// What start-up calls of other parts; tests replace them.
struct StartupParts {
  std::function<AppContext()> build_context;
  std::function<ui::HostResult<std::unique_ptr<ui::Host>>(const ui::HostIdentity&)> make_host;
  // The self-validation run: the report, or an error code.
  std::function<CommandResult()> run_native_validation;
  std::filesystem::path native_validation_dir;
  // The credential child check: unprotect the file's bytes; nothing on failure.
  std::function<std::optional<std::string>(const std::optional<std::string>&)> unprotect;
  std::function<std::string()> fixture_credential_json;
  // The setup hook, on the UI thread before the loop.
  std::function<ui::HostStatus(App&, SetupOptions)> setup;
  std::string_view release_key_base64;
  unsigned renderer_validation_slowdown = 1;
};

// The parts of this build, less the host, which the executable's backend supplies.
StartupParts built_startup_parts();

// Runs the shell; answers the process exit status. Fatal stops write their message to
// standard error and answer 101.
int run_shell_main(const std::vector<std::string>& argv, const StartupParts& parts);

// The native validation mode: writes the report (two-space indent, keys sorted, no final
// newline) and answers 0, or 1 when the run answered a code or the report was not written.
int run_native_validation_mode(const StartupParts& parts);
int run_credential_child_mode(const StartupParts& parts);

}  // namespace shell
