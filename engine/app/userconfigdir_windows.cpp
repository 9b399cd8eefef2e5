#include "engine/app/userconfigdir.h"

namespace zorv::app {

Result<std::string> userConfigDir(const EnvLookup& env) {
  std::string dir = env("AppData").value_or("");
  if (dir.empty()) return fail(Error("%AppData% is not defined"));
  return dir;
}

}  // namespace zorv::app
