/*
 * Runs the engine as a child process from one monitor thread: monitor() sleeps until a caller
 * wants the engine, spawn() forks it, and runChild() watches its standard error and its process
 * descriptor until it is reaped. The public calls set flags, wait on changed_ or send SIGKILL, and
 * leave starting and reaping to that thread. mu_ guards the shared state and is let go while
 * polling, waiting or running a callback. Reaping and clearing pid_ happen under one hold of it,
 * so a pid_ above 0 seen under the lock names a child not yet reaped.
 */
#include "nativehost/engine/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace nativehost::engine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr auto kMaxRestartDelay = std::chrono::seconds(10);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes a status as waitpid fills it; a program that could not be executed shows up as exit status
// 127, from the _exit after execv in spawn().
std::string describe_exit(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "unknown end";
}

}  // namespace

// Digits must fill the rest of the line: for "12x" from_chars stops at the x, short of the line's
// end, and nothing is returned.
std::optional<int> parse_port_line(std::string_view line) {
  constexpr std::string_view kPrefix = "local_http_port=";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (ec != std::errc() || end != line.data() + line.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

EngineSupervisor::EngineSupervisor(SupervisorOptions options, Listener listener)
    : options_(std::move(options)), listener_(std::move(listener)) {
  thread_ = std::thread([this] { monitor(); });
}

// Killing the child wakes the poll in runChild() through the process descriptor; the join then
// waits until the child is reaped.
EngineSupervisor::~EngineSupervisor() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    stopped_ = true;
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  changed_.notify_all();
  thread_.join();
}

void EngineSupervisor::start() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  wanted_ = true;
  changed_.notify_all();
}

std::expected<EngineRun, std::string> EngineSupervisor::ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (stopped_) return std::unexpected("engine not ready: it was stopped");
  wanted_ = true;
  changed_.notify_all();
  // Only a start that fails after this point ends the wait; earlier failures are already in the
  // count.
  auto failedBefore = failedStarts_;
  bool done = changed_.wait_for(lock, limit, [&] {
    return (pid_ > 0 && port_ > 0) || stopped_ || failedStarts_ != failedBefore;
  });
  if (pid_ > 0 && port_ > 0) return EngineRun{port_, pid_, generation_};
  if (stopped_) return std::unexpected("engine not ready: it was stopped");
  if (!done) return std::unexpected("engine not ready: no control port announced in time");
  return std::unexpected("engine not ready: " + lastError_);
}

std::optional<EngineRun> EngineSupervisor::current() const {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && port_ > 0) return EngineRun{port_, pid_, generation_};
  return std::nullopt;
}

void EngineSupervisor::stop(const std::function<void(int port)>& ask_to_exit,
                            std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  stopped_ = true;
  wanted_ = false;
  changed_.notify_all();
  if (pid_ <= 0) return;
  pid_t pid = pid_;
  int port = port_;
  if (port > 0) {
    // The callback runs unlocked, since the monitor thread needs mu_ to reap the engine while the
    // caller is still asking.
    lock.unlock();
    ask_to_exit(port);
    lock.lock();
  }
  // stopped_ rules out another start, so a changed pid_ means that this child was reaped.
  if (!changed_.wait_for(lock, grace, [&] { return pid_ != pid; })) {
    // Not reaped yet, so the id still names our child.
    ::kill(pid, SIGKILL);
    changed_.wait(lock, [&] { return pid_ != pid; });
  }
}

