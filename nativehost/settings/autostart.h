#pragma once

// Starting the shell at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nativehost {

class XdgAutostart {
 public:
  // `shell_program` is what the entry starts; empty when it is not known.
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path shell_program);

  // The entry file of this user: $XDG_CONFIG_HOME/autostart/quenlark-desktop.desktop, else
  // under ~/.config.
  static std::filesystem::path default_entry_file();

  bool enabled() const;
  // Writes or removes the entry; the error is one of the page's "LAUNCH_AT_LOGIN_*" codes.
  std::expected<void, std::string> set(bool enabled) const;

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path shell_program_;
};

// The program path quoted for an Exec key; nothing for a path that cannot be written there.
std::optional<std::string> desktop_exec_quote(const std::string& path);

}  // namespace nativehost
