/*
 * Replaces a file in one step and reads one back under a size cap. Once the per-process temporary
 * file is open, a failure up to and including the rename removes it and leaves the old target as
 * it was. When reading, a missing, oversized or unopenable file gives the same empty result.
 */
#include "nativehost/engine/durable_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace nativehost::engine {
namespace {

std::string reason() { return std::strerror(errno); }

}  // namespace

std::expected<void, std::string> write_file_durably(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  auto tmp = path;
  tmp += fmt::format(".{}.tmp", ::getpid());
  // Truncation clears what an earlier process with the same pid left behind; a symlink at this
  // name makes the open fail.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", tmp.string(), reason()));
  bool ok = true;
  while (ok && !bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Taken before close and unlink, which may overwrite errno.
  std::string why = ok ? "" : "write: " + reason();
  // Has to precede the rename, or a crash could leave the target's name on data that never reached
  // the disk.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    why = "fsync: " + reason();
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = "close: " + reason();
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = "rename: " + reason();
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("save {}: {}", path.string(), why));
  }
  // Flushing the folder is best effort: the new file is already in place, so a failure here is not
  // reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file may have grown since its size was taken.
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

}  // namespace nativehost::engine
