#pragma once

// The per-application engine: captures listed programs' traffic below the socket layer and
// carries it to the upstream through the local relay, while other programs keep working
// (mode "app") or are cut off (mode "isolate").

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/appproxy/divert/divert.h"
#include "engine/appproxy/fakedns/fakedns.h"
#include "engine/appproxy/flow/flow.h"
#include "engine/appproxy/options.h"
#include "engine/appproxy/pieces.h"
#include "engine/appproxy/platform.h"
#include "engine/appproxy/proc/apps.h"
#include "engine/appproxy/proc/identity.h"
#include "engine/appproxy/proc/procsys.h"
#include "engine/appproxy/proc/sockets.h"
#include "engine/appproxy/proc/socktable.h"
#include "engine/appproxy/proxysources.h"
#include "engine/appproxy/relay.h"
#include "engine/appproxy/sysproxy.h"
#include "engine/appproxy/tasks.h"
#include "engine/appproxy/udpsessions.h"
#include "engine/common/clock.h"

namespace zorv::appproxy {

// The fake-address map of this process: kept across engine restarts, so an address handed out
// before a restart never names another domain after it.
std::shared_ptr<fakedns::Map> processFakeMap();

// The IPv4 value (host order) of an IP literal or of the system resolver's first IPv4 answer.
Result<uint32_t> resolveIPv4(const std::string& host);

// The names of the connectivity probes and certificate-status services that pass even in
// isolation.
bool ncsiProbe(std::string_view name);
bool pkiProbe(std::string_view name);

// Everything the engine reaches outside itself; tests replace any of it.
struct EngineDeps {
  Platform& platform;
  proc::SocketTables& sockets = proc::systemSocketTables();
  proc::ProcessTable& processes = proc::systemProcessTable();
  proc::Trust& trust = proc::packageTrust();
  const Clock& clock = systemClock();
  std::shared_ptr<fakedns::Map> fake = nullptr;  // null: processFakeMap()
  std::function<std::vector<uint32_t>()> resolvers = fakedns::SystemResolvers;
  std::function<Result<uint32_t>(const std::string&)> resolve = resolveIPv4;
  std::function<Result<std::unique_ptr<Relay>>(RelayContext)> relay = startRelay;
  ProxySources& proxySources = systemProxySources();
  std::function<Result<std::string>(const std::string&)> pacFetch = fetchPAC;
  std::shared_ptr<Pieces> pieces = nullptr;  // null: the packet path
  uint32_t self = 0;                         // 0: this process
  std::function<bool(uint32_t, uint16_t, uint16_t)> directClient = localSocketConnected;
};

class Engine final : public AppProxyEngine {
 public:
  static constexpr auto kRefreshPeriod = std::chrono::seconds(1);
  static constexpr auto kEnvPeriod = std::chrono::seconds(2);
  static constexpr auto kStopPoll = std::chrono::milliseconds(200);
  static constexpr auto kListenCache = std::chrono::milliseconds(200);
  static constexpr auto kFlushEvery = std::chrono::milliseconds(5);

  explicit Engine(EngineDeps deps);
  ~Engine() override;

  Status Start(const Options& opts) override;
  Status Update(const Options& opts) override;
  void Stop() override;
  int Port() const override;

  std::vector<proc::App> appRules() const;
  std::pair<uint32_t, uint16_t> proxyTarget() const;
  std::string proxyLabel() const;
  std::string currentMode() const;
  bool udpEnabled() const;
  DialFunc udpDialer() const;

  bool block(uint8_t protocol, uint16_t port);
  void unblock(uint8_t protocol, uint16_t port);
  bool isBlocked(uint8_t protocol, uint16_t port) const;
  void noteProxy(uint16_t port, bool present);
  bool proxyPort(uint16_t port) const;
  void noteSelf(uint16_t port, bool present);
  bool selfPort(uint16_t port) const;
  bool ownListen(uint16_t port);
  bool localOnly(uint32_t pid);
  bool stayLocal(uint32_t ip, uint16_t port);
  bool systemTCP(uint32_t ip, uint16_t port, bool ipv6) const;

  // A process as the rules see it: the matched name, listed, and whether it could be read at
  // all (a process that cannot be read is never cut off).
  struct Class {
    std::string name;
    bool listed = false;
    bool known = false;
  };
  Class classify(uint32_t pid);
  bool cutOff(uint32_t pid, bool listed);
  // The owner of the IPv4 connection from localIP:localPort; the listed programs' processes are
  // searched first.
  uint32_t tcpOwner(uint32_t localIP, uint16_t localPort, uint32_t remoteIP, uint16_t remotePort);
  uint32_t udpOwner(uint16_t localPort);
  // The owner of the IPv6 TCP connection on the local port; 0 when none is found.
  uint32_t tcp6Owner(uint16_t localPort);
  std::string exeName(uint32_t pid);

  void resetAppConnections();
  // Resets the listed programs' connections, sparing the relay's; answers how many.
  int resetListed(const proc::LoopbackFilter& filter);
  void resetForMode(const std::string& previous);
  void scanProxy();

