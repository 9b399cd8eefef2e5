// The local port's cost against the path it stands in for, measured in one run: a client
// reaching a target through a local port whose upstream is danted, against the same client
// talking to danted straight. Connection setup comes first, then the mainland road (a core
// instance per connection, leaving through a node to the same danted) against the overseas road
// of the same port, the memory idle connections hold, and bulk transfers last.
// Prints four ratios, each with its target, and what a bare hop reaches against the same direct
// path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/logger.h"
#include "engine/proxy/domainfilter.h"
#include "engine/proxy/proxyinstance.h"
#include "engine/proxy/vv/engine.h"
#include "engine/proxy/vv/region.h"
#include "tests/support/peers.h"

namespace ts = zorv::testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

namespace {

constexpr size_t kBulkBytes = size_t{512} << 20;
constexpr int kShortConns = 1000;
constexpr int kIdleConns = 1000;

constexpr double kBulkTarget = 0.9;
constexpr double kShortTarget = 0.85;
constexpr double kIdleTargetKiB = 6;
constexpr double kRoadTarget = 0.7;

// A target on its own threads: sends `bytes` to every client, then closes.
class Source {
 public:
  explicit Source(size_t bytes)
      : server_([bytes](int fd) {
          static const std::string chunk(256 * 1024, 'z');
          for (size_t left = bytes; left > 0;) {
            size_t n = std::min(left, chunk.size());
            if (!ts::writeAll(fd, std::string_view(chunk).substr(0, n))) return;
            left -= n;
          }
        }) {}
  int port() const { return server_.port(); }

 private:
  ts::TcpServer server_;
};

// A socket listening on 127.0.0.1 at a free port, which lands in `port`.
int listenLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A target that serves each client on its accepting thread, one after the other; `serve` must not
// block. The tests' servers start a thread per client, and each stack freed then makes every CPU
// running a thread of this process flush its TLB: a cost that would weigh on the paths measured
// here, by how many of their threads live in this process.
class Sequential {
 public:
  explicit Sequential(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = listenLoopback(4096, port_);
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) serve_(c);
    });
  }
  ~Sequential() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A target that sends one byte to every client, then closes.
class OneByte {
 public:
  int port() const { return server_.port(); }

 private:
  Sequential server_{[](int c) {
    (void)ts::writeAll(c, "z");
    close(c);
  }};
};

// A target that accepts and holds connections.
class Holder {
 public:
  int port() const { return server_.port(); }

 private:
  struct Held {
    std::vector<int> fds;
    ~Held() {
      for (int c : fds) close(c);
    }
  } held_;
  // Stops accepting before the held connections close.
  Sequential server_{[this](int c) { held_.fds.push_back(c); }};
};

// The least a SOCKS5 hop can cost here: one blocking thread serving one connection at a time,
// no timers, no event loop, everything for the upstream in one write. With a node, it asks the
// node for the upstream and the upstream for the target in that one write, as the mainland road
// must. What the local port is measured against besides the direct path, so a figure shows how
// much of the hop's cost is the engine's and how much the machine's.
class BareHop {
 public:
  explicit BareHop(int upstreamPort, int nodePort = 0)
      : upstreamPort_(upstreamPort), nodePort_(nodePort) {
    fd_ = listenLoopback(128, port_);
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        serve(c);
        close(c);
      }
    });
  }
  ~BareHop() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve(int client) {
    noDelay(client);
    // The greeting's answer is known; the request is passed on as it came.
    if (ts::readN(client, 3).size() != 3 || !ts::writeAll(client, "\x05\x00"s)) return;
    char buf[64 * 1024];
    ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) return;
    int up = ts::connectTo(nodePort_ ? nodePort_ : upstreamPort_);
    if (up < 0) return;
    noDelay(up);
    // Each server answers its greeting (2 bytes) and its request (10, an IPv4 address).
    std::string ahead;
    size_t answers = 12;
    if (nodePort_) {
      ahead = "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s +
              static_cast<char>(upstreamPort_ >> 8) + static_cast<char>(upstreamPort_ & 0xff);
      answers += 12;
    }
    ahead += "\x05\x01\x00"s + std::string(buf, static_cast<size_t>(n));
    std::string reply;
    if (ts::writeAll(up, ahead)) reply = ts::readN(up, answers);
    if (reply.size() == answers &&
        ts::writeAll(client, std::string_view(reply).substr(answers - 10))) {
      relay(client, up, buf, sizeof buf);
    }
    close(up);
  }

  static void relay(int a, int b, char* buf, size_t size) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        int to = i == 0 ? b : a;
        ssize_t n = read(fds[i].fd, buf, size);
        if (n > 0 && ts::writeAll(to, std::string_view(buf, static_cast<size_t>(n)))) continue;
        shutdown(to, SHUT_WR);
        fds[i].fd = -1;
        --open;
      }
    }
  }

  static void noDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  int upstreamPort_;
  int nodePort_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A SOCKS5 CONNECT (no login) to host:target through the server on `proxyPort`; the
