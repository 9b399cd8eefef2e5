/*
 * Runs the vv engine against local proxy servers and echo peers, from a node's configuration to
 * the bytes that come back. The fixture installs the core engine as the process-wide factory; a
 * test then publishes a node's JSON through `SetBaseConfigSource`, and a `TunnelManager` has the
 * engine built from it when it connects, so the source must be set first. Refused nodes are
 * checked by their exact error text and by an origin that must count no connection. Other tests
 * call `newEngine` directly to look at the instance behind it, or wrap a stub connection in
 * `engineConn`.
 */
#include "engine/proxy/vv/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "engine/log/logger.h"
#include "engine/proxy/directdial.h"
#include "engine/proxy/tests/testutil.h"
#include "engine/proxy/vv/region.h"
#include "tests/support/peers.h"

namespace zorv::vv {
namespace {

namespace asio = boost::asio;
namespace ts = testsupport;
using proxy::testing::runSync;

// A node as the service hands it out: a direct outbound and one socks outbound.
std::string node(const std::string& socksAddr, std::string_view extra = "") {
  auto colon = socksAddr.rfind(':');
  return fmt::format(R"({{"outbounds":[{{"tag":"direct","protocol":"freedom"}},
      {{"tag":"proxy","protocol":"socks","settings":{{"servers":[{{"address":"{}","port":{}}}]}}{}}}]}})",
                     socksAddr.substr(0, colon), socksAddr.substr(colon + 1), extra);
}

// Collects the answer until a read fails, which is also how the end of the stream shows, so bytes
// after the expected line would appear in the result. A broken connection yields the text received
// so far.
std::string exchange(std::unique_ptr<proxy::Conn> c) {
  // The coroutine reaches `c` through the closure, a temporary that lives to the end of this full
  // expression. That is long enough because `runSync` returns the finished string.
  return runSync([&]() -> asio::awaitable<std::string> {
    co_await c->write_all("hello\n");
    std::string got;
    std::array<char, 64> buf;
    for (;;) {
      auto n = co_await c->read_some(buf);
      if (!n) break;
      got.append(buf.data(), *n);
    }
    c->close();
    co_return got;
  }());
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setRegionFlagsForTest(false, false);
    InstallCoreEngine();
  }
  // The factory, the node source and the region flags are process-wide, so they are reset for
  // tests that run later in the same binary.
  void TearDown() override {
    SetBaseConfigSource(nullptr);
    proxy::SetEngineFactory(nullptr);
    setRegionFlagsForTest(true, false);
  }
};

TEST_F(EngineTest, TunnelsReachTheUpstreamThroughTheNode) {
  ts::TempDir dir;
  auto dante = ts::startDante(dir);
  ASSERT_TRUE(dante) << dante.error().text();
  auto socks = ts::startMicrosocks("bob", "pw-socks");
  ASSERT_TRUE(socks) << socks.error().text();
  auto tiny = ts::startTinyproxy(dir, "alice", "pw-http");
  ASSERT_TRUE(tiny) << tiny.error().text();
  ts::TcpServer origin(ts::answerLineEcho);
  SetBaseConfigSource([n = node((*dante)->addr())] { return n; });

  struct Case {
    config::ProxyConfig upstream;
    std::string description;
  };
  // A SOCKS5 upstream is chained inside the core and leaves the description at the engine's own
  // masked form. An HTTP upstream is a layer outside the engine, so it is listed in front, its
  // credentials replaced by "***".
  const Case cases[] = {
      {{"", "", "", "noproxy"}, "zorv(***)"},
      {{(*socks)->addr(), "bob", "pw-socks", "socks5"}, "zorv(***)"},
      {{(*tiny)->addr(), "alice", "pw-http", "http"},
       "http(http://***@" + (*tiny)->addr() + ") -> zorv(***)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream.Protocol);
    // The origin's counter runs on through the loop, so each case measures from its own starting
    // value and expects exactly one connection more.
    int before = origin.accepted();
    proxy::TunnelManager tm(std::make_shared<const config::ProxyConfig>(c.upstream));
    auto t = runSync(tm.Connect(origin.addr()));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->description, c.description);
    EXPECT_EQ(exchange(std::move(t->conn)), "echo:hello\n");
    EXPECT_EQ(origin.accepted(), before + 1);
  }
}

