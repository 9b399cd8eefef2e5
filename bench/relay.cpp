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

#include "bench/benchpeers.h"
#include "engine/log/logger.h"
#include "engine/proxy/domainfilter.h"
#include "engine/proxy/proxyinstance.h"
#include "engine/proxy/vv/engine.h"
#include "engine/proxy/vv/region.h"
#include "tests/support/peers.h"

using namespace zorv::bench;

namespace {

constexpr size_t kBulkBytes = size_t{512} << 20;
constexpr int kShortConns = 1000;
constexpr int kIdleConns = 1000;

constexpr double kBulkTarget = 0.9;
constexpr double kShortTarget = 0.85;
constexpr double kIdleTargetKiB = 6;
constexpr double kRoadTarget = 0.7;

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

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main() {
  startBench();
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
                          one.port(), name, kShortConns);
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
                      one.port(), name, kShortConns);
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
    direct = std::max(direct, bulk((*upstream)->port(), big.port(), name, kBulkBytes));
    local = std::max(local, bulk(port.Port(), big.port(), name, kBulkBytes));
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
