#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace zorv {

// Creates `path` and its missing parents with `mode` (less the umask); an existing folder is
// fine. Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, mode_t mode);

// "<op> <path>: <reason of errno `err`>", as the errors below read.
Error PathError(std::string_view op, const std::string& path, int err);

// Opens `path` with `flags` (and `mode` should it create the file) without waiting on a FIFO or
// a device, and keeps it only when it is a regular file, whose status lands in `st`. Errors read
// "open <path>: <reason>" ("not a regular file" for a FIFO, socket or device), "stat <path>:
// <reason>", or "read <path>: Is a directory" for a folder opened for reading.
Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0,
                            struct stat* st = nullptr);

// At most `max` bytes of the regular file at `path`, opened as OpenRegularFile does; errors read
// as its own do, or "read <path>: <reason>".
Result<std::string> ReadRegularFile(const std::string& path, size_t max);

}  // namespace zorv
