/*
 * Runs a real Engine on a scripted machine and checks how it starts, stops, takes new settings and
 * decides packets. A test sets up a Rig, builds the Engine from the Rig's deps, starts it with a
 * variant of appOptions, feeds packets in with Arrive, and reads the outcome from the fake
 * diverter's log and verdicts. The relay is the real one, so relayed connections run over loopback
 * sockets. Packets are handled on the engine's own loops, so tests wait for a condition before
 * they assert on it. The deps point back into the Rig, which therefore has to be declared before
 * the Engine and outlive it.
 */
#include "engine/appproxy/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/appproxy/driverservice.h"
#include "engine/appproxy/proc/tests/fake_procsys.h"
#include "engine/appproxy/proc/tests/fake_socktable.h"
#include "engine/appproxy/tests/fake_machine.h"
#include "engine/appproxy/tests/fake_platform.h"
#include "engine/appproxy/tests/held_conn.h"
#include "engine/appproxy/tests/synthetic.h"
#include "engine/appproxy/tests/wait.h"
#include "engine/log/tests/run_log_recorder.h"
#include "engine/proxy/conn.h"
#include "tests/support/peers.h"

namespace zorv::appproxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using divert::Role;

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// A baseline that Start accepts as it is. Tests copy it and change just the fields they are about,
// so a failure points at the changed field.
Options appOptions() {
  Options o;
  o.Apps = {"app.exe"};
  o.Mode = "app";
  o.ProxyHost = "127.0.0.1";
  o.ProxyPort = 1080;
  o.Label = "socks5://127.0.0.1:1080";
  o.Dial = heldDial();
  o.DialUDP = heldDial();
  o.ForwardUDP = true;
  return o;
}

// The relay of the build, noting in the driver's log when it is closed.
class notingRelay final : public Relay {
 public:
  // Takes over the relay but only borrows the diverter, which has to outlive this wrapper.
  notingRelay(std::unique_ptr<Relay> r, divert::FakeDiverter& d) : r_(std::move(r)), d_(d) {}
  uint16_t Port() const override { return r_->Port(); }
  void Update(DialFunc dial, uint32_t ip, uint16_t port) override { r_->Update(dial, ip, port); }
  void CloseListener() override {
    // Noted before the call is passed on, so the line's place in the log shows when closing began
    // relative to the captures' own lines.
    d_.Note("close relay");
    r_->CloseListener();
  }
  void EndSetups() override { r_->EndSetups(); }
  size_t Copying() const override { return r_->Copying(); }
  void CloseConnections() override { r_->CloseConnections(); }

 private:
  std::unique_ptr<Relay> r_;
  divert::FakeDiverter& d_;
};

struct Rig : FakeMachine {
  // When set, the relay factory returns this error before any relay exists, so no "close relay"
  // line can follow.
  std::optional<Error> relayFails;
  // The engine's relay, while the engine keeps it.
  std::atomic<Relay*> relay{nullptr};

  // Keeps the fake machine's deps except for the relay factory, which wraps the relay it starts.
  // The factory captures this Rig, so it must not run after the Rig is gone.
  EngineDeps deps(std::shared_ptr<Pieces> pieces = nullptr) {
    auto d = FakeMachine::deps(std::move(pieces));
    d.relay = [this](RelayContext ctx) -> Result<std::unique_ptr<Relay>> {
      if (relayFails) return fail(*relayFails);
      auto r = startRelay(std::move(ctx));
      if (!r) return r;
      auto noting = std::make_unique<notingRelay>(std::move(*r), platform.diverter);
      // The raw pointer has to be taken before the move on the next line, which leaves `noting`
      // empty.
      relay = noting.get();
      return std::unique_ptr<Relay>(std::move(noting));
    };
    return d;
  }
};

// A rejected option must be reported before the platform is prepared, which the zero count of
// prepares shows. Cases with an empty `want` prove the opposite edge: settings that look
// incomplete but are valid.
TEST(Engine, OptionErrorsComeBeforeAnyCheckOfTheMachine) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string want;  // empty: starts
  };
  const Case kCases[] = {
      {"bad mode", [](Options& o) { o.Mode = "bogus"; }, "invalid proxy mode"},
      {"only local-only apps",
       [](Options& o) {
         // The spaces and capitals are deliberate: the name must still be recognised as one that
         // is never proxied. With both names dropped the list is empty, which gives the same error
         // as configuring no apps.
         o.Apps = {" MSTSC.exe ", "kernel_task"};
       },
       "no apps configured"},
      {"no dialer", [](Options& o) { o.Dial = nullptr; }, "app proxy dialer is nil"},
      {"no udp dialer", [](Options& o) { o.DialUDP = nullptr; }, "app proxy udp dialer is nil"},
      {"isolate needs no apps",
       [](Options& o) {
         o.Apps.clear();
         o.Mode = "isolate";
       },
       ""},
      {"blank mode is app", [](Options& o) { o.Mode = "  "; }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Options o = appOptions();
    c.change(o);
    Engine e(rig.deps());
    auto st = e.Start(o);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      // The port tells the two outcomes apart: nonzero once the relay listens, zero after a
      // refused start.
      EXPECT_NE(e.Port(), 0);
      e.Stop();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(rig.platform.prepares.load(), 0);
    EXPECT_EQ(e.Port(), 0);
  }
}

