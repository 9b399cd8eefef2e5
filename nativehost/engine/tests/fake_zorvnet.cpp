// A stand-in for zorvnet in the engine service's tests: announces its control port on standard
// error like the engine, answers the control routes the service uses with the engine's envelope,
// opens a real loopback listener for each upstream it is given, and appends every request to
// the file named by FAKE_ZORVNET_LOG as one JSON line.
//   FAKE_ZORVNET_IGNORE_SHUTDOWN=1  answer "/shutdown" but keep running
//   FAKE_ZORVNET_FAIL_SET_PROXY=1   answer "/set_proxy" with code 3
//   FAKE_ZORVNET_CAPTURE=1          take the applications of "/set_app_proxy_apps" (else it
//                                   answers that this platform cannot capture)
//   FAKE_ZORVNET_LOSE_SET_PROXY=1   open the port of "/set_proxy", then answer it with code 3, as
//                                   the host sees an answer lost to its time limit
//   FAKE_ZORVNET_STORE=<file>       keep the active user and each user's ports there, and open
//                                   the active user's ports again on start and on a switch, as
//                                   the engine does
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

// The port is both input and output. 0 lets the kernel pick a free port, whose number getsockname
// then writes back, while a nonzero value, as restore passes, asks for exactly that port. A failed
// bind or listen ends the process with status 2, so a returned descriptor is always listening, and
// the caller owns it.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Unset, empty and "0" count as off; other text, even "false", counts as on.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

struct Request {
  std::string path;
  std::string query;
  std::string body;
};

// Blocks until one whole request has arrived. An early end of stream or a read error gives false,
// and main then drops the connection with no answer and no log entry.
bool readRequest(int fd, Request& req) {
  std::string data;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, headEnd);
  std::size_t length = 0;
  // Each search stops at the line break before a header, so the request line itself is passed
  // over. Stepping past those two characters also keeps the search moving forward.
  for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0) {
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
  }
  // The reads above may have taken part of the body along with the head, so those bytes start the
  // body and the loop fetches only what is still owed.
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < length) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  // "POST /del_proxy?port=9 HTTP/1.1" gives the target "/del_proxy?port=9", then the path
  // "/del_proxy" and the query "port=9". With no question mark, q is npos and the path is the
  // whole target.
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  return true;
}

// Compares from the start of each part, so "xport=1" does not match "port". The first match wins,
// the value comes back without percent-decoding, and a missing key looks the same as an empty
// value.
std::string queryValue(const std::string& query, const std::string& key) {
  std::string want = key + "=";
  for (std::size_t at = 0; at <= query.size();) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    auto part = query.substr(at, end - at);
    if (part.starts_with(want)) return part.substr(want.size());
    at = end + 1;
  }
  return "";
}

// The HTTP status and the envelope's code are separate: a refused proxy is status 500 with code 3.
// The length counts the newline added after the JSON. MSG_NOSIGNAL keeps a client that has already
// hung up from ending the process with SIGPIPE.
void answer(int fd, int status, int code, const std::string& message, const json& data) {
  std::string body = json{{"code", code}, {"message", message}, {"data", data}}.dump() + "\n";
  std::string text = "HTTP/1.1 " + std::to_string(status) +
                     " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// {"active": user, "ports": [{"user", "port", "key"}]}
json loadStore() {
  const char* path = std::getenv("FAKE_ZORVNET_STORE");
  // A null store means nothing is persisted; the callers test is_null before they touch it.
  if (!path) return json();
  std::ifstream in(path);
  // With exceptions turned off, a missing or malformed file parses to a discarded value, which is
  // not an object, so the run starts from an empty store.
  json store = json::parse(in, nullptr, false);
  return store.is_object() ? store : json{{"active", ""}, {"ports", json::array()}};
}

void saveStore(const json& store) {
  // Rewrites the whole file. The temporary stream closes at the end of the statement, so the
  // change is written out before the route sends its answer.
  if (const char* path = std::getenv("FAKE_ZORVNET_STORE")) std::ofstream(path) << store.dump();
}

using Ports = std::map<int, std::pair<std::string, int>>;  // local port -> (upstream key, listener)

// Leaves the store alone, so a later switch back to the same user can open these ports again.
void closeAll(Ports& ports) {
  for (auto& [_, entry] : ports) ::close(entry.second);
  ports.clear();
}

// Opens a user's ports under their old numbers. Nothing accepts on these listeners: the kernel
// completes connections into the backlog, which is enough for a connect to succeed.
void restore(const json& store, const std::string& user, Ports& ports) {
  if (store.is_null()) return;
  for (const auto& e : store["ports"]) {
    if (e["user"] != user) continue;
    int p = e["port"];
    int fd = listenLoopback(&p);
    ports[p] = {e["key"], fd};
  }
}

}  // namespace