// A SOCKS5 client that waits for each answer has its connection readied only once its target
// has passed the checks, and asks for it at once. The first client finds the node not yet known
// to read bytes sent ahead, so nothing is readied and it dials its own while the node is asked in
// the background; the clients after it meet that question in flight, then its answer.
TEST_F(EngineTest, ConnectionReadiedJustBeforeItsRequestReachesTheUpstream) {
  ts::TempDir dir;
  auto dante = ts::startDante(dir);
  ASSERT_TRUE(dante) << dante.error().text();
  auto socks = ts::startMicrosocks("bob", "pw-socks");
  ASSERT_TRUE(socks) << socks.error().text();
  ts::TcpServer origin(ts::answerLineEcho);
  SetBaseConfigSource([n = node((*dante)->addr())] { return n; });
  // What was learned about a proxy outlives the tunnel manager, so it is dropped here to let pass
  // 0 start from the unknown state, whatever ran before.
  proxy::forgetSocks5PipeliningForTest();
  proxy::TunnelManager tm(std::make_shared<const config::ProxyConfig>(
      config::ProxyConfig{(*socks)->addr(), "bob", "pw-socks", "socks5"}));
  // The local port whose clients these are.
  auto port = std::make_shared<int>();
  // The passes share one manager and one port and run strictly one after another, since `get()`
  // waits for each coroutine to finish.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // On a data loop, as a local port's clients are served.
    auto got = asio::co_spawn(
                   proxy::dataContext(),
                   [&]() -> asio::awaitable<std::string> {
                     // `Prepare` has to come first: its result is moved into `Connect`, which
                     // takes the readied connection from it if there is one.
                     auto prepared = tm.Prepare(co_await asio::this_coro::executor, port);
                     auto t = co_await tm.Connect(origin.addr(), std::move(prepared));
                     // Errors come back as text because gtest's ASSERT macros contain a plain
                     // `return`, which a coroutine may not have. The comparison outside then fails
                     // and prints the reason.
                     if (!t) co_return t.error().text();
                     t->conn->set_read_deadline(std::chrono::steady_clock::now() +
                                                std::chrono::seconds(10));
                     co_await t->conn->write_all("hello\n");
                     std::string got;
                     std::array<char, 64> buf;
                     // Reads may split the line, so pieces are joined until the newline. A failed
                     // read returns what had arrived followed by the error, which keeps both
                     // visible.
                     while (!got.ends_with('\n')) {
                       auto n = co_await t->conn->read_some(buf);
                       if (!n) co_return got + n.error().text();
                       got.append(buf.data(), *n);
                     }
                     t->conn->close();
                     co_return got;
                   }(),
                   asio::use_future)
                   .get();
    EXPECT_EQ(got, "echo:hello\n");
  }
  proxy::forgetSocks5PipeliningForTest();
}

TEST_F(EngineTest, UdpLeavesThroughTheNodesAssociate) {
  ts::TempDir nodeDir, upstreamDir;
  auto dante = ts::startDante(nodeDir);
  ASSERT_TRUE(dante) << dante.error().text();
  auto upstream = ts::startDante(upstreamDir);
  ASSERT_TRUE(upstream) << upstream.error().text();
  ts::UdpEcho echo;
  SetBaseConfigSource([n = node((*dante)->addr())] { return n; });
  // Without an upstream the node's association carries the datagrams; with a SOCKS5 upstream
  // the upstream's association is made through the node and travels inside its one.
  const config::ProxyConfig upstreams[] = {{"", "", "", "noproxy"},
                                           {(*upstream)->addr(), "", "", "socks5"}};
  for (const auto& up : upstreams) {
    SCOPED_TRACE(up.Protocol);
    proxy::TunnelManager tm(std::make_shared<const config::ProxyConfig>(up));
    auto got = runSync([&]() -> asio::awaitable<std::string> {
      std::string target = "127.0.0.1:" + std::to_string(echo.port());
      auto t = co_await tm.ConnectUDP(target);
      if (!t) co_return t.error().text();
      std::string_view d = "ping";
      auto w = co_await t->conn->write(std::span(d.data(), d.size()));
      if (!w.status) co_return w.status.error().text();
      // Datagrams can be lost without notice, so the wait for the echo is bounded.
      t->conn->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      std::array<char, 64> buf;
      auto n = co_await t->conn->read_some(buf);
      if (!n) co_return n.error().text();
      co_return std::string(buf.data(), *n);
    }());
    EXPECT_EQ(got, "ping");
  }
}