// Each case makes one step of Start fail, one step later than the case before, apart from the two
// that fail on the network capture. The expected log therefore pins the order of opening as well
// as the undoing: what was opened is closed in reverse, the relay last. When DNS fails, for
// instance, only the network capture and the relay are open, so the log reads open network, close
// network, close relay.
TEST(Engine, EachStartFailureClosesWhatWasOpenedInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    std::string want;
    V log;
  };
  const Case kCases[] = {
      {"not admin",
       [](Rig& r) { r.platform.privilege = fail(Error(std::string(kNotAdmin))); },
       std::string(kNotAdmin),
       {}},
      {"driver files",
       [](Rig& r) {
         r.platform.prepare = fail(Error("请把 WinDivert.dll 和 WinDivert64.sys 放在程序同一目录"));
       },
       "请把 WinDivert.dll 和 WinDivert64.sys 放在程序同一目录",
       {}},
      {"relay",
       [](Rig& r) { r.relayFails = errorf("listen relay: address in use"); },
       "listen relay: address in use",
       {}},
      {"network denied",
       [](Rig& r) {
         // Code 5 selects a fixed message asking for administrator rights and drops the text
         // "denied"; code 87 in the next case keeps the system's text after the general prefix.
         r.platform.diverter.failOpen.emplace(Role::Network, divert::systemError(5, "denied"));
       },
       "打开 WinDivert 失败：需要管理员权限",
       {"close relay"}},
      {"network other",
       [](Rig& r) {
         r.platform.diverter.failOpen.emplace(Role::Network,
                                              divert::systemError(87, "bad parameter"));
       },
       "打开 WinDivert 失败: bad parameter",
       {"close relay"}},
      {"dns",
       [](Rig& r) { r.platform.diverter.failOpen.emplace(Role::DNS, errorf("busy")); },
       "拦截 DNS 失败: busy",
       {"open network", "close network", "close relay"}},
      {"socket events",
       [](Rig& r) { r.platform.diverter.failOpen.emplace(Role::SocketEvents, errorf("busy")); },
       "安装驱动套接字过滤器失败: busy",
       {"open network", "open dns", "close dns", "close network", "close relay"}},
      {"ipv6",
       [](Rig& r) { r.platform.diverter.failOpen.emplace(Role::IPv6Drop, errorf("busy")); },
       "拦截 IPv6 失败: busy",
       {"open network", "open dns", "open socket", "close socket", "close dns", "close network",
        "close relay"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.script(rig);
    Engine e(rig.deps());
    auto st = e.Start(appOptions());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(rig.platform.diverter.Log(), c.log);
    EXPECT_EQ(rig.platform.diverter.OpenCaptures(), 0);
    EXPECT_TRUE(rig.platform.diverter.Misuse().empty());
    // A failed start leaves the driver running.
    EXPECT_EQ(rig.platform.driverStops.load(), 0);
    // Stop after a failed start has to be harmless, and must not stop a driver that this engine
    // never got to use.
    e.Stop();
    EXPECT_EQ(rig.platform.driverStops.load(), 0);
  }
}

TEST(Engine, StopClaimsADNSCacheFlushOnlyWhereTheSystemKeepsACache) {
  for (bool hasCache : {false, true}) {
    SCOPED_TRACE(hasCache);
    log::RunLogRecorder logged;
    Rig rig;
    rig.platform.hasDNSCache = hasCache;
    Engine e(rig.deps());
    ASSERT_TRUE(e.Start(appOptions()));
    e.Stop();
    std::string text = logged.text();
    // The searched text says that the system's DNS cache was cleared. Comparing the find result
    // with `hasCache` checks both directions: the line is there with a cache and absent without
    // one.
    EXPECT_EQ(text.find("已清除系统 DNS 缓存") != std::string::npos, hasCache) << text;
  }
}

// The whole log is compared, so the phases may not overlap: all four captures are shut down before
// the first is released, all are released before the relay closes, and the handles close last.
// Releasing while a loop still received, or closing a handle with packets still held on it, would
// break that order.
TEST(Engine, StopEndsLoopsThenReleasesCapturesThenSessionsThenHandles) {
  Rig rig;
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  EXPECT_EQ(rig.platform.diverter.OpenCaptures(), 4);
  // Start flushes once and Stop once more, hence 1 here and 2 after the stop.
  EXPECT_EQ(rig.platform.flushes.load(), 1);
  e.Stop();
  auto log = rig.platform.diverter.Log();
  std::vector<std::string> want = {"open network",    "open dns",           "open socket",
                                   "open ipv6-drop",  "shutdown network",   "shutdown dns",
                                   "shutdown socket", "shutdown ipv6-drop", "release network",
                                   "release dns",     "release socket",     "release ipv6-drop",
                                   "close relay",     "close socket",       "close dns",
                                   "close network",   "close ipv6-drop"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(rig.platform.driverStops.load(), 1);
  EXPECT_EQ(rig.platform.flushes.load(), 2);
  EXPECT_TRUE(rig.platform.diverter.Misuse().empty());
  e.Stop();  // a second stop does nothing
  EXPECT_EQ(rig.platform.driverStops.load(), 1);
  EXPECT_FALSE(e.Start(appOptions()));  // a stopped engine is not started again
}

// Treats every packet of the network capture as a datagram of a listed program, one session
// per packet.
class datagramPieces final : public Pieces {
 public:
  // The packet's tag serves as the client port, so packets with different tags get different
  // session keys. The owner is given directly as process 4242, app.exe, and no process or socket
  // table is consulted.
  void Network(Engine& e, divert::Capture&, std::span<uint8_t> packet,
               divert::Address& addr) override {
    udpKey key{static_cast<uint16_t>(addr.Tag()), 443, ip(198, 18, 0, 9)};
    udpRoute how{ip(10, 0, 0, 2), addr, "", false, {4242, "app.exe", true}};
    // The bytes are copied into a string, so what is sent does not depend on the span staying
    // valid.
    e.udp().Send(key, how, std::string(packet.begin(), packet.end()));
  }
};

// A client of the relay whose local port the flow table sends through the upstream.
std::optional<tcp::socket> relayClient(asio::io_context& io, Engine& e) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  // Binding to port 0 makes the system pick the port now. It has to be known, and its flow entered
  // in the table, before the connect, because the relay may accept the connection at once. A bind
  // on a socket that failed to open fails as well, so the one check below covers both calls.
  s.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return std::nullopt;
  uint16_t port = s.local_endpoint().port();
  e.flows().SetProxy(port, ip(127, 0, 0, 1), ip(198, 18, 0, 7), 443, 4242, "app.exe", true,
                     "example.test");
  // The connect fails when the relay no longer listens, for example during a stop. Callers get
  // nullopt then and decide for themselves whether that is an error.
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(e.Port())), ec);
  if (ec) return std::nullopt;
  return s;
}

