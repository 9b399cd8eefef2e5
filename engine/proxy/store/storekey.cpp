#include "engine/proxy/store/storekey.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/common/files.h"

namespace zorv::store {
namespace {

Result<std::string> readKeyFile(const std::string& path) {
  // A FIFO or device in the key's place must not stall the start.
  struct stat st {};
  auto opened = OpenRegularFile(path, O_RDONLY | O_CLOEXEC, 0, &st);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(PathError("read", path, err));
    }
    if (n == 0 || text.size() > 1024) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // The key must stay the owner's alone, whatever happened to the file since.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  std::string key = text.size() == 64 ? decodeStoreKey(text) : std::string();
  if (key.size() != 32) return fail(errorf("{}: not a key of 64 hex digits", path));
  return key;
}

// Errors name `shown`, the file the caller asked for, not the temporary one.
Status writeNewFile(const std::string& path, const std::string& shown, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(PathError("create", shown, errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  int err = text.empty() ? 0 : errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(PathError("write", shown, err));
  return {};
}

// Writes a new random key beside the file and links it into place, so a reader never sees half
// a key; another process that linked its key first wins.
Status createKeyFile(const std::string& path) {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1) {
    return fail(Error("random source failed"));
  }
  std::string text;
  for (unsigned char c : key) text += fmt::format("{:02x}", c);
  text += '\n';
  std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  ::unlink(tmp.c_str());
  auto written = writeNewFile(tmp, path, text);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return fail(PathError("create", path, err));
  return {};
}

}  // namespace

Result<std::string> ResolveStoreKey(const Settings& s, const std::string& folder) {
  if (!s.storeKey.empty()) {
    std::string key = decodeStoreKey(s.storeKey);
    // The configured value is never echoed: it is the key.
    if (key.size() != 32) return fail(Error("store key setting: want 64 hex digits or 32 bytes"));
    return key;
  }
  std::string path = (std::filesystem::path(folder) / kStoreKeyFile).string();
  if (::access(path.c_str(), F_OK) != 0) {
    if (auto st = createKeyFile(path); !st) return fail(st.error());
  }
  return readKeyFile(path);
}

}  // namespace zorv::store