TEST_F(EngineTest, NodesTheCoreCannotServeNeverDial) {
  ts::TcpServer origin(ts::answerLineEcho);
  // The socks outbound points at the origin: any byte sent there would show as a connection.
  struct Case {
    std::string base;
    std::string want;
  };
  // Each message names the dialer, then the engine, then the reason. The two "streamSettings"
  // nodes fail while the configuration is loaded; the last node loads, but its single `freedom`
  // outbound connects directly and cannot serve as the upstream.
  const Case cases[] = {
      {"", "create dialer error: create vv engine failed: no vv base config available"},
      {node(origin.addr(), R"(,"streamSettings":{"network":"tcp","security":"tls"})"),
       "create dialer error: create vv engine failed: load vv config: outbound \"proxy\": "
       "unsupported security \"tls\""},
      {node(origin.addr(), R"(,"streamSettings":{"network":"ws"})"),
       "create dialer error: create vv engine failed: load vv config: outbound \"proxy\": "
       "unsupported transport \"ws\""},
      {R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})",
       "create dialer error: create vv engine failed: build chained config: no upstream outbound "
       "tag found in base config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // No source: the remote-configuration manager, which holds no node yet.
    if (c.base.empty()) {
      SetBaseConfigSource(nullptr);
    } else {
      SetBaseConfigSource([b = c.base] { return b; });
    }
    proxy::TunnelManager tm(
        std::make_shared<const config::ProxyConfig>(config::ProxyConfig{"", "", "", "noproxy"}));
    auto t = runSync(tm.Connect("example.test:443"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.want);
  }
  EXPECT_EQ(origin.accepted(), 0);
}

