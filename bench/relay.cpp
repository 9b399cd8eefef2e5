// The local port's cost: a client reaching a target through a local port chained to a local
// SOCKS5 upstream (microsocks), against the same client talking to that upstream straight.
// Prints throughput and short-connection ratios and the resident memory per idle relayed
// connection. Then the mainland road (one core instance per connection, leaving through a node
// played by danted before it reaches microsocks) against the overseas road of the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

constexpr size_t kBulkBytes = size_t{256} << 20;
constexpr int kShortConns = 2000;
constexpr int kIdleConns = 1000;
const std::string kUser = "bench";
const std::string kPassword = "bench-pass";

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

// A target that accepts and holds connections without a thread each.
class Holder {
 public:
  Holder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4096);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  ~Holder() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

// A SOCKS5 CONNECT to 127.0.0.1:target (or host:target, when given) through the server on
// `proxyPort`; the descriptor, or -1.
int socksConnect(int proxyPort, int target, bool login, const std::string& host = {}) {
  int fd = ts::connectTo(proxyPort);
  if (fd < 0) return -1;
  std::string hello = login ? "\x05\x01\x02"s : "\x05\x01\x00"s;
  ts::writeAll(fd, hello);
  auto method = ts::readN(fd, 2);
  if (login && method == "\x05\x02"s) {
    ts::writeAll(fd, "\x01"s + static_cast<char>(kUser.size()) + kUser +
                         static_cast<char>(kPassword.size()) + kPassword);
    if (ts::readN(fd, 2) != "\x01\x00"s) {
      close(fd);
      return -1;
    }
  }
  std::string addr =
      host.empty() ? "\x01\x7f\x00\x00\x01"s : "\x03"s + static_cast<char>(host.size()) + host;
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

// Best of three bulk transfers, in MB/s.
double bulk(int proxyPort, int target, bool login, const std::string& host = {}) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    int fd = socksConnect(proxyPort, target, login, host);
    if (fd < 0) return 0;
    size_t got = drain(fd);
    close(fd);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (got == kBulkBytes) best = std::max(best, got / secs / 1e6);
  }
  return best;
}

// Connections per second, four clients at a time, each reading a 1-byte answer to the end.
double shortConns(int proxyPort, int target, bool login, const std::string& host = {}) {
  std::atomic<int> next{0}, ok{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < kShortConns) {
        int fd = socksConnect(proxyPort, target, login, host);
        if (fd < 0) continue;
        if (drain(fd) == 1) ++ok;
        close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return ok.load() / secs;
}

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
  zorv::log::Init();
  zorv::log::SetLevel(zorv::log::LogLevel::Error);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // The engine speaks to the upstream itself, as under the overseas policy.
  zorv::vv::setRegionFlagsForTest(true, false);

  auto socks = ts::startMicrosocks(kUser, kPassword);
  if (!socks) {
    std::fprintf(stderr, "microsocks: %s\n", socks.error().text().c_str());
    return 1;
  }
  int upstream = (*socks)->port();
  auto cfg = std::make_shared<const zorv::config::ProxyConfig>(
      zorv::config::ProxyConfig{(*socks)->addr(), kUser, kPassword, "socks5"});
  zorv::proxy::ProxyInstance port(cfg);
  if (auto st = port.Start("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().text().c_str());
    return 1;
  }

  Source big(kBulkBytes);
  double direct = bulk(upstream, big.port(), true);
  double chained = bulk(port.Port(), big.port(), true);
  std::printf("bulk %zu MiB: direct %.0f MB/s, through the local port %.0f MB/s, ratio %.2f\n",
              kBulkBytes >> 20, direct, chained, direct > 0 ? chained / direct : 0);

  Source one(1);
  double directRate = shortConns(upstream, one.port(), true);
  double chainedRate = shortConns(port.Port(), one.port(), false);
  std::printf("short connections (%d): direct %.0f/s, through the local port %.0f/s, ratio %.2f\n",
              kShortConns, directRate, chainedRate, directRate > 0 ? chainedRate / directRate : 0);

  Holder idle;
  long before = rssKiB();
  std::vector<int> open;
  for (int i = 0; i < kIdleConns; ++i) {
    int fd = socksConnect(port.Port(), idle.port(), false);
    if (fd >= 0) open.push_back(fd);
  }
  long after = rssKiB();
  std::printf("idle relayed connections: %zu open, %.1f KiB resident each\n", open.size(),
              open.empty() ? 0.0 : double(after - before) / double(open.size()));
  for (int fd : open) close(fd);

  // Under the mainland policy only whitelisted names may use the upstream, so both roads ask
  // for the target by name.
  ts::TempDir dir;
  auto dante = ts::startDante(dir);
  if (!dante) {
    std::fprintf(stderr, "danted: %s\n", dante.error().text().c_str());
    return 1;
  }
  std::string node = fmt::format(
      R"({{"outbounds":[{{"tag":"direct","protocol":"freedom"}},{{"tag":"proxy","protocol":"socks",)"
      R"("settings":{{"servers":[{{"address":"127.0.0.1","port":{}}}]}}}}]}})",
      (*dante)->port());
  zorv::vv::SetBaseConfigSource([node] { return node; });
  zorv::vv::InstallCoreEngine();
  zorv::proxy::StartDomainFilter([] {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{"localhost"});
  });
  const std::string name = "localhost";
  double overseasBulk = bulk(port.Port(), big.port(), false, name);
  double overseasRate = shortConns(port.Port(), one.port(), false, name);
  zorv::vv::setRegionFlagsForTest(false, false);
  double mainlandBulk = bulk(port.Port(), big.port(), false, name);
  double mainlandRate = shortConns(port.Port(), one.port(), false, name);
  std::printf("bulk %zu MiB: overseas road %.0f MB/s, mainland road %.0f MB/s, ratio %.2f\n",
              kBulkBytes >> 20, overseasBulk, mainlandBulk,
              overseasBulk > 0 ? mainlandBulk / overseasBulk : 0);
  std::printf("short connections (%d): overseas road %.0f/s, mainland road %.0f/s, ratio %.2f\n",
              kShortConns, overseasRate, mainlandRate,
              overseasRate > 0 ? mainlandRate / overseasRate : 0);
  port.Stop();
  return 0;
}
