/*
 * Carries out the durable write steps with POSIX calls and hands out one shared, stateless
 * instance, created on first use; errors come back as false or a negative handle.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "desktop_common/durable_file.h"
#include "shell/src/frontend/frontend_store.h"

namespace shell {

namespace {

class SystemDurableWriteOps : public DurableWriteOps {
 public:
  int create_new(const std::filesystem::path& path) override {
    // O_EXCL makes an existing name an error, so a write never reuses another's file.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  bool write(int handle, std::string_view bytes) override {
    while (!bytes.empty()) {
      // write may take fewer bytes than asked, so the loop drops what was taken and goes on; an
      // interrupted call is simply repeated.
      auto n = ::write(handle, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool flush(int handle) override { return ::fsync(handle) == 0; }
  bool close(int handle) override { return ::close(handle) == 0; }
  bool replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0;
  }
  bool flush_folder(const std::filesystem::path& dir) override { return sync_folder(dir); }
  void remove(const std::filesystem::path& path) override {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

}  // namespace

DurableWriteOps& system_durable_write_ops() {
  static SystemDurableWriteOps ops;
  return ops;
}

}  // namespace shell
