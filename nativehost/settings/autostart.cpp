/*
 * Turns start at login on and off by writing or removing one XDG desktop entry. That file is the
 * only state: enabled() asks whether it exists, not what it says.
 */
#include "nativehost/settings/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "desktop_common/durable_file.h"

namespace nativehost {

XdgAutostart::XdgAutostart(std::filesystem::path entry_file, std::filesystem::path shell_program)
    : entry_file_(std::move(entry_file)), shell_program_(std::move(shell_program)) {}

std::filesystem::path XdgAutostart::default_entry_file() {
  std::filesystem::path base;
  // The XDG rules accept only absolute paths here, so a relative value falls through to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "autostart" / "quenlark-desktop.desktop";
}

bool XdgAutostart::enabled() const {
  std::error_code ec;
  return !entry_file_.empty() && std::filesystem::is_regular_file(entry_file_, ec);
}

// Quotes a path for the Exec line: /opt/a$b becomes "/opt/a\\$b", quotes included. A line break
// would end the entry's line early, so such a path gives nothing.
std::optional<std::string> desktop_exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      // Escaped once for the quoting rule and once more for the string value.
      out += "\\\\";
      out += c;
    } else if (c == '%') {
      // A single % would start a field code in Exec.
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::expected<void, std::string> XdgAutostart::set(bool enabled) const {
  if (entry_file_.empty()) return std::unexpected("LAUNCH_AT_LOGIN_UNSUPPORTED");
  std::error_code ec;
  if (!enabled) {
    // Removing a file that is already gone sets no error, so switching off twice succeeds.
    std::filesystem::remove(entry_file_, ec);
    if (ec) return std::unexpected("LAUNCH_AT_LOGIN_UPDATE_FAILED");
    return {};
  }
  // Checked before anything is written, so a refusal leaves an existing entry untouched.
  if (shell_program_.empty() || ::access(shell_program_.c_str(), X_OK) != 0) {
    return std::unexpected("LAUNCH_AT_LOGIN_REQUIRES_INSTALLATION");
  }
  auto exec = desktop_exec_quote(shell_program_.string());
  if (!exec) return std::unexpected("LAUNCH_AT_LOGIN_REQUIRES_INSTALLATION");
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=QUENLARK\n"
      "Exec=" +
      *exec +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The autostart folder may not exist yet; one that does is no error.
  std::filesystem::create_directories(entry_file_.parent_path(), ec);
  if (ec || !shell::write_file_durably(entry_file_, entry)) {
    return std::unexpected("LAUNCH_AT_LOGIN_UPDATE_FAILED");
  }
  return {};
}

}  // namespace nativehost