// descriptor, or -1.
int socksConnect(int proxyPort, int target, const std::string& host) {
  int fd = ts::connectTo(proxyPort);
  if (fd < 0) return -1;
  ts::writeAll(fd, "\x05\x01\x00"s);
  if (ts::readN(fd, 2) != "\x05\x00"s) {
    close(fd);
    return -1;
  }
  std::string addr = "\x03"s + static_cast<char>(host.size()) + host;
  ts::writeAll(fd, "\x05\x01\x00"s + addr + static_cast<char>(target >> 8) +
                       static_cast<char>(target & 0xff));
  auto reply = ts::readN(fd, 10);
  if (reply.size() != 10 || reply[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

size_t drain(int fd) {
  static thread_local std::vector<char> buf(256 * 1024);
  size_t total = 0;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  return total;
}

// One bulk transfer, in MB/s; 0 when it fell short.
double bulk(int proxyPort, int target, const std::string& host) {
  auto start = Clock::now();
  int fd = socksConnect(proxyPort, target, host);
  if (fd < 0) return 0;
  size_t got = drain(fd);
  close(fd);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return got == kBulkBytes ? double(got) / secs / 1e6 : 0;
}

// Connections per second, one after the other, each reading a 1-byte answer to its end: what
// a hop adds to a connection's setup. The ways are taken in turns of a few dozen connections,
// so that a machine that gets busier or quieter meanwhile weighs on all alike.
struct Way {
  int port;
  // Set up before each turn (the region policy of a road).
  std::function<void()> before = [] {};
};

std::vector<double> shortConns(const std::vector<Way>& ways, int target, const std::string& host) {
  constexpr int kTurn = 50;
  std::vector<int> ok(ways.size());
  std::vector<double> secs(ways.size());
  for (int done = 0; done < kShortConns; done += kTurn) {
    for (size_t w = 0; w < ways.size(); ++w) {
      ways[w].before();
      auto start = Clock::now();
      for (int i = 0; i < kTurn; ++i) {
        int fd = socksConnect(ways[w].port, target, host);
        if (fd < 0) continue;
        if (drain(fd) == 1) ++ok[w];
        close(fd);
      }
      secs[w] += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  std::vector<double> rates;
  for (size_t w = 0; w < ways.size(); ++w) rates.push_back(ok[w] / secs[w]);
  return rates;
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

void report(const char* what, double ratio, double target, bool atMost = false) {
  bool ok = atMost ? ratio <= target : ratio >= target;
  std::printf("  %-44s %7.2f  (target %s %.2f) %s\n", what, ratio, atMost ? "<=" : ">=", target,
              ok ? "met" : "MISSED");
}

}  // namespace

int main() {
  zorv::log::Init();
  zorv::log::SetLevel(zorv::log::LogLevel::Error);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // The engine speaks to the upstream itself, as under the overseas policy.
  zorv::vv::setRegionFlagsForTest(true, false);

  ts::TempDir upstreamDir, danteNodeDir;
  auto upstream = ts::startDante(upstreamDir);
  // The node of the mainland road is an event-driven server that answers a request once it has
  // connected, as a service's node is. A second danted plays it too, for reference: it hands
  // each connection between processes of its own, and even a bare hop by it stays well below
  // the target.
  int nodePort = ts::freePort();
  auto node = ts::Peer::Start(
      {(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "relay_node").string(),
       std::to_string(nodePort)},
      nodePort);
  auto danteNode = ts::startDante(danteNodeDir);
  for (auto* peer : {&upstream, &node, &danteNode}) {
    if (!*peer) {
      std::fprintf(stderr, "start a peer: %s\n", peer->error().text().c_str());
      return 1;
    }
  }
  auto cfg = std::make_shared<const zorv::config::ProxyConfig>(
      zorv::config::ProxyConfig{(*upstream)->addr(), "", "", "socks5"});
  zorv::proxy::ProxyInstance port(cfg);
  if (auto st = port.Start("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().text().c_str());
    return 1;
  }
  // Under the mainland policy only whitelisted names may use the upstream, so every road asks
  // for the target by name.
  const std::string name = "localhost";
  Source big(kBulkBytes);
  OneByte one;

  // Connection setup is measured while the upstreams are fresh: after the bulk transfers, every
  // hop through danted, the bare one too, sets up connections a tenth to a fifth slower against
  // the direct path for a good while.
  BareHop bareHop((*upstream)->port());
  auto rates = shortConns({Way{(*upstream)->port()}, Way{bareHop.port()}, Way{port.Port()}},
                          one.port(), name);
  double directRate = rates[0], bareRate = rates[1], localRate = rates[2];
  std::printf(
      "short connections (%d, one at a time): direct %.0f/s, through a bare hop %.0f/s, through "
      "the local port %.0f/s\n",
      kShortConns, directRate, bareRate, localRate);

  zorv::vv::InstallCoreEngine();
  zorv::proxy::StartDomainFilter(
      [name] { return std::optional<std::vector<std::string>>(std::vector<std::string>{name}); });
  // The overseas road, the mainland road and a bare hop, each leaving through `node`.
  auto roadsBy = [&](int node) {
    std::string nodeConfig = fmt::format(
        R"({{"outbounds":[{{"tag":"direct","protocol":"freedom"}},{{"tag":"proxy","protocol":"socks",)"
        R"("settings":{{"servers":[{{"address":"127.0.0.1","port":{}}}]}}}}]}})",
        node);
    zorv::vv::SetBaseConfigSource([nodeConfig] { return nodeConfig; });
    BareHop bareChain((*upstream)->port(), node);
    return shortConns({Way{port.Port(), [] { zorv::vv::setRegionFlagsForTest(true, false); }},
                       Way{port.Port(), [] { zorv::vv::setRegionFlagsForTest(false, false); }},
                       Way{bareChain.port()}},
                      one.port(), name);
  };
  auto roads = roadsBy((*node)->port());
  double overseasRate = roads[0], mainlandRate = roads[1], chainRate = roads[2];
  std::printf(
      "short connections (%d, one at a time): overseas road %.0f/s, mainland road %.0f/s, "
      "through a bare hop by the node %.0f/s\n",
      kShortConns, overseasRate, mainlandRate, chainRate);
  auto danteRoads = roadsBy((*danteNode)->port());
  std::printf(
      "the same with danted as the node: overseas road %.0f/s, mainland road %.0f/s, through a "
      "bare hop by the node %.0f/s\n",
      danteRoads[0], danteRoads[1], danteRoads[2]);
  zorv::vv::setRegionFlagsForTest(true, false);

  double idleKiB = 0;
  {
    Holder idle;
    long before = rssKiB();
    std::vector<int> open;
    for (int i = 0; i < kIdleConns; ++i) {
      int fd = socksConnect(port.Port(), idle.port(), name);
      if (fd >= 0) open.push_back(fd);
    }
    long after = rssKiB();
    idleKiB = open.empty() ? 0.0 : double(after - before) / double(open.size());
    std::printf("idle relayed connections: %zu open, %.1f KiB resident each\n", open.size(),
                idleKiB);
    for (int fd : open) close(fd);
  }

  // The best of five each, taken in turns for the same reason as the connection rates.
  double direct = 0, local = 0;
  for (int i = 0; i < 5; ++i) {
    direct = std::max(direct, bulk((*upstream)->port(), big.port(), name));
    local = std::max(local, bulk(port.Port(), big.port(), name));
  }
  std::printf("bulk %zu MiB: direct %.0f MB/s, through the local port %.0f MB/s\n",
              kBulkBytes >> 20, direct, local);
  port.Stop();

  std::printf("ratios:\n");
  report("bulk, local port / direct", direct > 0 ? local / direct : 0, kBulkTarget);
  report("short connections, local port / direct", directRate > 0 ? localRate / directRate : 0,
         kShortTarget);
  std::printf("  %-44s %7.2f  (the best any hop reaches here, for reference)\n",
              "short connections, bare hop / direct", directRate > 0 ? bareRate / directRate : 0);
  report("KiB resident per idle relayed connection", idleKiB, kIdleTargetKiB, true);
  report("connection setup, mainland / overseas road",
         overseasRate > 0 ? mainlandRate / overseasRate : 0, kRoadTarget);
  std::printf("  %-44s %7.2f  (the best a road by the node reaches here, for reference)\n",
              "connection setup, bare node hop / overseas",
              overseasRate > 0 ? chainRate / overseasRate : 0);
  std::printf("  %-44s %7.2f  (bare node hop %.2f; for reference)\n",
              "with danted as the node, mainland / overseas",
              danteRoads[0] > 0 ? danteRoads[1] / danteRoads[0] : 0,
              danteRoads[0] > 0 ? danteRoads[2] / danteRoads[0] : 0);
  return 0;
}
