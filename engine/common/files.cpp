#include "engine/common/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace zorv {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error mkdirError(const std::string& path, int err) {
  return errorf("mkdir {}: {}", path, errnoError(err).text());
}

}  // namespace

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

}  // namespace zorv
