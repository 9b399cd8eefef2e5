/*
 * Picks the per-user configuration folder from the environment and appends the product name, or a
 * fixed default name when that is empty; it creates nothing on disk.
 */
#include "desktop_common/data_root.h"

#include <cstdlib>
#include <string>

namespace shell {

std::optional<std::filesystem::path> user_data_root(std::string_view product_name) {
  std::filesystem::path root;
  const char* appdata = std::getenv("APPDATA");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A variable set to an empty string counts as unset.
  if (appdata && *appdata) {
    root = appdata;
  } else if (xdg && *xdg) {
    root = xdg;
  } else if (home && *home) {
    root = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return root / (product_name.empty() ? std::string("QuenlarkSource") : std::string(product_name));
}

}  // namespace shell
