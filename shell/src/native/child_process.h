#pragma once

// A child process whose standard input and output are pipes to us and whose standard error goes
// to the null device: the native host. Linux backend child_process_linux.cpp (posix_spawn),
// Windows backend child_process_windows.cpp (CreateProcessW without a console window).
// Standard and header-only library headers, so the Windows backend can be checked on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_common/line_protocol.h"

namespace shell {

// The read end of the child's standard output; closed when destroyed. One reader at a time.
class ChildOutput : public ByteSource {};

enum class WriteOutcome { Written, Failed, TimedOut };

// The running child and the write end of its standard input. Destroying it closes both handles;
// a child that is still running is reaped in the background, never waited for.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Writes every byte, or gives up when the pipe breaks or the child has not taken them all
  // within `limit`. After a failure part of the bytes may have been written.
  virtual WriteOutcome write_all(std::string_view bytes, std::chrono::milliseconds limit) = 0;
  // A check that does not block; a check that fails counts as still running.
  virtual bool has_exited() = 0;
  // Ends the child (exit code 1 where the platform has one) and waits for it, without a limit.
  virtual void terminate_and_wait() = 0;
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<ChildOutput> output;
};

// Starts `program` with `args` (the program name is not among them). Only the two pipe ends
// reach the child; our ends are never inherited by any child. The error is a short text.
std::expected<SpawnedChild, std::string> spawn_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);

std::uint64_t current_process_id();

}  // namespace shell
