#pragma once
// The control plane's peers for tests: dnsmasq as a real resolver and the fake remote
// configuration and geolocation servers (tests/support/fake-control-servers.js) over TLS with a
// test CA, on free loopback ports, each waited for until ready. Header-only.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv::testsupport {

namespace fs = std::filesystem;

inline fs::path sourceDir() { return fs::path(ZORV_SOURCE_DIR); }

inline fs::path makeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Polls `cond` until it holds or `limit` passes.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A child process, killed and reaped when destroyed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, bool captureStdout) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipefd[2] = {-1, -1};
    if (captureStdout) {
      if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (captureStdout) {
      ::close(pipefd[1]);
      out_ = pipefd[0];
    }
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  // Whether the child has ended (it is reaped then).
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // One line of the child's standard output; empty when it ends or `limit` passes first.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A UDP and a TCP socket bound to one loopback port, as a resolver needs: the port the system
// picks for UDP may be taken for TCP by another test's connection, so it is picked again until
// both are free.
struct DnsSockets {
  int udp = -1;
  int tcp = -1;
  int port = 0;
};

inline DnsSockets bindDnsSockets() {
  while (true) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      return {udp, tcp, ntohs(a.sin_port)};
    }
    ::close(tcp);
    ::close(udp);
  }
}

// A loopback port that was free for both UDP and TCP a moment ago.
inline int freeDnsPort() {
  auto s = bindDnsSockets();
  ::close(s.tcp);
  ::close(s.udp);
  return s.port;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The test CA and server certificate of tests/support/make-test-ca, made once per process.
inline const fs::path& testCADir() {
  static fs::path dir = [] {
    fs::path d = makeTempDir("zorv-ca-");
    std::string cmd = (sourceDir() / "tests/support/make-test-ca").string() + " " + d.string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-ca failed");
    return d;
  }();
  return dir;
}

// dnsmasq as a real resolver on a loopback port, answering `records` (name → IPv4) and logging
// every query it gets.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::map<std::string, std::string>& records)
      : dir_(makeTempDir("zorv-dns-")) {
    // Another process may take the chosen port first; then dnsmasq ends and a new port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freeDnsPort();
      std::vector<std::string> argv = {"dnsmasq",
                                       "--keep-in-foreground",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--user=root",
                                       "--pid-file=",
                                       "--bind-interfaces",
                                       "--listen-address=127.0.0.1",
                                       "--port=" + std::to_string(port_),
                                       "--log-queries",
                                       "--log-facility=" + logPath().string()};
      for (const auto& [name, ip] : records) argv.push_back("--address=/" + name + "/" + ip);
      proc_ = std::make_unique<Process>(argv, false);
      bool started = false;
      waitFor([&] {
        started = readFile(logPath()).find("started") != std::string::npos;
        return started || proc_->exited();
      });
      if (started && !proc_->exited()) return;
    }
    throw std::runtime_error("dnsmasq did not start");
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  fs::path logPath() const { return dir_ / "dnsmasq.log"; }
  // The number of A queries for `name` in the log.
  int queriesFor(const std::string& name) const {
    std::string log = readFile(logPath());
    std::string needle = "query[A] " + name + " ";
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

inline size_t curlAppend(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

// tests/support/fake-control-servers.js: the remote-configuration API and the geolocation
// endpoints over TLS with the test CA.
class FakeControlServers {
 public:
  explicit FakeControlServers(const std::string& apiKey) : dir_(makeTempDir("zorv-fake-")) {
    std::ofstream(dir_ / "key.txt") << apiKey;
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{
            "node", (sourceDir() / "tests/support/fake-control-servers.js").string(), "--cert",
            (testCADir() / "server.pem").string(), "--key", (testCADir() / "server.key").string(),
            "--api-key-file", (dir_ / "key.txt").string()},
        true);
    auto ready = nlohmann::json::parse(proc_->readLine());
    for (auto& [site, port] : ready["ports"].items()) ports_[site] = port.get<int>();
    control_ = ready["control"].get<int>();
  }
  int port(const std::string& site) const { return ports_.at(site); }
  std::string origin(const std::string& site) const {
    return "https://127.0.0.1:" + std::to_string(port(site));
  }
  static std::string caFile() { return (testCADir() / "ca.pem").string(); }

  void setState(const nlohmann::json& patch) { call("POST", "/state", patch.dump()); }
  nlohmann::json log() { return nlohmann::json::parse(call("GET", "/log", "")); }
  // Requests so far to `site`.
  std::vector<nlohmann::json> requests(const std::string& site) {
    std::vector<nlohmann::json> out;
    for (auto& e : log()) {
      if (e["site"] == site) out.push_back(e);
    }
    return out;
  }

 private:
  std::string call(const std::string& method, const std::string& path, const std::string& body) {
    CURL* h = curl_easy_init();
    std::string out;
    std::string url = "http://127.0.0.1:" + std::to_string(control_) + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curlAppend);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error("fake server control request failed");
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Process> proc_;
  std::map<std::string, int> ports_;
  int control_ = 0;
};

}  // namespace zorv::testsupport
