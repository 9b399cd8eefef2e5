/*
 * Finds the configuration folder from XDG_CONFIG_HOME, falling back to HOME, without touching the
 * file system.
 */
#include <cstdlib>

#include "engine/app/userconfigdir.h"

namespace zorv::app {

Result<std::string> userConfigDir(const EnvLookup& env) {
  std::string dir = env("XDG_CONFIG_HOME").value_or("");
  // An empty variable counts as unset. A relative one is an error, with no fall back to HOME.
  if (dir.empty()) {
    dir = env("HOME").value_or("");
    if (dir.empty()) return fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    return dir + "/.config";
  }
  if (dir.front() != '/') return fail(Error("path in $XDG_CONFIG_HOME is relative"));
  return dir;
}

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace zorv::app
