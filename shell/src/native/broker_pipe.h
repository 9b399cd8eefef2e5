#pragma once

// The client end of a broker's pipe. Windows: the named pipe "\\.\pipe\<name>"
// (broker_pipe_windows.cpp). Here: the abstract Unix socket "@quenlark-pipe/<name>", whose
// server's process id comes from SO_PEERCRED (broker_pipe_linux.cpp). Abstract names carry no
// permissions, so the server's process id is the proof of who serves the pipe. Standard
// headers only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

enum class PipeRead { Byte, End, Failed };

// One open pipe; closed when destroyed. One thread at a time.
class PipeHandle {
 public:
  virtual ~PipeHandle() = default;
  // The process that serves the pipe; nothing when the system cannot tell.
  virtual std::optional<std::uint64_t> server_process_id() = 0;
  virtual bool write_all(std::string_view bytes) = 0;
  // Bytes that can be read without blocking; nothing once the pipe is broken and drained.
  virtual std::optional<std::size_t> available() = 0;
  // One byte; an interrupted read is retried.
  virtual PipeRead read_byte(char& out) = 0;
};

// The system's name of the pipe: the Windows path, or here the abstract socket name without its
// leading NUL.
std::string broker_pipe_path(std::string_view name);

// Opens the pipe for reading and writing; nothing when no server accepts it now.
std::unique_ptr<PipeHandle> open_broker_pipe(std::string_view name);

}  // namespace shell
