/*
 * Starts a child with posix_spawn and talks to it through two pipes. spawn_child keeps the write
 * end of the child's input in PosixChild and the read end of its output in PipeOutput; Fd closes
 * whatever is left on each return. Writes have a deadline, while reads block. PosixChild must also
 * reap the process exactly once, whether in has_exited, in terminate_and_wait or on destruction.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/src/native/child_process.h"

extern char** environ;

namespace shell {
namespace {

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so a descriptor is not
// closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// A write to a child that went away must fail with EPIPE, not kill the shell.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

class PipeOutput final : public ChildOutput {
 public:
  explicit PipeOutput(Fd fd) : fd_(std::move(fd)) {}
  // Returns 0 at the end of the child's output and -1 on an error.
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    for (;;) {
      auto n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }

 private:
  Fd fd_;
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, Fd input) : pid_(pid), input_(std::move(input)) {}

  ~PosixChild() override {
    // Closed before the wait so that a child reading its input sees the end and can finish.
    input_.reset();
    if (reaped_ || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    // The child usually ends once its input closes; reap it whenever that happens.
    std::thread([pid = pid_] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  // The deadline covers the whole text, not each write. It is looked at only when the pipe is
  // full, so a child that keeps reading is not cut off.
  WriteOutcome write_all(std::string_view bytes, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
      auto n = ::write(input_.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WriteOutcome::Failed;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Less than a whole millisecond left rounds down to 0 and counts as timed out.
      if (left.count() <= 0) return WriteOutcome::TimedOut;
      pollfd p{input_.get(), POLLOUT, 0};
      // A poll that times out returns 0 and falls through to one more write before TimedOut is
      // reported.
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return WriteOutcome::Failed;
      }
    }
    return WriteOutcome::Written;
  }

  bool has_exited() override {
    if (reaped_) return true;
    // waitpid gives 0 while the child runs and -1 on failure; both leave it counted as running.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  void terminate_and_wait() override {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored; the loop only repeats a wait that a signal interrupted.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  Fd input_;
  // Once reaped the id may belong to another process: never signal or wait on it again.
  bool reaped_ = false;
};

// Ties the spawn structures to a scope so that they are destroyed on the error return too.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  ignore_sigpipe();
  int in[2], out[2];
  // Close-on-exec is set as the pipe is created, so a child started by another thread at that
  // moment does not keep our ends open.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  Fd out_read(out[0]), out_write(out[1]);
  // Only our end waits with a deadline; the child's end stays blocking.
  if (::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(errno_text("pipe", errno));
  }

  SpawnSetup s;
  // The duplicates made by dup2 do not carry close-on-exec, so only these two ends stay open in
  // the child.
  posix_spawn_file_actions_adddup2(&s.actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The ignored SIGPIPE and any blocked signals of this thread must not carry over.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &mask);
  // Without these flags the signal set and the mask above would be ignored.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  // argv needs writable char pointers, so the copies must live until posix_spawn returns.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The path is used as given, without a search through PATH, and the child gets our environment.
  int err = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  // posix_spawn returns its error code directly instead of setting errno.
  if (err != 0) return std::unexpected(errno_text("start " + path, err));

  SpawnedChild child;
  child.process = std::make_unique<PosixChild>(pid, std::move(in_write));
  child.output = std::make_unique<PipeOutput>(std::move(out_read));
  // Returning closes our copies of the child's ends. If out_write stayed open here, reading the
  // output would never reach its end.
  return child;
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace shell

#endif  // _WIN32
