#pragma once

// The native host program: reads request lines from standard input, answers each on a thread
// of its own, and ends when the shell closes its input or its parent process is gone.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

#include "nativehost/host/engine_channels.h"

namespace nativehost {

struct HostOptions {
  std::optional<pid_t> parent;
  std::optional<std::filesystem::path> validation_dir;
};

// "--parent <pid>" or "--validation <folder>"; the error is a usage text.
std::expected<HostOptions, std::string> parse_host_options(std::span<char* const> args);

// Runs until the end; answers the process's exit status.
int run_host(const HostOptions& options, const EngineChannelsFactory& engine);

}  // namespace nativehost