  bool sysProxyHas(uint32_t ip, uint16_t port) const { return pieces_->SysProxyHas(ip, port); }
  sysProxyDeps sysProxyInputs() const {
    return {deps_.proxySources, deps_.resolve, deps_.pacFetch, [this] { return procs_.PIDs(); }};
  }
  uint32_t proxyPID() const { return proxyPID_.load(); }
  uint32_t self() const { return self_; }
  bool socketEvents() const { return socketEvents_; }
  bool kernelRedirect() const { return kernelRedirect_; }
  uint32_t loopIf() const { return loopIf_; }
  fakedns::Map& fake() { return *fake_; }
  flow::Table& flows() { return *flows_; }
  proc::Set& procs() { return procs_; }
  UDPSessions& udp() { return *udp_; }
  TaskGroup& tasks() { return *tasks_; }

  std::atomic<uint64_t> statDirect{0};
  std::atomic<uint64_t> statProxy{0};
  std::atomic<uint64_t> statRelay{0};

 private:
  struct config {
    std::string mode;
    std::vector<proc::App> rules;
    uint32_t proxyIP = 0;
  };
  Result<config> check(const Options& opts) const;
  uint32_t resolveProxy(const std::string& host) const;
  void apply(const config& cfg, const Options& opts);
  // Whether going from the running settings to these can change a UDP flow's verdict: the
  // mode, the list or the carrying of UDP.
  bool udpVerdictsChange(const config& cfg, const Options& opts) const;
  void closeHandles();
  void collect();
  void logState(std::string_view verb);
  // Forgets the verdicts the system keeps and waits for it; the forgetting itself runs on
  // forgetLoop, which no packet loop ever waits on.
  void forgetDecisions();
  // Asks forgetLoop for one more pass when the settings changed since `gen`, without waiting.
  void forgetLateVerdicts(uint64_t gen);
  void forgetLoop();

  // The network capture's loop, and the UDP capture's where the diverter has one.
  void networkLoop(divert::Capture& net);
  void socketLoop();
  // The DNS and IPv6 drop loops: each packet to the piece's handler until stop.
  // `decides`: its verdicts can carry the decided bit.
  void receiveLoop(divert::Capture& c, size_t bufSize,
                   void (Pieces::*handle)(Engine&, divert::Capture&, std::span<uint8_t>,
                                          divert::Address&),
                   bool decides);
  void refreshLoop();
  void envLoop();
  // Waits up to `d` for the stop event; true once it is set.
  bool waitStop(std::chrono::milliseconds d);

  EngineDeps deps_;
  std::shared_ptr<Pieces> pieces_;
  uint32_t self_;

  mutable std::shared_mutex cfgMu_;
  std::vector<proc::App> apps_;
  uint32_t proxyIP_ = 0;
  uint16_t upstreamPort_ = 0;
  std::string label_;
  bool forwardUDP_ = false;
  DialFunc dialUDP_;
  std::string proxyMode_;

  std::shared_ptr<fakedns::Map> fake_;
  std::shared_ptr<flow::Table> flows_;
  // Shared with the relayed connections that a stop leaves copying.
  std::shared_ptr<TaskGroup> tasks_;
  std::unique_ptr<UDPSessions> udp_;
  std::shared_ptr<Relay> rel_;
  proc::Set procs_;
  std::atomic<uint32_t> proxyPID_{0};

  mutable std::mutex portsMu_;
  std::set<uint16_t> ports_;
  std::set<uint16_t> selfOut_;
  std::optional<std::set<uint16_t>> listen_;
  Clock::time_point listenAt_{};

  std::mutex skipMu_;
  std::set<uint32_t> skipped_;
  std::map<uint32_t, bool> local_;

  mutable std::mutex blockMu_;
  std::set<uint32_t> blocked_;

  uint32_t loopIf_ = 1;
  // udpNet_ takes the network capture's UDP where the diverter separates it, and udpCarried_ the
  // flows the engine took there; udpCap_ is DNS.
  std::unique_ptr<divert::Capture> net_, udpNet_, udpCarried_, udpCap_, skt_, drop_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopEv_ = false;
  std::vector<std::jthread> loops_;
  bool used_ = false;
  bool socketEvents_ = true;
  bool kernelRedirect_ = false;
  bool running_ = false;
  // Counts the changes of settings that verdicts kept by the system had to forget.
  std::atomic<uint64_t> settingsGen_{0};
  // Passes of forgetLoop: asked for, and asked for before the last finished pass began (with
  // that pass's outcome); `forgetAwaited_` is the last pass a caller waits for.
  std::mutex forgetMu_;
  std::condition_variable forgetCv_;
  uint64_t forgetAsked_ = 0;
  uint64_t forgetDone_ = 0;
  uint64_t forgetAwaited_ = 0;
  Status forgetStatus_;
  bool forgetStop_ = false;
  std::jthread forgetter_;
};

}  // namespace zorv::appproxy
