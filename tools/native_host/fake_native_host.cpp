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
//   app:getLoginCredentials, app:saveLoginCredentials  with "--validation <folder>" only: a
//                remembered login in <folder>/login.json, kept by the native host's rules
//   any other    replies {"args": args, "channel": channel}. When the first argument is an
//                object with "fakeLines" (array of texts), those lines are written first:
//                that is how a page's call makes event lines. With "fakeSilent": true in it
//                the request gets no reply; with "fakeMute" (array of channel names) no later
//                request of those channels gets one.
//
// With "--parent <pid>" it exits once that process is gone.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

void refuse(const json& id, const std::string& code) {
  json line = {{"error", code}, {"id", id}, {"ok", false}, {"protocolVersion", 1}};
  write_raw(line.dump() + "\n");
}

bool mobile_number(const std::string& phone) {
  if (phone.size() != 11 || phone[0] != '1' || phone[1] < '3' || phone[1] > '9') return false;
  return phone.find_first_not_of("0123456789") == std::string::npos;
}

std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The remembered login: the e-mail of the last e-mail record stays as "lastEmail"; a phone
// record carries no password and keeps neither an e-mail nor a one-time code.
class LoginRecord {
 public:
  explicit LoginRecord(std::string folder) : path_(std::move(folder) + "/login.json") {}

  json load() const {
    std::ifstream in(path_);
    if (!in) return nullptr;
    return json::parse(in, nullptr, false);
  }

  bool save(const json& input) const {
    if (!input.is_object()) return false;
    const std::string method = input.value("method", "email");
    const std::string email = trimmed(input.value("email", ""));
    const std::string password = input.value("password", "");
    const std::string phone = input.value("phone", "");
    json old = load();
    std::string last = old.is_object() ? old.value("lastEmail", "") : "";
    json record;
    if (method == "email" && !email.empty() && !password.empty()) {
      record = {{"email", email},
                {"lastEmail", email},
                {"method", method},
                {"password", password},
                {"phone", ""}};
    } else if (method == "phone" && password.empty() && mobile_number(phone)) {
      record = {{"email", ""},
                {"lastEmail", last},
                {"method", method},
                {"password", ""},
                {"phone", phone}};
    } else {
      return false;
    }
    std::ofstream(path_ + ".tmp") << record.dump();
    return std::rename((path_ + ".tmp").c_str(), path_.c_str()) == 0;
  }

 private:
  std::string path_;
};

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
  std::optional<LoginRecord> login;
  if (args.size() == 2 && args[0] == "--validation") login.emplace(args[1]);

  std::vector<std::string> muted;
  std::string text;
  while (std::getline(std::cin, text)) {
    auto request = json::parse(text, nullptr, false);
    if (!request.is_object()) continue;
    json id = request.value("id", json());
    std::string channel = request.value("channel", "");
    json params = request.value("args", json::array());
    if (std::find(muted.begin(), muted.end(), channel) != muted.end()) continue;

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
    } else if (login && channel == "app:getLoginCredentials") {
      reply(id, login->load());
    } else if (login && channel == "app:saveLoginCredentials") {
      if (!params.empty() && login->save(params[0])) {
        reply(id, nullptr);
      } else {
        refuse(id, "INVALID_CREDENTIALS");
      }
    } else if (channel == "native:shutdown") {
      reply(id, nullptr);
      std::_Exit(0);
    } else {
      const json options = !params.empty() && params[0].is_object() ? params[0] : json::object();
      for (const auto& line : options.value("fakeLines", json::array())) {
        write_raw(line.get<std::string>() + "\n");
      }
      for (const auto& name : options.value("fakeMute", json::array())) {
        muted.push_back(name.get<std::string>());
      }
      if (options.value("fakeSilent", false)) continue;
      reply(id, {{"args", params}, {"channel", channel}});
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
