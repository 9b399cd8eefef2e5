/*
 * Resolves the engine's data folder from an environment lookup and creates it on demand, prefixing
 * each failure with the step that failed; the overload without arguments uses the process's own
 * environment.
 */
#include "engine/app/appdatadir.h"

#include "engine/app/userconfigdir.h"
#include "engine/common/files.h"
#include "engine/log/logger.h"

namespace zorv::app {

Result<std::string> appDataDir(const EnvLookup& env) {
  auto base = userConfigDir(env);
  if (!base) return fail(wrap(base.error(), "resolve config dir"));
  std::string dir = *base + "/" + kAppName;
  if (auto st = MkdirAll(dir, 0700); !st) return fail(wrap(st.error(), "create app data dir"));
  return dir;
}

Result<std::string> appDataDir() { return appDataDir(processEnv); }

void SetLog() { log::SetLevel(log::LogLevel::Info); }

}  // namespace zorv::app
