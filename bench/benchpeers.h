#pragma once

// Targets and clients the benchmarks share: plain blocking sockets on loopback, so that what is
// measured is the path between them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/logger.h"
#include "tests/support/peers.h"

namespace zorv::bench {

namespace ts = testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// A target on its own threads: sends `bytes` to every client, then closes. With `awaitFirst`,
// it first takes the client's first byte: a server that closes with bytes unread resets the
// connection, which may cut what is still on its way.
class Source {
 public:
  explicit Source(size_t bytes, bool awaitFirst = false)
      : server_([bytes, awaitFirst](int fd) {
          static const std::string chunk(256 * 1024, 'z');
          char b;
          if (awaitFirst && read(fd, &b, 1) != 1) return;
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
inline int listenLoopback(int backlog, int& port) {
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

// A target that answers one byte to the first byte of every client, then closes: a client that
// speaks first, as most protocols' do. A connection whose byte does not come within a second is
// given up, so that one lost on its way holds up neither the clients behind it nor the count.
class Reply {
 public:
  int port() const { return server_.port(); }

 private:
  Sequential server_{[](int c) {
    timeval wait{1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char b;
    if (read(c, &b, 1) == 1) (void)ts::writeAll(c, "z");
    close(c);
  }};
};

// A SOCKS5 CONNECT (no login) to host:target through the server on `proxyPort`; the
// descriptor, or -1.
inline int socksConnect(int proxyPort, int target, const std::string& host) {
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

// Reads to the end, or until `limit` bytes have come: a server that keeps a tunnel open for a
// while after its target has closed (as v2ray does) is then not waited for.
inline size_t drain(int fd, size_t limit = SIZE_MAX) {
  static thread_local std::vector<char> buf(256 * 1024);
  size_t total = 0;
  while (total < limit) {
    ssize_t n = read(fd, buf.data(), std::min(buf.size(), limit - total));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

// One bulk transfer of `bytes`, in MB/s; 0 when it fell short. With `first`, the client sends
// it before reading.
inline double bulk(int proxyPort, int target, const std::string& host, size_t bytes,
                   std::string_view first = {}) {
  auto start = Clock::now();
  int fd = socksConnect(proxyPort, target, host);
  if (fd < 0) return 0;
  if (!first.empty()) (void)ts::writeAll(fd, first);
  // A transfer that stalls counts as failed rather than holding the run.
  timeval stall{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  size_t got = drain(fd, bytes);
  close(fd);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return got == bytes ? double(got) / secs / 1e6 : 0;
}

// Connections per second, one after the other, each reading a 1-byte answer to its end: what
// a hop adds to a connection's setup. The ways are taken in turns of a few dozen connections,
// so that a machine that gets busier or quieter meanwhile weighs on all alike.
struct Way {
  int port;
  // Set up before each turn (the region policy of a road).
  std::function<void()> before = [] {};
};

// `count` connections each.
// With `first`, the client sends it before reading. With `failed`, how many of each way's
// connections got no answer land there.
inline std::vector<double> shortConns(const std::vector<Way>& ways, int target,
                                      const std::string& host, int count,
                                      std::string_view first = {},
                                      std::vector<int>* failed = nullptr) {
  constexpr int kTurn = 50;
  std::vector<int> ok(ways.size());
  std::vector<double> secs(ways.size());
  for (int done = 0; done < count; done += kTurn) {
    for (size_t w = 0; w < ways.size(); ++w) {
      ways[w].before();
      auto start = Clock::now();
      for (int i = 0; i < kTurn; ++i) {
        int fd = socksConnect(ways[w].port, target, host);
        if (fd < 0) continue;
        if (!first.empty()) (void)ts::writeAll(fd, first);
        if (drain(fd, first.empty() ? SIZE_MAX : 1) == 1) ++ok[w];
        close(fd);
      }
      secs[w] += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  std::vector<double> rates;
  for (size_t w = 0; w < ways.size(); ++w) rates.push_back(ok[w] / secs[w]);
  if (failed) {
    failed->clear();
    for (int n : ok) failed->push_back(count - n);
  }
  return rates;
}

// What every benchmark does first: the engine logs errors only, and as many descriptors as the
// system allows may be open.
inline void startBench() {
  log::Init();
  log::SetLevel(log::LogLevel::Error);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

inline void report(const char* what, double ratio, double target, bool atMost = false) {
  bool ok = atMost ? ratio <= target : ratio >= target;
  std::printf("  %-44s %7.2f  (target %s %.2f) %s\n", what, ratio, atMost ? "<=" : ">=", target,
              ok ? "met" : "MISSED");
}

}  // namespace zorv::bench
