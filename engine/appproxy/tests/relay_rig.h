#pragma once

// A relay on loopback with the flow table filled the way the packet path fills it: a client
// binds its source port, the rig writes the entry under that port, and the socket table shows
// the client's socket as diverted (the real one would name its real target, not the relay).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/appproxy/fakedns/tests/fake_network.h"
#include "engine/appproxy/proc/tests/fake_procsys.h"
#include "engine/appproxy/relay.h"
#include "engine/appproxy/route.h"
#include "engine/appproxy/tasks.h"
#include "engine/log/logger.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/conn.h"

namespace zorv::appproxy::testing {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kResolver = 0x7f000035;  // the fake network's one DNS server

// The machine's socket tables, with the sockets of diverted ports taken out: the packet path
// rewrote their packets, so no socket of theirs points at the relay.
class DivertingSockets final : public proc::SocketTables {
 public:
  void divert(uint16_t port) {
    std::lock_guard lock(mu_);
    diverted_.insert(port);
  }
  std::vector<proc::tcpOwnerRow> tcpOwnerRows(uint16_t localPort) override {
    auto rows = proc::systemSocketTables().tcpOwnerRows(localPort);
    std::lock_guard lock(mu_);
    std::erase_if(rows, [&](const auto& r) { return diverted_.contains(r.localPort); });
    return rows;
  }
  std::vector<proc::tcpRow> tcpRows(proc::TcpClass cls) override {
    return proc::systemSocketTables().tcpRows(cls);
  }
  std::vector<proc::tcpRow> tcp6Listeners() override {
    return proc::systemSocketTables().tcp6Listeners();
  }
  std::vector<proc::udpRow> udpRows(bool v6, uint16_t localPort) override {
    return proc::systemSocketTables().udpRows(v6, localPort);
  }
  Status deleteTcp(const proc::tcpOwnerRow&) override { return fail(Error("not in tests")); }

 private:
  std::mutex mu_;
  std::set<uint16_t> diverted_;
};

// Every target through the upstream, as under the overseas policy, without touching the
// process's region flags.
inline RoutePolicy allUpstream() {
  return RoutePolicy{
      .overseas = [] { return true; },
      .appNamesLoaded = [] { return false; },
      .appKind =
          [](std::string_view) {
            return std::pair<std::string, bool>{"", false};
          },
      .check = [](std::string_view) -> Status { return {}; },
  };
}

// A dial function that notes each address asked for and connects where `route` says: straight,
// or through `through` (a real upstream) when given.
class RecordingDial {
 public:
  using Route = std::function<std::string(const std::string& address)>;
  explicit RecordingDial(Route route, DialFunc through = nullptr)
      : route_(std::move(route)), through_(std::move(through)) {}

  DialFunc func() {
    return
        [this](
            std::string address) -> boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
          {
            std::lock_guard lock(mu_);
            asked_.push_back(address);
          }
          if (through_) co_return co_await through_(route_(address));
          co_return co_await proxy::dialTCP(route_(address));
        };
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  Route route_;
  DialFunc through_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

struct RelayRig {
  fakedns::testdns::FakeNetwork net;
  fakedns::Map fake{net};
  flow::Table flows;
  DivertingSockets sockets;
  proc::FakeProcessTable processes;
  RoutePolicy policy = allUpstream();
  TaskGroup tasks;
  std::unique_ptr<Relay> relay;

  // Every rig starts with a fresh traffic counter on a ticker that outlives it.
  RelayRig() {
    static bool logging = (log::Init(), true);
    (void)logging;
    static traffic::ManualTicker ticker;
    traffic::resetGlobalCounterForTest(ticker);
    fake.SetResolvers({kResolver});
  }
  ~RelayRig() {
    if (relay) {
      relay->CloseListener();
      relay->CloseConnections();
    }
    tasks.BeginStop();
    tasks.Join();
  }

  struct Start {
    DialFunc dial;
    uint32_t proxyIP = 0;
    uint16_t proxyPort = 0;
    std::function<bool(uint32_t, uint16_t)> sysProxyHas = nullptr;
    std::chrono::milliseconds sniffWait{2000};
  };
  void start(Start s) {
    auto r =
        startRelay(RelayContext{flows, fake, tasks, std::move(s.dial), s.proxyIP, s.proxyPort,
                                std::move(s.sysProxyHas), sockets, processes, policy, s.sniffWait});
    if (!r) throw std::runtime_error(r.error().text());
    relay = std::move(*r);
  }

  // Writes `f` under `port` as the packet path does, and marks the port diverted.
  void note(uint16_t port, const flow::Flow& f, bool diverted = true) {
    if (f.Decision == flow::Decision::RelayDirect) {
      flows.SetRelayDirect(port, kLoopback, f.TargetIP, f.TargetPort, f.Domain, f.PID, f.Name);
    } else {
      flows.SetProxy(port, kLoopback, f.TargetIP, f.TargetPort, f.PID, f.Name, true, f.Domain);
    }
    if (diverted) sockets.divert(port);
  }

  // A client bound to 127.0.0.1 whose entry is `f`, connected to the relay; reads and writes
  // give up after 10 s. -1 on failure.
  int connect(const flow::Flow& f, bool diverted = true) {
    int fd = boundSocket();
    if (fd < 0) return -1;
    note(localPort(fd), f, diverted);
    return connectRelay(fd);
  }

  int boundSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  static uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int connectRelay(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(relay->Port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

inline flow::Flow proxied(uint32_t ip, uint16_t port, std::string domain = {}, uint32_t pid = 4242,
                          std::string name = "app.exe") {
  return flow::Flow{.Decision = flow::Decision::Proxy,
                    .TargetIP = ip,
                    .TargetPort = port,
                    .PID = pid,
                    .Name = std::move(name),
                    .Domain = std::move(domain)};
}

inline flow::Flow relayDirect(uint32_t ip, uint16_t port, std::string domain = {}) {
  auto f = proxied(ip, port, std::move(domain));
  f.Decision = flow::Decision::RelayDirect;
  return f;
}

}  // namespace zorv::appproxy::testing
