#pragma once

// Programs that the self-validation starts beside itself, with no console window. Linux backend
// process_linux.cpp (posix_spawn, standard streams inherited unless detached); the Windows backend
// shares the argument quoting of child_process_windows.cpp and lives there (CreateProcessW, no
// handles inherited). Standard headers only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class Process {
 public:
  // Releases our hold on the process; never ends it.
  virtual ~Process() = default;
  virtual std::uint64_t id() const = 0;
  // Without waiting: the exit status once it has ended, nothing while it runs, or why the check
  // failed. An end by a signal counts as a non-zero status.
  virtual std::expected<std::optional<int>, std::string> try_exit_status() = 0;
  // Waits for the end, without a limit; answers the exit status.
  virtual std::expected<int, std::string> wait() = 0;
  // Ends the process and waits for it, without a limit.
  virtual std::expected<void, std::string> terminate_and_wait() = 0;
};

struct StartOptions {
  // Standard streams on the null device and no other descriptor inherited: for a program that
  // may outlive its starter (an opener and the browser it starts) and must never write into the
  // starter's pipes or hold its connections open.
  bool detached = false;
};

// Starts `program` with `args` (the program name is not among them); a name without a '/' is
// looked up in PATH. Signals start at their defaults, none blocked. The error is a short text.
std::expected<std::unique_ptr<Process>, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    StartOptions options = {});

std::expected<std::filesystem::path, std::string> current_executable_path();

// The program to start for another copy of this one. Linux names the running image itself, which
// still starts after its file was replaced (the file's path then reads "<path> (deleted)").
std::expected<std::filesystem::path, std::string> self_program();

}  // namespace shell
