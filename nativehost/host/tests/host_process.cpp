/*
 * Runs a program as a child process and exchanges JSON lines with it over pipes on its standard
 * input and output. send() writes a request and returns its id; reply() reads until that id turns
 * up and sets aside what it meets on the way, events in a list and replies to other ids in a map.
 * Lines come through next_line(), which buffers bytes until one is complete. Nothing here is
 * locked, so an object belongs to one thread at a time. The exit status is collected once and
 * kept.
 */
#include "nativehost/host/tests/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace nativehost::testing {

using nlohmann::json;

std::map<std::string, std::string> home_env(const std::string& home) {
  // The built-in release origin is a public host; a closed loopback port stands in for it.
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"QUENLARK_RELEASE_ORIGIN", "http://127.0.0.1:9"}};
}

std::unique_ptr<HostProcess> HostProcess::start(std::map<std::string, std::string> env,
                                                std::optional<std::vector<std::string>> args,
                                                std::string log_file) {
  std::vector<std::string> argv{NATIVE_HOST_PROGRAM};
  if (args) {
    argv.insert(argv.end(), args->begin(), args->end());
  } else {
    // The host compares this pid with its own parent at the start and leaves at once if they
    // differ, so it must be the process that spawns it.
    argv.insert(argv.end(), {"--parent", std::to_string(::getpid())});
  }
  return start_program(std::move(argv), std::move(env), std::move(log_file));
}

std::unique_ptr<HostProcess> HostProcess::start_program(std::vector<std::string> argv,
                                                        std::map<std::string, std::string> env,
                                                        std::string log_file) {
  ::signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
  // stay open. A child that inherited the write end of its own input would not see that input end.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return nullptr;
  if (const char* path = std::getenv("PATH"); path && !env.contains("PATH")) env["PATH"] = path;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into the strings of env_text and argv, so both vectors must be complete
  // before this and stay unchanged until the spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  if (!log_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  auto p = std::unique_ptr<HostProcess>(new HostProcess());
  int rc = ::posix_spawn(&p->pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  p->in_ = to_child[1];
  p->out_ = from_child[0];
  if (rc != 0) return nullptr;
  return p;
}

HostProcess::~HostProcess() {
  if (in_ >= 0) ::close(in_);
  // With its input closed the host can end by itself; it is killed only after five seconds. A kept
  // status means the child was already reaped, and its pid may belong to another process by now.
  if (!status_ && pid_ > 0) {
    if (!wait_exit(5s)) kill_hard();
  }
  if (out_ >= 0) ::close(out_);
}

bool HostProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::uint64_t HostProcess::send(std::string_view channel, const json& args) {
  const auto id = next_id_++;
  json line{{"args", args}, {"channel", std::string(channel)}, {"id", id}, {"protocolVersion", 1}};
  write(line.dump() + "\n");
  return id;
}

std::optional<json> HostProcess::next_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines are served before the end and the time are checked, so a limit of zero still
    // returns a line already read, and lines that came before the output closed are not lost.
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      auto text = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return json::parse(text);
    }
    if (ended_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    auto n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json> HostProcess::reply(std::uint64_t id, std::chrono::milliseconds limit) {
  // A reply that arrived while another id was awaited is handed out once; asking for the same id
  // again reads on until the limit.
  if (auto kept = replies_.find(id); kept != replies_.end()) {
    auto line = std::move(kept->second);
    replies_.erase(kept);
    return line;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (line->contains("eventName")) {
      events.push_back(*line);
    } else if (line->value("id", json()) == json(id)) {
      return line;
    } else if (auto other = line->value("id", json()); other.is_number_unsigned()) {
      replies_[other.get<std::uint64_t>()] = *line;
    }
  }
}

json HostProcess::call(std::string_view channel, const json& args,
                       std::chrono::milliseconds limit) {
  auto line = reply(send(channel, args), limit);
  return line ? *line : json();
}

void HostProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool HostProcess::output_ends(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)next_line(left);
    // Whatever arrives is thrown away, so replies still expected cannot be fetched after this
    // call.
    buffer_.clear();
  }
  return true;
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds limit) {
  // waitpid reports an ended child only once, so later calls answer from the kept status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: a quick exit is noticed early and a slow one
  // costs few wakeups.
  for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit code is kept as it is, and a signal is added to 128: a child ended by SIGKILL,
      // which is 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

void HostProcess::kill_hard() {
  ::kill(pid_, SIGKILL);
  (void)wait_exit(10s);
}

}  // namespace nativehost::testing
