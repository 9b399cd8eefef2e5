// Executable trust on Linux. Executables carry no signature here; what vouches for one is that
// only root can have put it in place or changed it, as with everything a package manager
// installs: a regular file owned by root and writable by no group or other, in folders owned by
// root and writable by no other user, all the way up to "/". A copy in a user's folder, or one the
// user can rewrite, is not trusted. Symbolic links are resolved first, as they are for a
// process's image.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/appproxy/proc/procsys.h"

namespace zorv::appproxy::proc {
namespace {

std::string parentFolder(const std::string& path) {
  size_t sep = path.rfind('/');
  return sep == 0 || sep == std::string::npos ? "/" : path.substr(0, sep);
}

Result<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(wrap(errnoError(errno), path));
  return std::string(real.get());
}

Status installedByRoot(const std::string& path) {
  auto file = resolved(path);
  if (!file) return fail(file.error());
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return fail(wrap(errnoError(errno), *file));
  if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", *file));
  if (st.st_uid != 0) return fail(errorf("{} is owned by uid {}, not root", *file, st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(errorf("{} is writable by group or others", *file));
  }
  for (std::string dir = parentFolder(*file);; dir = parentFolder(dir)) {
    if (::stat(dir.c_str(), &st) != 0) return fail(wrap(errnoError(errno), dir));
    if (st.st_uid != 0)
      return fail(errorf("folder {} is owned by uid {}, not root", dir, st.st_uid));
    // Another user who may write the folder may swap the file for one of their own.
    if ((st.st_mode & S_IWOTH) != 0) return fail(errorf("folder {} is writable by others", dir));
    if (dir == "/") return {};
  }
}

class InstalledExeTrust : public ExeTrust {
 public:
  Result<FileStamp> stamp(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errnoError(errno));
    return FileStamp{static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  // Where the file lies and who owns it stand in for the signature.
  Status verifyEmbedded(const std::string& path) override { return installedByRoot(path); }
  bool catalogSigned(const std::string&) override { return false; }
  // No version resource names the file: an installed file's own name is the one it was
  // installed under.
  Result<VersionNames> versionNames(const std::string& path) override {
    auto file = resolved(path);
    if (!file) return fail(file.error());
    return VersionNames{{file->substr(file->rfind('/') + 1)}, {}};
  }
};

}  // namespace

ExeTrust& systemExeTrust() {
  static InstalledExeTrust trust;
  return trust;
}

}  // namespace zorv::appproxy::proc
