#include <windows.h>

#include "engine/app/userconfigdir.h"
#include "engine/common/wintext.h"

namespace zorv::app {

Result<std::string> userConfigDir(const EnvLookup& env) {
  std::string dir = env("AppData").value_or("");
  if (dir.empty()) return fail(Error("%AppData% is not defined"));
  return dir;
}

std::optional<std::string> processEnv(const char* name) {
  std::wstring wname = widenText(name);
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    // An empty value also gives 0, without an error of its own.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Fits: n is the length; too small: n is the size wanted, terminator included.
    if (n < value.size()) {
      value.resize(n);
      return narrowText(value);
    }
    value.resize(n);
  }
}

}  // namespace zorv::app