// Requests are handled one at a time on a single thread, so ports, store and user need no lock.
// The active user's ports are restored before the control port is announced, so whoever reads the
// announcement finds them open.
int main() {
  int port = 0;
  int api = listenLoopback(&port);
  Ports ports;
  json store = loadStore();
  std::string user = store.is_null() ? "" : store["active"].get<std::string>();
  restore(store, user, ports);
  std::fprintf(stderr, "starting\nlocal_http_port=%d\n", port);
  std::fflush(stderr);
  for (;;) {
    int c = ::accept4(api, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Request req;
    if (!readRequest(c, req)) {
      ::close(c);
      continue;
    }
    // Logged before the route is chosen, so refused and unknown requests are recorded too. The pid
    // tells apart successive engines that append to one file.
    if (const char* log = std::getenv("FAKE_ZORVNET_LOG")) {
      std::ofstream(log, std::ios::app)
          << json{{"pid", ::getpid()}, {"path", req.path}, {"query", req.query}, {"body", req.body}}
                 .dump()
          << "\n";
    }
    // An empty body becomes null and a malformed one a discarded value; neither is an object, so
    // "/set_proxy" refuses both.
    json body = json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
    if (req.path == "/switch_user") {
      // Naming the user who is already active keeps the open ports. For another user the old
      // listeners close first, then the store's ports for the new user open; without a store the
      // new user starts with none.
      if (auto next = queryValue(req.query, "user_id"); next != user) {
        user = next;
        closeAll(ports);
        if (!store.is_null()) {
          store["active"] = user;
          saveStore(store);
          restore(store, user, ports);
        }
      }
      answer(c, 200, 0, "success", {{"user_id", user}});
    } else if (req.path == "/active_user") {
      answer(c, 200, 0, "success", {{"user_id", user}});
    } else if (req.path == "/set_proxy") {
      if (envSet("FAKE_ZORVNET_FAIL_SET_PROXY")) {
        answer(c, 500, 3, "failed to add proxy: upstream refused", nullptr);
      } else if (!body.is_object() || user.empty()) {
        answer(c, 500, 3, "failed to add proxy: no active user, call switch_user first", nullptr);
      } else {
        // The address, user name and password together identify an upstream, as in "h:1|u|p".
        // Setting the same three again returns the port already open instead of a second one.
        std::string key = body.value("addr", "") + "|" + body.value("user_name", "") + "|" +
                          body.value("password", "");
        // 0 means no match, since no listener is filed under port 0, and it is also the value that
        // makes listenLoopback choose a free port.
        int found = 0;
        for (auto& [p, entry] : ports) {
          if (entry.first == key) found = p;
        }
        if (!found) {
          int fd = listenLoopback(&found);
          ports[found] = {key, fd};
          if (!store.is_null()) {
            store["ports"].push_back({{"user", user}, {"port", found}, {"key", key}});
            saveStore(store);
          }
        }
        // By now the port is open and stored, so "/list_proxy" shows it although the caller is
        // told of a failure.
        if (envSet("FAKE_ZORVNET_LOSE_SET_PROXY")) {
          answer(c, 500, 3, "Timeout was reached", nullptr);
        } else {
          answer(c, 200, 0, "success", {{"port", found}});
        }
      }
    } else if (req.path == "/list_proxy") {
      json list = json::array();
      for (const auto& [p, entry] : ports) list.push_back({{"port", p}, {"key", entry.first}});
      answer(c, 200, 0, "success", list);
    } else if (req.path == "/del_proxy") {
      std::string p = queryValue(req.query, "port");
      // Drops the active user's stored entries, all of them for 0 or else just the given port.
      // With ports 5001 and 5002 stored for "a", forget(5001) keeps 5002 and everything stored for
      // other users.
      auto forget = [&](int which) {
        if (store.is_null()) return;
        json kept = json::array();
        for (const auto& e : store["ports"]) {
          if (e["user"] != user || (which != 0 && e["port"] != which)) kept.push_back(e);
        }
        store["ports"] = kept;
        saveStore(store);
      };
      if (p.empty()) {
        closeAll(ports);
        forget(0);
        answer(c, 200, 0, "success", nullptr);
      } else if (auto it = ports.find(std::atoi(p.c_str())); it != ports.end()) {
        ::close(it->second.second);
        ports.erase(it);
        forget(std::atoi(p.c_str()));
        answer(c, 200, 0, "success", nullptr);
      } else {
        // Text without leading digits turns into 0 in atoi, which is never a key of ports, so it
        // ends here as well.
        answer(c, 404, 2, "proxy port " + p + " does not exist", nullptr);
      }
    } else if (req.path == "/set_app_proxy") {
      answer(c, 200, 0, "success", {{"port", 0}});
    } else if (req.path == "/set_proxy_mode") {
      answer(c, 200, 0, "success", {{"mode", body.value("mode", "")}, {"port", 0}});
    } else if (req.path == "/set_app_proxy_apps") {
      // An empty list is accepted even without capture, so clearing the applications works
      // everywhere.
      if (!envSet("FAKE_ZORVNET_CAPTURE") && body.is_object() && body["apps"].is_array() &&
          !body["apps"].empty()) {
        answer(c, 500, 3,
               "failed to set app proxy apps: per-application capture is not available on this "
               "platform",
               nullptr);
      } else {
        answer(c, 200, 0, "success", {{"port", 0}});
      }
    } else if (req.path == "/stop_app_proxy") {
      answer(c, 200, 0, "success", nullptr);
    } else if (req.path == "/traffic_stats") {
      // Fixed figures, so a test can compare them exactly; the supervisor test expects the 1500.
      answer(c, 200, 0, "success",
             {{"download_bytes_total", 1500},
              {"upload_bytes_total", 300},
              {"download_bytes_per_second", 15},
              {"upload_bytes_per_second", 3}});
    } else if (req.path == "/shutdown") {
      answer(c, 200, 0, "success", nullptr);
      ::close(c);
      // The answer is sent and the connection closed about 200 ms before the process ends, so a
      // caller cannot take the answer as proof that the engine is gone.
      if (!envSet("FAKE_ZORVNET_IGNORE_SHUTDOWN")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::_Exit(0);
      }
      // The connection is closed already, so this skips the close at the end of the loop.
      continue;
    } else {
      answer(c, 404, 404, "not found", nullptr);
    }
    ::close(c);
  }
}
