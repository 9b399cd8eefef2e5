// A Linux desktop's proxy settings: GNOME's through the gsettings program (a fresh process sees
// every change, whichever GSettings backend holds them), KDE's file and /proc.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "engine/appproxy/desktopproxy.h"
#include "engine/appproxy/proxysources.h"
#include "engine/common/files.h"

extern char** environ;

namespace zorv::appproxy {
namespace {

constexpr size_t kMaxRead = 1 << 20;
constexpr auto kGSettingsTimeout = std::chrono::seconds(2);

// At most kMaxRead bytes of a regular file.
std::optional<std::string> readSmallFile(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxRead);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The standard output of "gsettings list-recursively org.gnome.system.proxy"; nothing when it
// fails (no such schema, no program) or takes too long.
std::optional<std::string> gsettingsListing() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char prog[] = "gsettings";
  char verb[] = "list-recursively";
  char schema[] = "org.gnome.system.proxy";
  char* argv[] = {prog, verb, schema, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + kGSettingsTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < kMaxRead) text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::optional<std::string> kioslaverc() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string dir;
  if (config != nullptr && config[0] == '/') {
    dir = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return std::nullopt;
  }
  return readSmallFile(dir + "/kioslaverc");
}

}  // namespace

DesktopReads systemDesktopReads() {
  return {gsettingsListing, kioslaverc,
          [](uint32_t pid) { return readSmallFile("/proc/" + std::to_string(pid) + "/environ"); }};
}

ProxySources& systemProxySources() {
  // The registry and WinHTTP are Windows' own: the desktop's settings take their place.
  static DesktopProxySources sources(systemDesktopReads());
  return sources;
}

}  // namespace zorv::appproxy
