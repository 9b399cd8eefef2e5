#include "engine/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace zorv {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error mkdirError(const std::string& path, int err) { return PathError("mkdir", path, err); }

// Reads given up on while they still wait on the system, by path.
constexpr size_t kMaxHungReads = 4;
struct hungReads {
  std::mutex mu;
  std::set<std::string> paths;
};
hungReads& hung() {
  // Never destroyed: a read that ends during the process's exit still takes its path out.
  static auto* reads = new hungReads;
  return *reads;
}

// Opens the file that the O_PATH handle `probe` names (and closes the handle) when it is a
// regular file: reopened through the handle itself, so a FIFO or device put in its path
// meanwhile is never opened.
Result<int> reopenRegular(int probe, const std::string& path, int flags, struct stat& st) {
  std::optional<Error> bad;
  if (::fstat(probe, &st) != 0) {
    bad = PathError("stat", path, errno);
  } else if (S_ISLNK(st.st_mode)) {
    // Probed without following it, as the caller asked: the open it stands for fails so.
    bad = PathError("open", path, ELOOP);
  } else if (S_ISDIR(st.st_mode)) {
    bad = PathError("read", path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    bad = errorf("open {}: not a regular file", path);
  }
  if (bad) {
    ::close(probe);
    return fail(*bad);
  }
  std::string self = "/proc/self/fd/" + std::to_string(probe);
  // The handle's name in /proc is itself a link: following it is the point.
  int fd = ::open(self.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_NOCTTY | O_NONBLOCK);
  int err = errno;
  ::close(probe);
  if (fd < 0) return fail(PathError("open", path, err));
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    ::close(fd);
    return fail(errorf("open {}: not a regular file", path));
  }
  st = now;
  return fd;
}

// At most `max` bytes of `fd`, which it closes.
Result<std::string> readAll(int fd, const std::string& path, size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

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
  struct stat own {};
  if (st == nullptr) st = &own;
  const bool create = (flags & O_CREAT) != 0;
  for (int attempt = 0;; ++attempt) {
    // The type is read from a handle that opens nothing: opening a device can act by itself (a
    // watchdog starts counting), and opening a FIFO counts as its reader or writer.
    int probe = ::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (probe >= 0) {
      if (create && (flags & O_EXCL) != 0) {
        ::close(probe);
        return fail(PathError("open", path, EEXIST));
      }
      return reopenRegular(probe, path, flags, *st);
    }
    int err = errno;
    if (err != ENOENT || !create) return fail(PathError("open", path, err));
    // A file made here, where nothing was, is a regular file of ours.
    int fd = ::open(path.c_str(), flags | O_EXCL | O_NOCTTY | O_NONBLOCK, mode);
    if (fd >= 0) {
      if (::fstat(fd, st) == 0) return fd;
      err = errno;
      ::close(fd);
      return fail(PathError("stat", path, err));
    }
    err = errno;
    // Another process made it meanwhile: it is looked at as any file that was there.
    if (err != EEXIST || (flags & O_EXCL) != 0 || attempt == 2) {
      return fail(PathError("open", path, err));
    }
  }
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  auto fd = OpenRegularFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fail(fd.error());
  return readAll(*fd, path, max);
}

Result<std::string> ReadKernelFile(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(PathError("open", path, errno));
  return readAll(fd, path, max);
}

Result<std::string> ReadRegularFileWithin(const std::string& path, size_t max,
                                          std::chrono::milliseconds limit, const FileReader& read) {
  {
    std::lock_guard lock(hung().mu);
    if (hung().paths.contains(path)) {
      return fail(errorf("read {}: an earlier read still waits on the system", path));
    }
    if (hung().paths.size() >= kMaxHungReads) {
      return fail(errorf("read {}: {} reads still wait on the system", path, hung().paths.size()));
    }
  }
  struct pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> got;
    bool abandoned = false;
  };
  auto p = std::make_shared<pending>();
  try {
    std::thread([p, path, max, read] {
      auto got = read(path, max);
      std::lock_guard lock(p->mu);
      p->got = std::move(got);
      if (p->abandoned) {
        std::lock_guard hungLock(hung().mu);
        hung().paths.erase(path);
      }
      p->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(wrap(Error(e.code()), "read " + path));
  }
  std::unique_lock lock(p->mu);
  if (p->cv.wait_for(lock, limit, [&] { return p->got.has_value(); })) return std::move(*p->got);
  p->abandoned = true;
  std::lock_guard hungLock(hung().mu);
  hung().paths.insert(path);
  return fail(errorf("read {}: i/o timeout", path));
}

}  // namespace zorv
