#pragma once

// The host's log, on standard error (which the shell discards). Lines name channels and
// outcomes only: never arguments, bodies, headers, tokens or passwords.

#include <string_view>

namespace nativehost {

void host_log(std::string_view message);

}  // namespace nativehost
