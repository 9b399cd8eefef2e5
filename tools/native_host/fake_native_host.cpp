// A stand-in native host for tests: speaks the shell's line protocol on standard input and
// output, and each request's channel chooses what it does.
//
//   fake:echo    replies with the request's args
//   fake:argv    replies {"argv": [our arguments], "pid": our process id}
//   fake:sleep   [ms] replies [ms] after that many milliseconds; other requests go on meanwhile
//   fake:silent  never replies
//   fake:exit    [code] exits at once with that status, without replying
//   fake:stall   stops reading its input for good (and never replies)
//   fake:raw     [text] writes text as it is and does not reply. In the text "{id}" is the
//                request id, "{x:HH}" the byte 0xHH, and "{fill:N}" spaces enough to make the
//                piece between two LFs (a CR included) N bytes long.
//   native:shutdown  replies null, then exits with status 0
//   any other    replies {"args": args, "channel": channel}. When the first argument is an
//                object with "fakeLines" (array of texts), those lines are written first:
//                that is how a page's call makes event lines.
//
// With "--parent <pid>" it exits once that process is gone.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

std::mutex out_mu;

void write_raw(const std::string& bytes) {
  std::lock_guard lock(out_mu);
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
      std::fflush(stdout) != 0) {
    std::_Exit(0);
  }
}

void reply(const json& id, const json& data) {
  json line = {{"data", data}, {"id", id}, {"ok", true}, {"protocolVersion", 1}};
  write_raw(line.dump() + "\n");
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string expand(std::string text, const json& id) {
  replace_all(text, "{id}", id.dump());
  for (auto pos = text.find("{x:"); pos != std::string::npos; pos = text.find("{x:", pos + 1)) {
    auto byte = static_cast<char>(std::stoi(text.substr(pos + 3, 2), nullptr, 16));
    text.replace(pos, 6, 1, byte);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto lf = text.find('\n', start);
    std::string piece = text.substr(start, lf == std::string::npos ? lf : lf - start);
    if (auto pos = piece.find("{fill:"); pos != std::string::npos) {
      auto close = piece.find('}', pos);
      std::size_t want = std::stoul(piece.substr(pos + 6, close - pos - 6));
      piece.erase(pos, close - pos + 1);
      piece.insert(pos, want > piece.size() ? want - piece.size() : 0, ' ');
    }
    out += piece;
    if (lf == std::string::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

void watch_parent(pid_t parent) {
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--parent") {
    watch_parent(static_cast<pid_t>(std::stol(args[1])));
  }

  std::string text;
  while (std::getline(std::cin, text)) {
    auto request = json::parse(text, nullptr, false);
    if (!request.is_object()) continue;
    json id = request.value("id", json());
    std::string channel = request.value("channel", "");
    json params = request.value("args", json::array());

    if (channel == "fake:echo") {
      reply(id, params);
    } else if (channel == "fake:argv") {
      reply(id, {{"argv", args}, {"pid", ::getpid()}});
    } else if (channel == "fake:sleep") {
      int ms = params.at(0).get<int>();
      std::thread([id, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply(id, json::array({ms}));
      }).detach();
    } else if (channel == "fake:silent") {
    } else if (channel == "fake:exit") {
      std::fflush(stdout);
      std::_Exit(params.at(0).get<int>());
    } else if (channel == "fake:stall") {
      for (;;) ::pause();
    } else if (channel == "fake:raw") {
      write_raw(expand(params.at(0).get<std::string>(), id));
    } else if (channel == "native:shutdown") {
      reply(id, nullptr);
      std::_Exit(0);
    } else {
      if (!params.empty() && params[0].is_object() && params[0].contains("fakeLines")) {
        for (const auto& line : params[0]["fakeLines"]) write_raw(line.get<std::string>() + "\n");
      }
      reply(id, {{"args", params}, {"channel", channel}});
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
