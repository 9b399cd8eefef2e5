#include "desktop_common/durable_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <system_error>

namespace shell {

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The mode applies only to a new file; a leftover one keeps whatever it had.
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && !bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  return ::close(fd) == 0 && ok;
#else
  // The folder lies in the user's profile, whose permissions already keep others out.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
#endif
}

bool sync_folder(const std::filesystem::path& dir) {
#ifndef _WIN32
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
#else
  // Windows commits the rename's metadata itself.
  (void)dir;
  return true;
#endif
}

namespace {

// Between a file's name and its writer's pid, in the name of a temporary file.
constexpr std::string_view kPartialMark = ".partial-";

// Temporary files of `path` left by writers that were killed mid-write; a live writer's stays.
// A writer in another PID namespace (a sandbox, another machine sharing the folder) is not seen
// by kill(), so a file is only taken for left behind once nobody has written it for a long time.
void remove_dead_partials(const std::filesystem::path& path) {
#ifndef _WIN32
  constexpr auto kLeftBehindAfter = std::chrono::hours(1);
  const auto now = std::filesystem::file_time_type::clock::now();
  const std::string prefix = path.filename().string() + std::string(kPartialMark);
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    long pid = 0;
    auto [end, err] = std::from_chars(first, last, pid);
    if (err != std::errc{} || end == first || end == last || *end != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code age_ec;
    const auto written = it->last_write_time(age_ec);
    if (age_ec || now - written < kLeftBehindAfter) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
#else
  (void)path;
#endif
}

}  // namespace

bool write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  // One temporary name per writer, so concurrent writers never share a half-written file.
  static std::atomic<unsigned> counter{0};
#ifndef _WIN32
  const auto pid = static_cast<unsigned long>(::getpid());
#else
  const unsigned long pid = 0;
#endif
  auto temp = path;
  temp +=
      std::string(kPartialMark) + std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1));
  if (!write_private_file(temp, bytes)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  remove_dead_partials(path);
  return sync_folder(path.parent_path());
}

}  // namespace shell