// A refused node says why once, however many connections meet it, and never with its secret.
TEST_F(EngineTest, RefusedNodeIsLoggedOnceWithoutItsSecret) {
  ts::TcpServer origin(ts::answerLineEcho);
  // A function-local static runs its initializer once per process, so repeating the test does not
  // initialize logging again.
  static bool logging = (log::Init(), true);
  (void)logging;
  auto logs = std::make_shared<proxy::testing::RecordingWriter>();
  log::detail::runLogger().setWriter(logs);
  // The port makes the value differ between runs, for example "pw-40123", so a match in the log
  // has no other likely origin.
  const std::string password = "pw-" + std::to_string(ts::freePort());
  auto colon = origin.addr().rfind(':');
  const std::string base = fmt::format(
      R"({{"outbounds":[{{"tag":"direct","protocol":"freedom"}},{{"tag":"proxy","protocol":"trojan",)"
      R"("settings":{{"servers":[{{"address":"127.0.0.1","port":{},"password":"{}"}}]}},)"
      R"("streamSettings":{{"security":"tls"}},"mux":{{"enabled":true}}}}]}})",
      origin.addr().substr(colon + 1), password);
  SetBaseConfigSource([base] { return base; });
  // Each pass has a new manager, so the single log line expected below cannot come from state kept
  // inside one manager.
  for (int i = 0; i < 3; ++i) {
    proxy::TunnelManager tm(
        std::make_shared<const config::ProxyConfig>(config::ProxyConfig{"", "", "", "noproxy"}));
    auto t = runSync(tm.Connect("example.test:443"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(),
              "create dialer error: create vv engine failed: load vv config: outbound \"proxy\": "
              "unsupported mux true");
  }
  int refusals = 0;
  for (const auto& l : logs->lines()) {
    if (l.find("[zorv] node refused: load vv config: outbound \"proxy\": unsupported mux true") !=
        std::string::npos) {
      ++refusals;
    }
    EXPECT_EQ(l.find(password), std::string::npos) << l;
  }
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(origin.accepted(), 0);
  log::detail::runLogger().setWriter(std::make_shared<log::ConsoleWriter>());
}

// Engines built one after another share the work of reading the node's configuration; one
// built after the node or the upstream changed must see the change.
TEST_F(EngineTest, EachEngineFollowsTheCurrentNodeAndUpstream) {
  // Lists "address:port" in outbound order. An outbound without servers, such as the direct one,
  // adds nothing, so a node with an upstream gives two entries, the node first.
  auto serverOf = [](const Engine& e) {
    const auto& outs = e.instance()->config().outbounds;
    std::vector<std::string> addrs;
    for (const auto& o : outs) {
      for (const auto& s : o.servers) addrs.push_back(s.address + ":" + std::to_string(s.port));
    }
    return addrs;
  };
  config::ProxyConfig up1{"127.0.0.1:1081", "", "", "socks5"};
  config::ProxyConfig up2{"127.0.0.1:1082", "", "", "socks5"};
  struct Step {
    const char* name;
    std::string node;
    const config::ProxyConfig* upstream;
    std::vector<std::string> want;
  };
  // Apart from the repeat, each step changes one input, so a result reused wrongly would show an
  // address from the step before. The engines are not dialled, and nothing needs to listen on
  // these ports.
  const Step steps[] = {
      {"first", "127.0.0.1:2001", &up1, {"127.0.0.1:2001", "127.0.0.1:1081"}},
      {"same again", "127.0.0.1:2001", &up1, {"127.0.0.1:2001", "127.0.0.1:1081"}},
      {"other upstream", "127.0.0.1:2001", &up2, {"127.0.0.1:2001", "127.0.0.1:1082"}},
      {"other node", "127.0.0.1:2002", &up2, {"127.0.0.1:2002", "127.0.0.1:1082"}},
      {"no upstream", "127.0.0.1:2002", nullptr, {"127.0.0.1:2002"}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    SetBaseConfigSource([n = node(st.node)] { return n; });
    auto e = newEngine(st.upstream);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(serverOf(**e), st.want);
  }
}

TEST_F(EngineTest, BadAddressesAndFailedDialsEndTheInstance) {
  std::string closed = "127.0.0.1:" + std::to_string(ts::freePort());
  SetBaseConfigSource([n = node(closed)] { return n; });
  struct Case {
    std::string network;
    std::string address;
    std::string wantPrefix;
  };
  // The first two addresses fail while being parsed, the third at the node, whose port has no
  // listener.
  const Case cases[] = {
      {"tcp", "example.test:http",
       R"(zorv: invalid port http: strconv.Atoi: parsing "http": invalid syntax)"},
      {"tcp", "no-port", "zorv: invalid address no-port: "},
      {"tcp", "example.test:443", "zorv dial example.test:443: outbound \"proxy\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each case needs a new engine, because a failed dial ends the instance it used.
    auto e = newEngine(nullptr);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ((*e)->String(), "zorv(***)");
    auto inst = (*e)->instance();
    auto r = runSync((*e)->Dial(c.network, c.address));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.wantPrefix)) << r.error().text();
    // Only a dial that reached the core ends the instance.
    EXPECT_EQ(inst->Running(), c.wantPrefix.starts_with("zorv: ")) << r.error().text();
  }
}

// Counts closes, so the instance-closing side of engineConn can be observed.
class countingConn final : public proxy::Conn {
 public:
  // The counter belongs to the test because `engineConn` owns this connection and destroys it, and
  // the count must still be readable afterwards.
  explicit countingConn(int& closes) : closes_(closes) {}
  asio::awaitable<Result<size_t>> read_some(std::span<char>) override {
    co_return fail(Error("unused"));
  }
  asio::awaitable<proxy::Written> write(std::span<const char>) override {
    co_return proxy::Written{};
  }
  Status shutdown_send() override { return {}; }
  void close() override { ++closes_; }
  std::string local_endpoint() const override { return {}; }
  std::string remote_endpoint() const override { return {}; }
  void set_read_deadline(proxy::Deadline) override {}
  void set_write_deadline(proxy::Deadline) override {}

 private:
  int& closes_;
};

TEST(EngineConn, ClosesTheInstanceOnlyOnce) {
  int connCloses = 0;
  int instanceCloses = 0;
  {
    engineConn c(std::make_unique<countingConn>(connCloses), [&] { ++instanceCloses; });
    c.close();
    c.close();
    // The second `close` still reaches the wrapped connection but must not run the instance
    // callback again, hence 1 here and 2 below.
    EXPECT_EQ(instanceCloses, 1);
    EXPECT_EQ(connCloses, 2);
  }
  // Dropping it without a close still ends the instance, once.
  {
    engineConn c(std::make_unique<countingConn>(connCloses), [&] { ++instanceCloses; });
  }
  // The counter is not reset between the blocks: one from the first wrapper plus one from the
  // destructor of the second.
  EXPECT_EQ(instanceCloses, 2);
}

}  // namespace
}  // namespace zorv::vv
