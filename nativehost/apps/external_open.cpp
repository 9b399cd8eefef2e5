#include "nativehost/apps/external_open.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace nativehost {
namespace {

constexpr std::size_t kMaxAddressBytes = 8192;

// The opener's output must never reach the host's standard output, which carries the replies.
Reply launch(const std::string& target) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected("EXTERNAL_OPEN_FAILED");
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The opener may start a browser that outlives the host: it gets none of the host's other
  // descriptors (a service connection in flight would stay open with it) and none of its
  // blocked or ignored signals (it must end on SIGTERM and SIGPIPE).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigfillset(&defaults);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("EXTERNAL_OPEN_UNAVAILABLE");
  // xdg-open may stay for as long as the browser it started runs: reaped without waiting.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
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
