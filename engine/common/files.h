#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace zorv {

// Creates `path` and its missing parents with `mode` (less the umask); an existing folder is
// fine. Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, mode_t mode);

// "<op> <path>: <reason of errno `err`>", as the errors below read.
Error PathError(std::string_view op, const std::string& path, int err);

// Opens `path` with `flags` (and `mode` should it create the file) only when it is a regular
// file, whose status lands in `st`: anything else (a FIFO, socket or device) is never opened.
// O_NOFOLLOW in `flags` refuses a link at `path` as open(2) does.
// Errors read "open <path>: <reason>" ("not a regular file" for a FIFO, socket or device),
// "stat <path>: <reason>", or "read <path>: Is a directory" for a folder.
Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0,
                            struct stat* st = nullptr);

// At most `max` bytes of the regular file at `path`, opened as OpenRegularFile does; errors read
// as its own do, or "read <path>: <reason>".
Result<std::string> ReadRegularFile(const std::string& path, size_t max);

// At most `max` bytes of a file the kernel makes (under /proc or /sys), read with a plain open:
// such a path is never a FIFO or device, and the owner lookups of the packet path read these
// files often. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadKernelFile(const std::string& path, size_t max);

using FileReader = std::function<Result<std::string>(const std::string& path, size_t max)>;

// `read` (path, max) given at most `limit`: a file on a hung network mount holds its reader in
// the system, where nothing ends the wait. The read runs on a thread of its own, and after the
// limit the answer is "read <path>: i/o timeout"; until that read ends, another of the same
// path, or of any path once a few such reads hang, fails at once.
Result<std::string> ReadRegularFileWithin(const std::string& path, size_t max,
                                          std::chrono::milliseconds limit,
                                          const FileReader& read = ReadRegularFile);

}  // namespace zorv
