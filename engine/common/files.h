#pragma once

#include <sys/types.h>

#include <string>

#include "engine/common/error.h"

namespace zorv {

// Creates `path` and its missing parents with `mode` (less the umask); an existing folder is
// fine. Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace zorv
