// QuenlarkProxyHarness, the broker that the shell's self-validation talks to.
//
//   --broker <shell pid> <pipe name>  serve the pipe for that one process: answer "hello",
//                                     "status", "request" (a small allowlist) and "stop"; exit 0
//                                     when the client hangs up, or after turning away a client
//                                     that is not the shell
//   --wrong-client <pipe name>        connect as a process that is not the shell; exit 0 when
//                                     the broker turns us away without an answer
//   --lifecycle                       start a broker for ourselves, drive it through hello and
//                                     stop, and record the outcome in "lifecycle.json" beside
//                                     this program

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/src/native/broker_pipe.h"
#include "shell/src/native/child_process.h"
#include "shell/src/native/native_validation.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kIdleLimitMs = 30'000;
constexpr std::size_t kMaxLine = 65'536;

int listen_on(const std::string& pipe) {
  const std::string path = shell::broker_pipe_path(pipe);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    return -1;
  }
  return fd;
}

// One line without its LF; false at the end of the stream or on an over-long line.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    auto n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
    if (line.size() > kMaxLine) return false;
  }
}

bool send_line(int fd, const json& v) {
  std::string text = v.dump() + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

json answer(const json& req) {
  json reply{{"id", req.contains("id") ? req["id"] : json()}};
  const std::string action = req.value("action", "");
  if (action == "hello" && req.contains("nonce") && req["nonce"].is_string()) {
    reply["ok"] = true;
    reply["data"] = {{"protocol", 1}, {"running", false}};
  } else if (action == "status") {
    reply["ok"] = true;
    reply["data"] = {{"running", false}};
  } else if (action == "request" && req.value("path", "") == "/status") {
    reply["ok"] = true;
    reply["data"] = {{"running", false}};
  } else if (action == "stop") {
    reply["ok"] = true;
    reply["data"] = {{"ready", false}};
  } else {
    reply["ok"] = false;
    reply["error"] = "INVALID_REQUEST";
  }
  return reply;
}

int run_broker(std::uint64_t shell_pid, const std::string& pipe) {
  int listener = listen_on(pipe);
  if (listener < 0) return 2;
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, kIdleLimitMs) != 1) return 3;
  int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (client < 0) return 2;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      static_cast<std::uint64_t>(cred.pid) != shell_pid) {
    // Not the process we serve: hang up before reading a byte of it.
    ::close(client);
    return 0;
  }
  std::string line;
  while (read_line(client, line)) {
    auto req = json::parse(line, nullptr, false);
    if (!req.is_object()) return 4;
    json reply;
    try {
      reply = answer(req);
    } catch (const json::exception&) {
      return 4;
    }
    if (!send_line(client, reply)) return 4;
  }
  ::close(client);
  return 0;
}

int run_wrong_client(const std::string& pipe) {
  std::unique_ptr<shell::PipeHandle> handle;
  for (int attempt = 0; !handle; ++attempt) {
    if (attempt == 200) return 3;
    handle = shell::open_broker_pipe(pipe);
    if (!handle) std::this_thread::sleep_for(25ms);
  }
  auto reply = shell::broker_request(*handle, {{"action", "hello"}, {"id", 1}, {"nonce", "x"}});
  return reply ? 1 : 0;
}

int run_lifecycle() {
  auto self = shell::current_executable_path();
  if (!self) return 2;
  const std::string pipe = "quenlark-lifecycle-" + std::to_string(shell::current_process_id());
  json record{
      {"brokerStarted", false}, {"hello", false}, {"stopped", false}, {"brokerExited", false}};
  bool ok = false;
  if (auto broker = shell::start_process(
          *self, {"--broker", std::to_string(shell::current_process_id()), pipe})) {
    record["brokerStarted"] = true;
    if (auto handle = shell::connect_broker_pipe(pipe, (*broker)->id())) {
      auto hello =
          shell::broker_request(**handle, {{"action", "hello"}, {"id", 1}, {"nonce", "l"}});
      record["hello"] = hello && (*hello)["ok"] == true;
      auto stop = shell::broker_request(**handle, {{"action", "stop"}, {"id", 2}});
      record["stopped"] = stop && (*stop)["ok"] == true;
      handle->reset();
      auto exited = shell::wait_process_exit(**broker);
      record["brokerExited"] = exited && *exited;
      ok = record["hello"] == true && record["stopped"] == true && record["brokerExited"] == true;
    }
  }
  std::ofstream out(self->parent_path() / "lifecycle.json", std::ios::trunc);
  out << record.dump();
  out.close();
  return ok && out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--broker") {
    return run_broker(std::strtoull(args[1].c_str(), nullptr, 10), args[2]);
  }
  if (args.size() == 2 && args[0] == "--wrong-client") return run_wrong_client(args[1]);
  if (args.size() == 1 && args[0] == "--lifecycle") return run_lifecycle();
  std::fputs(
      "usage: QuenlarkProxyHarness --broker <pid> <pipe> | --wrong-client <pipe> | "
      "--lifecycle\n",
      stderr);
  return 64;
}
