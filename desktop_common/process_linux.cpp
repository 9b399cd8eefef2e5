/*
 * Starts child programs with posix_spawn and tracks each one until its exit status is collected.
 * start_process hands the new pid to a PosixProcess, whose waiting calls store the decoded status
 * through reap and answer from it afterwards. A child must be reaped exactly once, so whatever the
 * owner leaves uncollected passes to a detached thread on destruction.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "desktop_common/process.h"

extern char** environ;

namespace shell {
namespace {

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}

  ~PosixProcess() override {
    if (reaped_) return;
    // Not ours to end: reap it whenever it ends by itself. Without a thread it stays a zombie,
    // which beats ending this process from a destructor.
    try {
      // The pid is captured by value because the thread outlives this object.
      std::thread([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
    }
  }

  std::uint64_t id() const override { return static_cast<std::uint64_t>(pid_); }

  std::expected<std::optional<int>, std::string> try_exit_status() override {
    if (reaped_) return status_;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    // Zero from WNOHANG means the child is still running.
    if (r == 0) return std::nullopt;
    reap(raw);
    return status_;
  }

  std::expected<int, std::string> wait() override {
    if (reaped_) return status_;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    reap(raw);
    return status_;
  }

  std::expected<void, std::string> terminate_and_wait() override {
    if (reaped_) return {};
    // A child that has ended but is not yet reaped keeps its pid, so the signal cannot reach a
    // stranger, and the wait below then collects its status.
    if (::kill(pid_, SIGKILL) != 0) {
      return std::unexpected(std::string("kill: ") + std::strerror(errno));
    }
    if (auto status = wait(); !status) return std::unexpected(status.error());
    return {};
  }

 private:
  void reap(int raw) {
    reaped_ = true;
    // An end by signal maps to 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  }

  pid_t pid_;
  // Once reaped the id may belong to another process: never signal or wait on it again.
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Process>, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    StartOptions options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.detached) {
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // File actions run in the order they were added, so descriptors 0 to 2 already point to the
    // null device when everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigfillset(&defaults);
  sigemptyset(&mask);
  // Ignored signals and the blocked mask survive an exec, so without these two settings the child
  // would inherit whatever this process has set.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string path = program.string();
  // argv needs writable char pointers, which the const arguments cannot give; the copies must stay
  // unchanged until the spawn returns.
  std::vector<std::string> copies(args);
  std::vector<char*> argv{path.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error number comes back as the result, not through errno.
  int err = ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected("start " + path + ": " + std::strerror(err));
  return std::make_unique<PosixProcess>(pid);
}

std::expected<std::filesystem::path, std::string> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("/proc/self/exe: " + ec.message());
  return p;
}

std::expected<std::filesystem::path, std::string> self_program() {
  // The link is passed on unread, so it is resolved at exec time in the child, which until then
  // still runs this same image. Reading it first would give a path that may no longer exist.
  return std::filesystem::path("/proc/self/exe");
}

}  // namespace shell

#endif  // _WIN32
