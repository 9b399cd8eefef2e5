#include "nativehost/apps/external_open.h"

#include <cstdlib>
#include <string>

#include "desktop_common/process.h"

namespace nativehost {
namespace {

constexpr std::size_t kMaxAddressBytes = 8192;

// The opener may start a browser that outlives the host: its output must never reach the host's
// standard output, which carries the replies, and it must hold none of the host's connections.
// Dropping the process leaves it to be reaped once it ends.
Reply launch(const std::string& target) {
  auto opener = shell::start_process("xdg-open", {target}, {.detached = true});
  if (!opener) return std::unexpected("EXTERNAL_OPEN_UNAVAILABLE");
  return nullptr;
}

bool starts_with_nocase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::filesystem::path config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config";
  }
  return {};
}

}  // namespace

Reply open_external(const nlohmann::json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string()) {
    return std::unexpected("INVALID_ARGUMENT");
  }
  const auto address = args[0].get<std::string>();
  if (address.size() > kMaxAddressBytes ||
      !(starts_with_nocase(address, "https://") || starts_with_nocase(address, "http://"))) {
    return std::unexpected("EXTERNAL_URL_REJECTED");
  }
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return std::unexpected("EXTERNAL_URL_REJECTED");
  }
  return launch(address);
}

Reply show_log_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto folder = config_home();
  if (!folder.empty()) folder /= "QuenlarkEngineData/logs";
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) folder = data_dir;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
    return std::unexpected("LOG_DIR_UNAVAILABLE");
  }
  return launch(folder.string());
}

}  // namespace nativehost
