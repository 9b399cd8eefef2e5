#include "engine/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorv {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error mkdirError(const std::string& path, int err) { return PathError("mkdir", path, err); }

}  // namespace

Error PathError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, errnoError(err).text());
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(mkdirError(path, ENOTDIR));
  }
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MkdirAll(path.substr(0, slash), mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (isDir(path)) return {};
    return fail(mkdirError(path, err));
  }
  return {};
}

Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode, struct stat* st) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0) return fail(PathError("open", path, errno));
  struct stat own {};
  if (st == nullptr) st = &own;
  Error err;
  if (::fstat(fd, st) != 0) {
    err = PathError("stat", path, errno);
  } else if (S_ISDIR(st->st_mode)) {
    err = PathError("read", path, EISDIR);
  } else if (!S_ISREG(st->st_mode)) {
    err = errorf("open {}: not a regular file", path);
  } else {
    return fd;
  }
  ::close(fd);
  return fail(err);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  auto fd = OpenRegularFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fail(fd.error());
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    ssize_t n = ::read(*fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(*fd);
      return fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return out;
}

}  // namespace zorv