bool EngineSupervisor::spawn(std::string& why) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    why = fmt::format("pipe: {}", std::strerror(errno));
    return false;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::string program = options_.program.string();
  // Built before the fork because allocating memory is not async-signal-safe; the pointers refer
  // to program and options_.args, which stay in place until execv.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : options_.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  // The parent-death signal follows the thread that forks. That is the monitor thread, which does
  // not end before its child is reaped.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent has other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case no signal would come any
    // more.
    if (::getppid() != parent) ::_exit(1);
    // The engine's standard output must never reach the shell's protocol pipe.
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    ::dup2(pipefd[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int err = errno;
  ::close(pipefd[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(pipefd[0]);
    why = fmt::format("fork: {}", std::strerror(err));
    return false;
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    why = fmt::format("pidfd_open: {}", std::strerror(errno));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipefd[0]);
    return false;
  }
  pid_ = pid;
  errFd_ = pipefd[0];
  pidFd_ = pidfd;
  port_ = 0;
  ++generation_;
  return true;
}

bool EngineSupervisor::runChild(std::unique_lock<std::mutex>& lock) {
  bool announced = false;
  auto startedAt = Clock::now();
  std::string pending;
  bool overlong = false;
  bool gaveUp = false;
  for (;;) {
    // Polls without a time limit once the port is known or the child was killed for being late;
    // until then, for what is left of announce_limit.
    int timeout = -1;
    if (port_ == 0 && !gaveUp) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options_.announce_limit -
                                                                        (Clock::now() - startedAt));
      timeout = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    pollfd fds[2] = {{pidFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    lock.unlock();
    int n = ::poll(fds, errFd_ >= 0 ? 2 : 1, timeout);
    lock.lock();
    if (n < 0 && errno != EINTR) n = 0;
    if (n == 0 && port_ == 0 && !gaveUp && Clock::now() - startedAt >= options_.announce_limit) {
      gaveUp = true;
      lastError_ = "no control port announced in time";
      ::kill(pid_, SIGKILL);
    }
    if (errFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      auto got = ::read(errFd_, buf, sizeof buf);
      if (got <= 0 && !(got < 0 && errno == EINTR)) {
        close_fd(errFd_);
      } else if (got > 0) {
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, eol);
          pending.erase(0, eol + 1);
          // This newline ends a line whose start was dropped for its length, so the rest is
          // dropped as well.
          if (overlong) {
            overlong = false;
            continue;
          }
          auto port = port_ == 0 ? parse_port_line(line) : std::nullopt;
          if (port) {
            port_ = *port;
            announced = true;
            EngineEvent started{EngineEvent::Kind::Started, {port_, pid_, generation_}, 0};
            changed_.notify_all();
            // The listener runs unlocked so that it may call back into this object, whose mutex is
            // not recursive.
            lock.unlock();
            if (listener_) listener_(started);
            lock.lock();
          }
        }
        if (pending.size() > kMaxLine) {
          pending.clear();
          overlong = true;
        }
      }
    }
    if (fds[0].revents & POLLIN) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      // Filled before pid_ and port_ are cleared below, since the event tells which run ended.
      EngineEvent exited{EngineEvent::Kind::Exited, {port_, pid_, generation_}, status};
      if (port_ == 0) {
        // Raising the count is what ends the wait in ready() early, with lastError_ as the reason.
        ++failedStarts_;
        if (lastError_.empty()) {
          lastError_ = "engine ended before announcing its port: " + describe_exit(status);
        }
      }
      close_fd(errFd_);
      close_fd(pidFd_);
      pid_ = 0;
      port_ = 0;
      changed_.notify_all();
      lock.unlock();
      if (listener_) listener_(exited);
      lock.lock();
      return announced;
    }
  }
}

void EngineSupervisor::monitor() {
  std::unique_lock lock(mu_);
  int failures = 0;
  while (!quit_) {
    if (!wanted_ || stopped_) {
      changed_.wait(lock, [&] { return quit_ || (wanted_ && !stopped_); });
      continue;
    }
    lastError_.clear();
    std::string why;
    bool announced = false;
    if (!spawn(why)) {
      lastError_ = why;
      ++failedStarts_;
      changed_.notify_all();
    } else {
      announced = runChild(lock);
    }
    // With restart_delay at 200 ms, a run that announced its port is followed by a pause of 200
    // ms, the first failure by 400 ms, the fifth by 6.4 s, and the sixth by 12.8 s cut to 10 s.
    failures = announced ? 0 : failures + 1;
    auto delay = options_.restart_delay * (1 << std::min(failures, 6));
    if (delay > kMaxRestartDelay) delay = kMaxRestartDelay;
    // start() and ready() do not shorten this pause; only quitting or stopping does.
    changed_.wait_for(lock, delay, [&] { return quit_ || stopped_; });
  }
}

}  // namespace nativehost::engine
