#pragma once

// Installed programs of the supported AI services ("applications:scanAI"): XDG desktop entries,
// program folders (/opt and ~/.local/opt), ~/.local/bin and AppImages in ~/Applications.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nativehost {

struct ScanRoots {
  std::vector<std::filesystem::path> desktop_dirs;   // folders of .desktop files
  std::vector<std::filesystem::path> program_dirs;   // each subfolder is one program
  std::vector<std::filesystem::path> binary_dirs;    // executables directly inside
  std::vector<std::filesystem::path> appimage_dirs;  // *.AppImage directly inside
  std::vector<std::filesystem::path> path_dirs;      // where a bare Exec name is looked up

  // From HOME, XDG_DATA_HOME, XDG_DATA_DIRS and PATH, plus /opt.
  static ScanRoots from_environment();
};

// The service a program name belongs to ("claude" for "Claude Desktop"), or empty.
std::string_view ai_service_of(std::string_view name);

// {"applications": [...], "incomplete": bool}; incomplete when a place that exists could not
// be read whole (unreadable, or past the 10,000 entries looked at in one folder).
nlohmann::json scan_ai_applications(const ScanRoots& roots);

}  // namespace nativehost