// Echoes whatever comes until its client ends.
void echo(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the client's end and a negative value an error; both finish the echo. Only a
    // positive count reaches the cast to size_t.
    if (n <= 0 || !testsupport::writeAll(fd, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

// Dials the TCP server at 127.0.0.1:`port`, whatever the address asked for.
DialFunc dialLoopback(int port) {
  // The captured port lives in the lambda object and not in the coroutine's frame, so the DialFunc
  // has to stay alive until `to` has been built.
  return [port](std::string) -> asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
    tcp::socket s(co_await asio::this_coro::executor);
    tcp::endpoint to(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    // as_tuple hands a failed connect back as a value, so it becomes a failed Result and not an
    // exception thrown through the caller.
    auto [ec] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error(ec));
    co_return std::unique_ptr<proxy::Conn>(std::make_unique<proxy::TcpConn>(std::move(s)));
  };
}

// Each round sets up three relayed TCP connections and three UDP sessions, then stops the engine
// while another thread keeps adding more. Where the stop falls within that traffic depends on
// timing, so several rounds are run.
TEST(Engine, TrafficArrivingDuringStopLeavesNothingBehind) {
  testsupport::TcpServer upstream(echo);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Rig rig;
    Engine e(rig.deps(std::make_shared<datagramPieces>()));
    Options o = appOptions();
    o.Dial = dialLoopback(upstream.port());
    ASSERT_TRUE(e.Start(o));
    asio::io_context io;
    std::vector<tcp::socket> clients;
    // The upstream server is shared by all rounds and its count keeps growing, so each round
    // measures from its own starting value.
    int dialled = upstream.accepted();
    for (int i = 0; i < 3; ++i) {
      rig.platform.diverter.Arrive(Role::Network, {1, 2, 3});
      auto c = relayClient(io, e);
      ASSERT_TRUE(c);
      clients.push_back(std::move(*c));
    }
    // Copying, not only dialled: a stop ends the connections still being set up.
    auto relayed = [&] {
      // TCP is dialled to the loopback server here and only DialUDP still uses the held dialer, so
      // the three live held connections are those of the UDP sessions.
      return HeldConn::live == 3 && e.udp().Count() == 3 && upstream.accepted() == dialled + 3 &&
             rig.relay.load()->Copying() == 3;
    };
    ASSERT_TRUE(waitFor(relayed)) << HeldConn::live << " upstreams, " << e.udp().Count()
                                  << " sessions, " << rig.relay.load()->Copying() << " copying";

    // Stopped on every way out, a failed assertion's too.
    std::jthread traffic([&](std::stop_token stop) {
      asio::io_context own;
      // Keeps the late connections open for as long as the thread runs, so the stop meets them
      // alive. They close when the thread returns, which is before the final check that no task is
      // left.
      std::vector<tcp::socket> late;
      while (!stop.stop_requested()) {
        rig.platform.diverter.Arrive(Role::Network, {4, 5, 6});
        if (auto c = relayClient(own, e)) late.push_back(std::move(*c));
      }
    });
    // Waits until the extra traffic has got through on both paths, so that Stop really runs into
    // it.
    ASSERT_TRUE(waitFor([&] { return HeldConn::live > 3 && upstream.accepted() > dialled + 3; }));
    e.Stop();
    traffic.request_stop();
    // Joined before the checks, since the thread still touches the engine's flow table and injects
    // packets.
    traffic.join();

    EXPECT_EQ(e.udp().Count(), 0u);
    EXPECT_EQ(rig.platform.diverter.OpenCaptures(), 0);
    EXPECT_EQ(rig.platform.diverter.Receiving(), 0);
    EXPECT_TRUE(rig.platform.diverter.Misuse().empty());
    // The relayed clients still copy; once they end, nothing is left.
    for (auto& c : clients) {
      char b;
      boost::system::error_code ec;
      // Without non-blocking mode the read would wait for data that never comes. would_block means
      // the connection is open and idle; an end of file or a reset would mean that the stop had
      // cut it.
      c.non_blocking(true);
      c.read_some(asio::buffer(&b, 1), ec);
      EXPECT_EQ(ec, asio::error::would_block) << ec.message();
      c.close();
    }
    // The relayed connections wind down on their own after the clients close, so the counts are
    // waited for and not read once.
    EXPECT_TRUE(waitFor([&] { return HeldConn::live == 0 && e.tasks().Running() == 0; }))
        << HeldConn::live << " upstreams, " << e.tasks().Running() << " tasks";
  }
}

// Where the system keeps sending a relayed connection to the relay once capture stops, the
// connection goes on copying through the stop and past the engine, until one of its ends closes.
TEST(Engine, StopLeavesCopyingConnectionsToTheirEnd) {
  // The server, the client's io_context and the client are declared outside the inner block,
  // because they have to outlive both the Rig and the Engine.
  testsupport::TcpServer upstream(echo);
  asio::io_context io;
  std::optional<tcp::socket> client;
  // Sends the text and reads back exactly as many bytes. A failed write skips the read, which
  // could otherwise block, and the text in the message tells which of the three stages broke.
  auto roundTrip = [&](const std::string& text) {
    boost::system::error_code ec;
    asio::write(*client, asio::buffer(text), ec);
    std::string got(text.size(), '\0');
    if (!ec) asio::read(*client, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << text << ": " << ec.message();
    EXPECT_EQ(got, text);
  };
  {
    Rig rig;
    Options o = appOptions();
    o.Dial = dialLoopback(upstream.port());
    Engine e(rig.deps());
    ASSERT_TRUE(e.Start(o));
    client = relayClient(io, e);
    ASSERT_TRUE(client);
    roundTrip("before the stop");
    e.Stop();
    roundTrip("after the stop");
  }
  roundTrip("after the engine");
  // The client's end goes through to the upstream, whose end comes back.
  client->shutdown(tcp::socket::shutdown_send);
  char b;
  boost::system::error_code ec;
  // Blocks until the end comes back: the shutdown reaches echo as a read of 0, echo returns, and
  // the upstream's end travels back through the relay as eof.
  client->read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

// Two engines run one after the other, each on its own Rig. The process-wide map is all they
// share, so what the second one knows about the names must come from there.
TEST(Engine, NameKeepsItsFakeAddressAcrossStopAndStart) {
  uint32_t first = 0;
  uint32_t other = 0;
  {
    Rig rig;
    rig.fake = nullptr;  // the process's map
    Engine e(rig.deps());
    ASSERT_TRUE(e.Start(appOptions()));
    first = e.fake().Claim("kept.example", fakedns::kTypeA)->Address;
    other = e.fake().Claim("other.example", fakedns::kTypeA)->Address;
    e.Stop();
  }
  Rig rig;
  rig.fake = nullptr;
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  // Looked up before the second engine claims anything; a claim made first could create the entry
  // anew and hide a lost one.
  EXPECT_EQ(e.fake().Domain(first), "kept.example");
  EXPECT_EQ(e.fake().Domain(other), "other.example");
  auto again = e.fake().Claim("kept.example", fakedns::kTypeA);
  EXPECT_EQ(again->Address, first);
  // Fresh is false because the name already had its address; a new entry would report true.
  EXPECT_FALSE(again->Fresh);
  EXPECT_NE(e.fake().Claim("new.example", fakedns::kTypeA)->Address, first);
  e.Stop();
}

// The programs' local ports lie below the ephemeral range: a reset spares the relay's own port,
// which the system picks from that range.
TEST(Engine, LocalUpstreamOnWildcardIsFoundBeforeTheModeReset) {
  Rig rig;
  // The upstream proxy listens on 0.0.0.0:1080 as process 4242; 5000 is an unlisted program.
  rig.sockets.listeners = {{0, 1080, 4242}};
  rig.sockets.all = {{0, 1080, 4242}, {ip(127, 0, 0, 1), 20001, 4242}};
  rig.sockets.owners = {
      proc::ownerRow(proc::kTcpEstablished, ip(10, 0, 0, 2), 20002, ip(203, 0, 113, 1), 443, 4242),
      proc::ownerRow(proc::kTcpEstablished, ip(10, 0, 0, 2), 20003, ip(203, 0, 113, 1), 443, 5000),
  };
  rig.processes.snap = {{4242, 1, "upstream"}, {5000, 1, "other"}, {100, 1, "zorvnet"}};
  rig.processes.paths = {{4242, "/usr/bin/upstream"}, {5000, "/usr/bin/other"}};
  Options o = appOptions();
  o.Mode = "isolate";
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(o));
  EXPECT_EQ(e.proxyPID(), 4242u);
  // Port 20001 is not the configured port. It counts because the socket table gives it to the same
  // process, 4242.
  EXPECT_TRUE(e.proxyPort(20001));
  // Isolation resets established connections at start. Both rows are candidates and differ only in
  // their port and owner; had the upstream not been identified first, its connection from 20002
  // would be deleted too and the size would be 2.
  ASSERT_EQ(rig.sockets.deleted.size(), 1u);
  EXPECT_EQ(rig.sockets.deleted[0].pid, 5000u);
  e.Stop();
}

TEST(Engine, LocalUpstreamPortsAreThoseItHoldsNow) {
  Rig rig;
  rig.sockets.listeners = {{ip(127, 0, 0, 1), 1080, 4242}};
  rig.sockets.all = {{ip(127, 0, 0, 1), 1080, 4242}, {ip(10, 0, 0, 2), 20001, 4242}};
  rig.processes.snap = {{4242, 1, "upstream"}, {100, 1, "zorvnet"}};
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  // Stopped, the engine's loops no longer read the tables the test rewrites below.
  e.Stop();
  // The ports found at start are still known after the stop, which gives the rescans below
  // something to replace.
  ASSERT_TRUE(e.proxyPort(20001));

  // The proxy's connection from 20001 ended and another began from 20002.
  rig.sockets.all = {{ip(127, 0, 0, 1), 1080, 4242}, {ip(10, 0, 0, 2), 20002, 4242}};
  // The scan must replace the set of ports and not add to it: 20001 goes and 20002 comes, although
  // the process is the same.
  e.scanProxy();
  EXPECT_FALSE(e.proxyPort(20001)) << "a listed program may connect from 20001 next";
  EXPECT_TRUE(e.proxyPort(20002));

  // The proxy is gone altogether.
  rig.sockets.listeners.clear();
  rig.sockets.all.clear();
  // With no listener on 1080 there is no upstream process, and even the configured port stops
  // counting as one of its ports.
  e.scanProxy();
  EXPECT_EQ(e.proxyPID(), 0u);
  EXPECT_FALSE(e.proxyPort(20002));
  EXPECT_FALSE(e.proxyPort(1080));
}

TEST(Engine, RemovingAnAppResetsAProgramStartedSinceTheLastRefresh) {
  Rig rig;
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  // app.exe starts and connects after the engine's last look at the process table.
  rig.processes.snap = {{6000, 1, "app.exe"}, {100, 1, "zorvnet"}};
  rig.processes.paths = {{6000, "/usr/bin/app.exe"}};
  rig.sockets.owners = {
      proc::ownerRow(proc::kTcpEstablished, ip(10, 0, 0, 2), 20004, ip(203, 0, 113, 1), 443, 6000)};
  Options o = appOptions();
  o.Apps = {"other.exe"};
  // Process 6000 was not in the table at Start and its name is not on the new list. A reset that
  // relied on the processes known from the last refresh, or only on the new list, would leave its
  // connection in place.
  ASSERT_TRUE(e.Update(o));
  ASSERT_EQ(rig.sockets.deleted.size(), 1u);
  EXPECT_EQ(rig.sockets.deleted[0].pid, 6000u);
  e.Stop();
}

// Fills each kind of cached decision first (a UDP session, a blocked port, a dropped flow), so
// that finding them empty after the update means something.
TEST(Engine, UpdateKeepsRelayAndResetsCaches) {
  Rig rig;
  Engine e(rig.deps(std::make_shared<datagramPieces>()));
  ASSERT_TRUE(e.Start(appOptions()));
  int port = e.Port();
  rig.platform.diverter.Arrive(Role::Network, {1});
  ASSERT_TRUE(waitFor([&] { return e.udp().Count() == 1; }));
  EXPECT_TRUE(e.block(6, 5000));
  e.flows().SetDrop(6000, ip(10, 0, 0, 2));

  Options o = appOptions();
  o.Apps = {"other.exe"};
  // The mode may be given by its Chinese name; currentMode reports it as "isolate".
  o.Mode = "隔离模式";
  ASSERT_TRUE(e.Update(o));
  // An unchanged port shows that the relay went on listening through the update.
  EXPECT_EQ(e.Port(), port);
  EXPECT_EQ(e.currentMode(), "isolate");
  EXPECT_EQ(e.appRules().size(), 1u);
  EXPECT_EQ(e.udp().Count(), 0u);
  EXPECT_FALSE(e.isBlocked(6, 5000));
  EXPECT_FALSE(e.flows().Lookup(6000));

  o.Mode = "bogus";
  EXPECT_EQ(e.Update(o).error().text(), "invalid proxy mode");
  e.Stop();
  // These options are valid, so the error can only come from the engine's being stopped.
  EXPECT_EQ(e.Update(appOptions()).error().text(), "app proxy engine is not running");
}

// Verdicts the system keeps on connections go at start and at each update, once every setting
// and cache that decides a connection afresh is the new one.
TEST(Engine, KeptVerdictsAreForgottenAtStartAndUnderEachNewSetting) {
  Rig rig;
  Engine e(rig.deps());
  std::mutex mu;
  std::vector<std::string> seen;
  // Records what the engine would decide at the very moment of the forgetting. It may run on
  // another thread than the test's, hence the mutex.
  rig.platform.diverter.onForget = [&] {
    auto line = fmt::format("{} blocked={} drop={}", e.currentMode(), e.isBlocked(6, 5000),
                            e.flows().Lookup(6000).has_value());
    std::lock_guard lock(mu);
    seen.push_back(line);
  };
  ASSERT_TRUE(e.Start(appOptions()));
  EXPECT_TRUE(e.block(6, 5000));
  e.flows().SetDrop(6000, ip(10, 0, 0, 2));
  Options o = appOptions();
  o.Mode = "isolate";
  ASSERT_TRUE(e.Update(o));
  e.Stop();
  std::lock_guard lock(mu);
  // Were the second pass made too early, its line would still show "app", or a true for the block
  // or drop set above. A packet decided at that point would then be kept under the old settings.
  EXPECT_EQ(seen, (std::vector<std::string>{"app blocked=false drop=false",
                                            "isolate blocked=false drop=false"}));
}

// Forgetting sends every ongoing UDP flow through the queue again, so only a change that can
// alter a UDP flow's verdict forgets.
TEST(Engine, OnlyAChangeThatCanAlterAUDPVerdictForgetsKeptVerdicts) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    bool forgets;
  };
  const Case kCases[] = {
      {"the same settings", [](Options&) {}, false},
      {"another upstream", [](Options& o) { o.ProxyPort = 1081; }, false},
      {"isolation", [](Options& o) { o.Mode = "isolate"; }, true},
      {"another list", [](Options& o) { o.Apps = {"app.exe", "game.exe"}; }, true},
      {"UDP no longer carried", [](Options& o) { o.ForwardUDP = false; }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::atomic<int> forgets{0};
    rig.platform.diverter.onForget = [&] { ++forgets; };
    Engine e(rig.deps());
    ASSERT_TRUE(e.Start(appOptions()));
    // Start forgets once by itself, so this 1 is the base for the totals below.
    ASSERT_EQ(forgets.load(), 1);
    Options o = appOptions();
    c.change(o);
    ASSERT_TRUE(e.Update(o));
    // Applied twice: the second time nothing changes.
    ASSERT_TRUE(e.Update(o));
    e.Stop();
    // Two where the change matters: one pass from Start and one from the first Update. The
    // repeated Update must add none in either case.
    EXPECT_EQ(forgets.load(), c.forgets ? 2 : 1);
  }
}

// A packet of the network or DNS loop that changes the settings while it is decided.
class updatingPieces final : public Pieces {
 public:
  // Called from within the deciding of a packet, so an Update made here is sure to fall between
  // that packet's start and its verdict. Left empty, the packet has no effect.
  std::function<void()> during;
  std::function<void()> duringDNS;
  void Network(Engine&, divert::Capture&, std::span<uint8_t>, divert::Address&) override {
    if (during) during();
  }
  void DNS(Engine&, divert::Capture&, std::span<uint8_t>, divert::Address&) override {
    if (duringDNS) duringDNS();
  }
};

// Counts the diverter's forgettings and holds the `held`th one until Open.
struct heldForgetting {
  // The callback holds `this`, so the object must stay in place and outlive any forgetting of the
  // diverter.
  heldForgetting(divert::FakeDiverter& d, int held) {
    d.onForget = [this, held] {
      // Counted before the wait, so a count equal to `held` tells the test that this pass has
      // begun and is being held. Earlier and later passes go straight through.
      if (++count != held) return;
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
    };
  }
  void Open() {
    {
      // The flag is set under the mutex, so a waiter that has just tested it and is about to sleep
      // cannot miss the change.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::atomic<int> count{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// The first network packet changes the settings; `handled` counts the packets.
void updateOnFirstPacket(updatingPieces& pieces, Engine& e, std::atomic<int>& handled) {
  pieces.during = [&e, &handled] {
    // The old value is compared: the first packet sees 0 and goes on to Update, the second sees 1
    // and is only counted.
    if (handled++ > 0) return;
    Options o = appOptions();
    o.Mode = "isolate";
    EXPECT_TRUE(e.Update(o));
  };
}

// A verdict given while the settings change may land after they were forgotten, and is forgotten
// once more. That pass runs beside the packet loops: while it is under way the network loop goes
// on taking packets, so the queue never fills.
TEST(Engine, AVerdictGivenWhileTheSettingsChangeIsForgottenOnceMoreBesideThePacketLoop) {
  Rig rig;
  auto pieces = std::make_shared<updatingPieces>();
  Engine e(rig.deps(pieces));
  // The third pass is the one the packet asked for.
  heldForgetting forgets(rig.platform.diverter, 3);
  ASSERT_TRUE(e.Start(appOptions()));
  // The passes are counted from here: the first belongs to Start, the second to the Update made by
  // the packet, and the third follows because that packet crossed the change.
  ASSERT_EQ(forgets.count.load(), 1);
  std::atomic<int> handled{0};
  updateOnFirstPacket(*pieces, e, handled);
  rig.platform.diverter.Arrive(Role::Network, {1});
  ASSERT_TRUE(waitFor([&] { return forgets.count.load() == 3; }))
      << forgets.count.load() << " forgettings";
  // Sent while the third pass is held. It can only be handled if the network loop is not the one
  // waiting on that pass.
  rig.platform.diverter.Arrive(Role::Network, {2});
  EXPECT_TRUE(waitFor([&] { return handled.load() == 2; }))
      << "the network loop waited for the forgetting";
  // Must come before Stop, which waits for a forgetting under way and would otherwise never
  // return.
  forgets.Open();
  e.Stop();
}

// Stop answers every queued packet before it waits for a forgetting under way.
TEST(Engine, StopReleasesQueuedPacketsBeforeAForgettingEnds) {
  Rig rig;
  auto pieces = std::make_shared<updatingPieces>();
  Engine e(rig.deps(pieces));
  // The third pass, asked for by the packet that crossed the change, hangs.
  heldForgetting forgets(rig.platform.diverter, 3);
  ASSERT_TRUE(e.Start(appOptions()));
  std::atomic<int> handled{0};
  updateOnFirstPacket(*pieces, e, handled);
  rig.platform.diverter.Arrive(Role::Network, {1});
  ASSERT_TRUE(waitFor([&] { return forgets.count.load() == 3; }))
      << forgets.count.load() << " forgettings";
  // Stop blocks on the held pass, so it runs on a thread of its own while the test watches the
  // log.
  std::jthread stopper([&] { e.Stop(); });
  auto released = [&] {
    auto log = rig.platform.diverter.Log();
    return std::ranges::find(log, "release network") != log.end();
  };
  // An EXPECT and not an ASSERT: leaving the test here without Open would make the join of
  // `stopper` wait for ever.
  EXPECT_TRUE(waitFor(released, std::chrono::seconds(3)))
      << "the queued packets waited for the forgetting";
  // Lets Stop finish. `stopper` is declared last, so it is joined before `forgets` and the engine
  // are destroyed.
  forgets.Open();
}

// A DNS verdict never carries the decided bit, so a DNS packet that crossed a change of settings
// asks for no second forgetting.
TEST(Engine, ADNSPacketCrossingAChangeOfSettingsForgetsNothingMore) {
  Rig rig;
  auto pieces = std::make_shared<updatingPieces>();
  Engine e(rig.deps(pieces));
  std::atomic<int> forgets{0};
  rig.platform.diverter.onForget = [&] { ++forgets; };
  ASSERT_TRUE(e.Start(appOptions()));
  std::atomic<bool> handled{false};
  pieces->duringDNS = [&] {
    Options o = appOptions();
    o.Mode = "isolate";
    EXPECT_TRUE(e.Update(o));
    handled = true;
  };
  rig.platform.diverter.Arrive(Role::DNS, {1});
  ASSERT_TRUE(waitFor([&] { return handled.load(); }));
  e.Stop();
  // One pass from Start and one from the Update. The count is read after Stop, so that a third
  // pass under way at that moment would show as well.
  EXPECT_EQ(forgets.load(), 2);
}

// Where connection tracking cannot be reached, start and each update go on, and say at ERROR
// that ongoing UDP flows keep the verdicts they had.
TEST(Engine, KeptVerdictsThatCannotBeForgottenAreAnError) {
  log::RunLogRecorder logged;
  Rig rig;
  // Makes forgetting fail with this text, which must then appear as the cause at the end of the
  // logged line.
  rig.platform.diverter.failForget = Error("open conntrack socket: Protocol not supported");
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  Options o = appOptions();
  o.Mode = "isolate";
  ASSERT_TRUE(e.Update(o));
  e.Stop();
  std::string text = logged.text();
  std::string want =
      "|ERROR|[appproxy] 无法清除 UDP 流的已有判定，进行中的 UDP 流保持原判定直到结束: open "
      "conntrack socket: Protocol not supported\n";
  size_t n = 0;
  // Counts the occurrences by searching on from just after each hit. Two are expected, one from
  // Start and one from Update, and both calls succeed all the same.
  for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) ++n;
  EXPECT_EQ(n, 2u) << text;
}

TEST(Engine, WhatStaysOnTheMachine) {
  Rig rig;
  // A listener on port 7777 of this machine. Traffic to that port is expected to stay local
  // whatever its address.
  rig.sockets.listeners = {{0, 7777, 100}};
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  struct Case {
    uint32_t ip;
    uint16_t port;
    bool want;
  };
  const Case kCases[] = {
      {ip(198, 18, 3, 4), 80, false},
      {ip(127, 0, 0, 1), 1080, true},
      {ip(203, 0, 113, 7), 7777, true},
      {ip(203, 0, 113, 7), 443, false},
      {ip(255, 255, 255, 255), 9, true},
      {ip(224, 0, 0, 251), 5353, true},
      {0, 80, true},
      {ip(203, 0, 113, 7), static_cast<uint16_t>(e.Port()), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(e.stayLocal(c.ip, c.port), c.want);
  }
  // block returns true only when it adds an entry: port 0 is refused, and blocking 5000 a second
  // time changes nothing. The first argument is part of the key, so an entry under 6 says nothing
  // about 17.
  EXPECT_FALSE(e.block(6, 0));
  EXPECT_TRUE(e.block(6, 5000));
  EXPECT_FALSE(e.block(6, 5000));
  EXPECT_FALSE(e.isBlocked(17, 5000));

  uint32_t probe = e.fake().Claim("www.msftconnecttest.com", fakedns::kTypeA)->Address;
  uint32_t plain = e.fake().Claim("plain.example", fakedns::kTypeA)->Address;
  // At port 80 the name behind the fake address decides: the connectivity check's address counts,
  // the plain one does not. Port 53 counts for the plain name too. Passing true as the last
  // argument turns the probe's exemption off.
  EXPECT_TRUE(e.systemTCP(probe, 80, false));
  EXPECT_FALSE(e.systemTCP(plain, 80, false));
  EXPECT_TRUE(e.systemTCP(plain, 53, false));
  EXPECT_FALSE(e.systemTCP(probe, 80, true));
  e.Stop();
}

TEST(Engine, ProbeNames) {
  struct Case {
    std::string_view name;
    bool pki;
    bool ncsi;
  };
  // Capitals and a trailing dot make no difference, and a name matches at label boundaries only:
  // r3.lencr.org is under lencr.org, while notlencr.org merely ends in the same letters. A label
  // such as pki counts at the front of a name or further in, and the empty name matches nothing.
  constexpr Case kCases[] = {
      {"crl3.example.com.", true, false},
      {"status.ocsp.example", true, false},
      {"pki.example.org", true, false},
      {"a.pki.example", true, false},
      {"", false, false},
      {"plain.example", false, false},
      {"r3.lencr.org", true, false},
      {"LENCR.ORG.", true, false},
      {"notlencr.org", false, false},
      {"www.msftncsi.com.", false, true},
      {"MSFTCONNECTTEST.COM", false, true},
      {"xmsftncsi.com", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pkiProbe(c.name), c.pki);
    EXPECT_EQ(ncsiProbe(c.name), c.ncsi);
  }
}

TEST(Engine, LinuxDesktopConnectivityChecksAreProbes) {
  struct Case {
    std::string_view name;
    bool want;
  };
  constexpr Case kCases[] = {
      {"network-test.debian.org", true},
      {"connectivity-check.ubuntu.com.", true},
      {"fedoraproject.org", true},
      {"NMCHECK.GNOME.ORG", true},
      {"debian.org", false},
      {"www.debian.org", false},
      {"ubuntu.com", false},
      {"gnome.org", false},
      {"notfedoraproject.org", false},
      {"xconnectivity-check.ubuntu.com", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ncsiProbe(c.name), c.want);
  }
}

TEST(Engine, ResolveIPv4Literals) {
  EXPECT_EQ(*resolveIPv4("127.0.0.1"), ip(127, 0, 0, 1));
  // An IPv4-mapped IPv6 literal yields the IPv4 address inside it; a true IPv6 address such as ::1
  // is an error, and localhost shows that names are resolved too.
  EXPECT_EQ(*resolveIPv4("::ffff:10.1.2.3"), ip(10, 1, 2, 3));
  EXPECT_EQ(resolveIPv4("::1").error().text(), "不是 IPv4");
  EXPECT_EQ(*resolveIPv4("localhost"), ip(127, 0, 0, 1));
}

TEST(Engine, MissingEnginePortIsZero) {
  Rig rig;
  Engine e(rig.deps());
  // Before Start there is no relay to ask for a port. The engine is then destroyed without having
  // been started or stopped, which must work as well.
  EXPECT_EQ(e.Port(), 0);
}

constexpr uint32_t kClient = ip(10, 0, 0, 2);
constexpr uint32_t kReal = ip(93, 184, 216, 34);

// As the NFQUEUE backend: no socket events, UDP on a capture of its own.
void linuxLike(Rig& rig) {
  rig.platform.diverter.noSocketEvents = true;
  rig.platform.diverter.separateUDP = true;
}

// The verdict given to the packet of that tag, if any yet.
std::optional<divert::Recorded> verdictOf(Rig& rig, uint64_t tag) {
  // Tags number the packets in order of arrival across all captures, so the first Arrive of a test
  // is tag 1 and the second tag 2. Nothing is found while a packet is still held.
  for (const auto& v : rig.platform.diverter.Verdicts()) {
    if (v.addr.Tag() == tag) return v;
  }
  return std::nullopt;
}

// Held packets go on at stop on the capture that took them, and every capture is closed.
TEST(Engine, TheUDPCaptureReleasesItsHeldDatagramsOnItselfAtStop) {
  Rig rig;
  linuxLike(rig);
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  // Neither port has an owner in the fake tables, so the engine cannot tell whose packets these
  // are and holds them. The datagram gets tag 1 and the TCP packet tag 2.
  rig.platform.diverter.Arrive(Role::UDP, synthetic::udp(kClient, 45555, kReal, 3478));
  rig.platform.diverter.Arrive(Role::Network, synthetic::tcp(kClient, 45556, kReal, 443));
  rig.platform.diverter.WaitTaken(Role::UDP);
  rig.platform.diverter.WaitTaken(Role::Network);
  // Leaves the loop time to give a verdict it should not give; checking right after the packet was
  // taken would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(verdictOf(rig, 1)) << "the datagram is held until stop";
  e.Stop();
  auto udpV = verdictOf(rig, 1);
  auto tcpV = verdictOf(rig, 2);
  ASSERT_TRUE(udpV);
  ASSERT_TRUE(tcpV);
  // The recorded role is the capture on which the verdict was given, so it has to be the one the
  // packet arrived on.
  EXPECT_EQ(udpV->role, Role::UDP);
  EXPECT_EQ(tcpV->role, Role::Network);
  EXPECT_EQ(rig.platform.diverter.OpenCaptures(), 0);
  EXPECT_TRUE(rig.platform.diverter.Misuse().empty());
  auto log = rig.platform.diverter.Log();
  // A line's position in the log. A missing line gives the log's size, which is below no position,
  // so a release that never happened fails the checks too.
  auto at = [&](const std::string& l) { return std::ranges::find(log, l) - log.begin(); };
  EXPECT_LT(at("release udp"), at("close relay"));
  EXPECT_LT(at("release network"), at("close relay"));
}

// Processes as the fake table has them, with one pause: the loop's second read of `pauseFor`'s
// image (the listing check, after the rules were read) waits until the test lets it go on.
class pausingProcesses final : public proc::ProcessTable {
 public:
  explicit pausingProcesses(proc::FakeProcessTable& inner) : inner_(inner) {}
  std::vector<proc::procSnap> snapshot() override {
    std::lock_guard lock(dataMu);
    return inner_.snapshot();
  }
  std::string imagePath(uint32_t pid) override {
    // Reads by the test's own thread are neither counted nor held: Update runs on it and may read
    // this image as well, and only after it returns does the test call resume.
    if (pid == pauseFor && std::this_thread::get_id() != testThread) {
      std::unique_lock lock(mu_);
      // Exactly the second read stops. The first and any later ones pass, so the datagrams after
      // the pause are not held up.
      if (++reads_ == 2) {
        paused_ = true;
        cv_.notify_all();
        // Waits without holding dataMu, so that Update can go on reading the tables from the
        // test's thread in the meantime.
        cv_.wait(lock, [&] { return go_; });
      }
    }
    std::lock_guard lock(dataMu);
    return inner_.imagePath(pid);
  }
  uint32_t parentOf(uint32_t pid) override {
    std::lock_guard lock(dataMu);
    return inner_.parentOf(pid);
  }
  bool waitPaused() {
    std::unique_lock lock(mu_);
    // The limit turns a pause that is never reached into a failed assertion where the test would
    // otherwise hang.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return paused_; });
  }
  void resume() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }
  // Guards the wrapped table's data. The test has to hold it too when it changes the process list
  // of a running engine.
  std::mutex dataMu;
  std::atomic<uint32_t> pauseFor{0};
  // The thread that constructs the object counts as the test's, so it must be the one that calls
  // Update.
  std::thread::id testThread = std::this_thread::get_id();

 private:
  proc::FakeProcessTable& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
  bool paused_ = false;
  bool go_ = false;
};

// A datagram whose owner is being listed while the settings change: once Update has returned,
// the owner's datagrams follow the new list (no session kept for one no longer listed; no direct
// verdict for one listed now).
TEST(Engine, AnOwnerListedWhileTheSettingsChangeFollowsTheNewList) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    divert::Verdict want;
    size_t sessions;
  };
  const Case kCases[] = {
      {"app.exe taken off the list", {"app.exe"}, {"other.exe"}, divert::Verdict::Reinject, 0},
      {"app.exe put on the list", {"other.exe"}, {"app.exe"}, divert::Verdict::Drop, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    linuxLike(rig);
    rig.processes.snap = {{300, 1, "other.exe"}};
    rig.processes.paths = {{300, "/opt/other.exe"}};
    // Port 44000 belongs to process 200, which is not in the process table yet; only 300 is known
    // when the engine starts.
    rig.sockets.udp4 = {{44000, 200}};
    pausingProcesses procs(rig.processes);
    auto d = rig.deps();
    // Copies the Rig's deps field by field so that `processes` can be the pausing table. The Rig's
    // own table stays behind it.
    EngineDeps deps{.platform = d.platform, .sockets = d.sockets, .processes = procs,
                    .trust = d.trust, .clock = d.clock, .fake = d.fake, .resolvers = d.resolvers,
                    .relay = d.relay, .proxySources = d.proxySources, .self = d.self,
                    .directClient = d.directClient};
    Engine e(deps);
    Options o = appOptions();
    o.Apps = c.before;
    ASSERT_TRUE(e.Start(o));
    {
      // The process appears after Start, so it is first looked at when its datagram arrives. The
      // lock is needed because the engine is already running.
      std::lock_guard lock(procs.dataMu);
      rig.processes.snap.push_back({200, 1, "app.exe"});
      rig.processes.paths[200] = "/opt/app.exe";
    }
    // Set after Start and before the datagram, so that the two reads counted are those made for
    // this datagram.
    procs.pauseFor = 200;
    rig.platform.diverter.Arrive(Role::UDP, synthetic::udp(kClient, 44000, kReal, 3478));
    // From here the loop stands between reading the old rules and acting on them. Update then runs
    // to its end, and only afterwards may the loop go on with what it had read.
    ASSERT_TRUE(procs.waitPaused());
    o.Apps = c.after;
    ASSERT_TRUE(e.Update(o));
    procs.resume();
    // Either verdict is acceptable for this first datagram, which crossed the change; it only has
    // to be answered.
    ASSERT_TRUE(waitFor([&] { return verdictOf(rig, 1).has_value(); }));
    // Gives anything the first datagram started under the old list time to take effect, so that a
    // wrong leftover would show below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rig.platform.diverter.Arrive(Role::UDP, synthetic::udp(kClient, 44000, kReal, 3478));
    ASSERT_TRUE(waitFor([&] { return verdictOf(rig, 2).has_value(); }));
    EXPECT_EQ(verdictOf(rig, 2)->verdict, c.want)
        << "the datagram after Update returned (Reinject: let go, decided; Drop: carried)";
    // Zero for the program taken off the list: a session opened under the old rules must not
    // survive the update.
    EXPECT_EQ(e.udp().Count(), c.sessions);
    e.Stop();
  }
}

// A program that becomes listed although the options stay the same (the whitelist's signature
// policy changed): its ongoing UDP flows must be decided again.
TEST(Engine, AProgramListedAnewUnderTheSameOptionsForgetsKeptVerdicts) {
  Rig rig;
  linuxLike(rig);
  rig.processes.snap = {{200, 1, "app.exe"}};
  rig.processes.paths = {{200, "/opt/app.exe"}};
  std::atomic<bool> needSign{true};
  // The policy is asked through a flag, so the test can change it later without touching the
  // options.
  rig.trust.SetRequireSign([&](std::string_view) { return needSign.load(); });
  std::atomic<int> forgets{0};
  rig.platform.diverter.onForget = [&] { ++forgets; };
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  ASSERT_TRUE(e.procs().PIDs().empty()) << "unsigned: not listed";
  needSign = false;
  // The options equal those given to Start, so comparing options alone would find nothing to do.
  // That app.exe is now listed has to be enough to forget.
  ASSERT_TRUE(e.Update(appOptions()));
  ASSERT_FALSE(e.procs().PIDs().empty()) << "listed now";
  e.Stop();
  EXPECT_EQ(forgets.load(), 2) << "app.exe became listed, yet its decided UDP flows were kept";
}

// Both network loops, the settings changing under them, then a stop: nothing is misused, and the
// TSan build sees no race.
TEST(Engine, BothNetworkLoopsTakePacketsWhileTheSettingsChange) {
  Rig rig;
  linuxLike(rig);
  rig.processes.snap = {{200, 1, "app.exe"}, {300, 1, "other.exe"}};
  rig.processes.paths = {{200, "/opt/app.exe"}, {300, "/opt/other.exe"}};
  // Even numbers belong to app.exe and odd ones to other.exe, for UDP ports 44000 to 44019 and TCP
  // ports 5000 to 5019. Whichever list is in force, half of these flows are listed.
  for (uint16_t i = 0; i < 20; ++i) {
    uint32_t pid = i % 2 ? 300 : 200;
    rig.sockets.udp4.push_back({static_cast<uint16_t>(44000 + i), pid});
    rig.sockets.owners.push_back(proc::ownerRow(proc::kTcpSynSent, kClient,
                                                static_cast<uint16_t>(5000 + i), kReal, 443, pid));
  }
  Engine e(rig.deps());
  ASSERT_TRUE(e.Start(appOptions()));
  std::atomic<bool> stop{false};
  std::atomic<int> sentUDP{0}, sentTCP{0};
  std::jthread udpFeed([&] {
    // The feed runs over 25 ports while only 20 have an owner, so packets whose program cannot be
    // found are mixed in.
    for (int i = 0; !stop; ++i) {
      rig.platform.diverter.Arrive(
          Role::UDP, synthetic::udp(kClient, static_cast<uint16_t>(44000 + i % 25), kReal, 3478));
      ++sentUDP;
      // Every fiftieth round waits for the loop to catch up, which keeps the feed from running far
      // ahead of it.
      if (i % 50 == 0) rig.platform.diverter.WaitTaken(Role::UDP);
    }
  });
  std::jthread tcpFeed([&] {
    for (int i = 0; !stop; ++i) {
      rig.platform.diverter.Arrive(
          Role::Network, synthetic::tcp(kClient, static_cast<uint16_t>(5000 + i % 25), kReal, 443));
      ++sentTCP;
      if (i % 50 == 0) rig.platform.diverter.WaitTaken(Role::Network);
    }
  });
  // The list changes with every step and the mode with every third, so the combinations repeat
  // after six: step 0 isolates with app.exe, step 1 proxies other.exe, step 3 isolates with
  // other.exe.
  for (int i = 0; i < 30; ++i) {
    Options o = appOptions();
    if (i % 2) o.Apps = {"other.exe"};
    if (i % 3 == 0) o.Mode = "isolate";
    ASSERT_TRUE(e.Update(o));
    // Moves the Rig's clock 60 ms a step, 1.8 s over the loop, so that work depending on elapsed
    // time comes due while packets are passing.
    rig.clock.advance(std::chrono::milliseconds(60));
  }
  stop = true;
  // Both feeds end before Stop, so no packet is offered to a closed capture.
  udpFeed.join();
  tcpFeed.join();
  e.Stop();
  // Shows that packets were really offered; with none, the checks below would pass without testing
  // anything.
  EXPECT_GT(sentUDP.load(), 0);
  EXPECT_GT(sentTCP.load(), 0);
  EXPECT_EQ(rig.platform.diverter.OpenCaptures(), 0);
  EXPECT_TRUE(rig.platform.diverter.Misuse().empty());
}

}  // namespace
}  // namespace zorv::appproxy
