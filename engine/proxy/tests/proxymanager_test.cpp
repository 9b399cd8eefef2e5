/*
 * Drives the proxy manager through its public calls against a real store file and real loopback
 * sockets. The fixture supplies hooks that replace the per-application engine, the application
 * names, the tunnel state and process exit, so tests can force failures and count calls. Results
 * are checked from three sides: what the manager returns, what the store file holds, and whether a
 * port accepts connections. Settings and region flags are set before a manager is opened. One test
 * puts the real per-application engine on a fake driver instead of the scripted one.
 */
#include "engine/proxy/proxymanager.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/appproxy/engine.h"
#include "engine/appproxy/proc/tests/fake_procsys.h"
#include "engine/appproxy/proc/tests/fake_socktable.h"
#include "engine/appproxy/tests/fake_platform.h"
#include "engine/common/settings.h"
#include "engine/proxy/vv/region.h"

namespace zorv::proxy {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// A per-application engine that listens on a real loopback port and fails when told to.
class FakeAppEngine final : public appproxy::AppProxyEngine {
 public:
  // Lives in the fixture rather than in the engine, so the counts and the last options survive
  // when the manager discards one engine and asks the hook for another.
  struct Script {
    std::atomic<int> starts{0}, updates{0}, stops{0};
    bool failUpdate = false;
    bool failStart = false;
    appproxy::Options last;
  };
  explicit FakeAppEngine(Script& s) : s_(s) {}
  Status Start(const appproxy::Options& o) override {
    s_.starts++;
    if (s_.failStart) return fail(Error("请用管理员身份运行"));
    s_.last = o;
    // Port 0 lets the system pick a free port, which Port() then reads back from the listener.
    // Nothing calls accept: a listening socket is enough for a client's connect to succeed.
    listener_.emplace(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return {};
  }
  Status Update(const appproxy::Options& o) override {
    s_.updates++;
    // Returns before `last` is assigned, so after a failed update `last` still shows the options
    // of the previous success. New options seen there must have come through a later Start.
    if (s_.failUpdate) return fail(Error("driver went away"));
    s_.last = o;
    return {};
  }
  void Stop() override {
    s_.stops++;
    listener_.reset();
  }
  int Port() const override { return listener_ ? listener_->local_endpoint().port() : 0; }

 private:
  Script& s_;
  boost::asio::io_context io_;
  std::optional<tcp::acceptor> listener_;
};

// Starts unloaded, and a fetch both counts itself and marks the names loaded. A test that wants
// another fetch to be possible has to clear `loaded` again.
class FakeAppNames final : public AppNameSource {
 public:
  bool AppNamesLoaded() override { return loaded; }
  Status FetchAppNameWhitelist(std::chrono::seconds) override {
    fetches++;
    loaded = true;
    return {};
  }
  // The comparison is exact and lower-case, so a name such as " Chrome.EXE" matches only if the
  // manager has trimmed and lowered it first.
  bool Known(const std::string& n) override { return n == "chrome.exe" || n == "cursor.exe"; }
  Result<std::vector<std::string>> ListAppNames() override {
    return std::vector<std::string>{"chrome.exe", "cursor.exe"};
  }
  bool loaded = false;
  int fetches = 0;
};

// Tells whether something listens on the loopback port. The error_code overload turns a refused
// connection into false instead of an exception.
bool canConnect(int port) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flags outlast a test, and one test here turns the first one on, so each test starts by
    // clearing both.
    vv::setRegionFlagsForTest(false, false);
    // Process id plus test name keeps test processes running side by side from sharing a state.db.
    dir_ = fs::path(testing::TempDir()) /
           ("mgr_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Settings s;
    // The same 32-character key is passed wherever a test opens the store directly; change them
    // together.
    s.storeKey = std::string(32, 'k');
    setSettings(s);
  }
  void TearDown() override {
    // The manager must go before the fixture's members do: its hooks point at script_, names_ and
    // exits_, which are declared after mgr_ and would otherwise be destroyed first.
    mgr_.reset();
    fs::remove_all(dir_);
  }
  ManagerHooks hooks() {
    ManagerHooks h;
    h.newAppEngine = [this] { return std::make_unique<FakeAppEngine>(script_); };
    h.appNames = [this]() -> AppNameSource& { return names_; };
    h.tunEnabled = []() -> Result<api::TunState> { return api::TunState{}; };
    h.exitProcess = [this] { exits_++; };
    h.shutdownDelay = std::chrono::milliseconds(1);
    return h;
  }
  // Drops the previous manager before creating the next, so two of them do not hold the same
  // state.db. Port 0 in the listen address again leaves the choice to the system.
  Manager& open() {
    mgr_.reset();
    auto m = NewManager("127.0.0.1:0", (dir_ / "state.db").string(), hooks());
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    mgr_ = std::move(*m);
    return *mgr_;
  }
  // Reads through a store handle of its own, so tests see what was persisted, not what the manager
  // keeps in memory.
  std::vector<store::Entry> rows(const std::string& user) {
    auto st = store::Store::Open((dir_ / "state.db").string(), std::string(32, 'k'));
    auto list = (*st)->List(user, "");
    (void)(*st)->Close();
    return *list;
  }

  fs::path dir_;
  std::unique_ptr<Manager> mgr_;
  FakeAppEngine::Script script_;
  FakeAppNames names_;
  std::atomic<int> exits_{0};
};

config::ProxyConfig upstream(std::string protocol, std::string addr = "127.0.0.1:1080") {
  return {std::move(addr), "user", "secret", std::move(protocol)};
}

TEST_F(ManagerTest, SameUpstreamUnderAnotherProtocolReusesOnePortAndRow) {
  Manager& m = open();
  EXPECT_EQ(m.Add(upstream("socks5")).error().text(), "no active user, call switch_user first");
  ASSERT_TRUE(m.SwitchUser("u1"));
  auto a = m.Add(upstream("socks5"));
  auto b = m.Add(upstream("http"));
  ASSERT_TRUE(a && b);
  // Address and credentials match and only the protocol differs, so the second Add returns the
  // first one's port. The three successful adds in this test therefore leave two rows.
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(canConnect(*a));
  auto c = m.Add(upstream("socks5", "127.0.0.1:1081"));
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(rows("u1").size(), 2u);
  EXPECT_EQ(m.List("127.0.0.1").size(), 2u);
  // The filter is not resolved as a host name: "localhost" finds nothing although the entries are
  // on 127.0.0.1.
  EXPECT_TRUE(m.List("localhost").empty());
}

TEST_F(ManagerTest, RestoreKeepsLowerIdOfDuplicateRows) {
  {
    auto st = store::Store::Open((dir_ / "state.db").string(), std::string(32, 'k'));
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->SetActiveUser("u1"));
    store::Entry first{0, "u1", 0, upstream("socks5")};
    store::Entry dup{0, "u1", 0, upstream("http", "127.0.0.1:1080")};
    ASSERT_TRUE((*st)->Save(first));
    ASSERT_TRUE((*st)->Save(dup));
    // Both entries were built with ID 0, so this relies on Save writing the assigned ID back. It
    // also confirms that the socks5 row is the lower one, which the test expects to survive.
    ASSERT_LT(first.ID, dup.ID);
    (void)(*st)->Close();
  }
  Manager& m = open();
  ASSERT_TRUE(m.Restore());
  auto left = rows("u1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Proxy.Protocol, "socks5");
  EXPECT_EQ(m.List("").size(), 1u);
  EXPECT_EQ(m.List("")[0].Port, left[0].Port);
}

TEST_F(ManagerTest, TakenStoredPortFallsBackAndAlertsOnce) {
  boost::asio::io_context io;
  // Stays open for the whole test, so the stored port cannot be bound during Restore.
  tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  int taken = holder.local_endpoint().port();
  {
    auto st = store::Store::Open((dir_ / "state.db").string(), std::string(32, 'k'));
    ASSERT_TRUE((*st)->SetActiveUser("u1"));
    store::Entry e{0, "u1", taken, upstream("socks5")};
    ASSERT_TRUE((*st)->Save(e));
    (void)(*st)->Close();
  }
  Manager& m = open();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.Restore());
  std::string err = testing::internal::GetCapturedStderr();
  auto left = rows("u1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].Port, taken);
  std::string want = fmt::format(
      "[ALERT] fixed port bind failed: expected_port={} actual_port={} "
      "proxy=socks5://***@127.0.0.1:1080 err=",
      taken, left[0].Port);
  // Position 0 means the alert opens the captured output. The expected text ends at "err=" because
  // the system's wording after it varies.
  EXPECT_EQ(err.find(want), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(err.find("secret"), std::string::npos);
}

TEST_F(ManagerTest, SwitchingToNoUserStopsEveryPortAndKeepsRows) {
  Manager& m = open();
  ASSERT_TRUE(m.SwitchUser("u1"));
  int port = *m.Add(upstream("socks5"));
  ASSERT_TRUE(canConnect(port));
  ASSERT_TRUE(m.SwitchUser(""));
  EXPECT_FALSE(canConnect(port));
  EXPECT_EQ(m.ActiveUser(), "");
  EXPECT_EQ(rows("u1").size(), 1u);
  // Back to the user: the same port returns.
  ASSERT_TRUE(m.SwitchUser("u1"));
  EXPECT_TRUE(canConnect(port));
  // Picks a port the manager does not own, as only one is running. The neighbour of 65535 would be
  // 65536, which is out of range, so 1 is used then.
  EXPECT_EQ(m.Remove(port + 1 == 65536 ? 1 : port + 1).error().text(),
            fmt::format("proxy port {} does not exist", port + 1 == 65536 ? 1 : port + 1));
  // Port 0 is not looked up as a port number: the call succeeds and the user's rows are gone.
  ASSERT_TRUE(m.Remove(0));
  EXPECT_TRUE(rows("u1").empty());
}

TEST_F(ManagerTest, FailedUpdateRestartsThePerApplicationEngine) {
  Manager& m = open();
  names_.loaded = true;
  EXPECT_EQ(m.SetProxyMode("isolate").error().text(),
            "app proxy not configured, call set_app_proxy first");
  // Mode "app" without applications stays idle.
  EXPECT_EQ(*m.SetAppProxy(upstream(" SOCKS5 ")), 0);
  EXPECT_EQ(script_.starts, 0);
  // Four names become one: the first two are equal after trimming and lowering, the empty one is
  // dropped, and mstsc.exe is left out without an error even though the fake whitelist lacks it.
  auto port = m.SetAppProxyApps({" Chrome.EXE", "chrome.exe", "mstsc.exe", ""});
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_GT(*port, 0);
  EXPECT_EQ(script_.last.Apps, std::vector<std::string>{"chrome.exe"});
  EXPECT_EQ(script_.last.ProxyPort, 1080);
  EXPECT_EQ(script_.last.Label, "socks5://***@127.0.0.1:1080");
  EXPECT_TRUE(script_.last.ForwardUDP);

  script_.failUpdate = true;
  // "3" is accepted as another spelling of "isolate", as the options of the restarted engine show
  // below.
  auto again = m.SetProxyMode("3");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(script_.updates, 1);
  EXPECT_EQ(script_.stops, 1);
  // One start came from setting the applications, the second from the restart after the failed
  // update.
  EXPECT_EQ(script_.starts, 2);
  EXPECT_EQ(script_.last.Mode, "isolate");

  // The error names just the unknown applications, in the order given; chrome.exe is known and is
  // not listed.
  EXPECT_EQ(m.SetAppProxyApps({"notepad.exe", "chrome.exe", "x.exe"}).error().text(),
            "invalid app, not in whitelist: notepad.exe, x.exe");
}

TEST_F(ManagerTest, AppRoutesDriveTheEngineOnAFakeDriver) {
  appproxy::FakePlatform platform;
  appproxy::proc::FakeSocketTables sockets;
  appproxy::proc::FakeProcessTable processes;
  appproxy::proc::FakeExeTrust files;
  appproxy::proc::Trust trust{files};
  FakeClock clock;
  auto h = hooks();
  h.newAppEngine = [&] {
    return std::make_unique<appproxy::Engine>(appproxy::EngineDeps{
        .platform = platform,
        .sockets = sockets,
        .processes = processes,
        .trust = trust,
        .clock = clock,
        .fake = std::make_shared<appproxy::fakedns::Map>(),
        .resolvers = [] { return std::vector<uint32_t>{}; },
    });
  };
  // Declared after the fakes that the hook captures by reference, so the manager and its engine
  // are destroyed before them.
  auto made = NewManager("127.0.0.1:0", (dir_ / "state.db").string(), h);
  ASSERT_TRUE(made);
  Manager& m = **made;
  names_.loaded = true;
  using appproxy::divert::Role;

  EXPECT_EQ(*m.SetAppProxy(upstream("socks5")), 0);
  EXPECT_EQ(platform.diverter.OpenCaptures(), 0);
  auto port = m.SetAppProxyApps({"chrome.exe"});
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_TRUE(canConnect(*port));
  EXPECT_EQ(platform.diverter.OpenCaptures(), 4);

  auto same = m.SetProxyMode("isolate");
  ASSERT_TRUE(same) << same.error().text();
  // The same port, four captures still open and no driver stop together show that the mode changed
  // in place, without a restart.
  EXPECT_EQ(*same, *port);
  EXPECT_EQ(platform.diverter.OpenCaptures(), 4);
  EXPECT_EQ(platform.driverStops.load(), 0);

  // Traffic keeps flowing through the engine's first form.
  platform.diverter.Arrive(Role::Network, {0x45, 0, 0, 20});
  // Waits until the packet has been taken, so the stop below happens on an engine that has already
  // handled traffic.
  platform.diverter.WaitTaken(Role::Network);

  ASSERT_TRUE(m.StopAppProxy());
  EXPECT_EQ(platform.diverter.OpenCaptures(), 0);
  EXPECT_EQ(platform.driverStops.load(), 1);
  EXPECT_FALSE(canConnect(*port));
  EXPECT_TRUE(platform.diverter.Misuse().empty());
}

TEST_F(ManagerTest, AppNamesAreFetchedOnceWhenMissingAndSkippedOverseas) {
  Manager& m = open();
  ASSERT_TRUE(m.SetAppProxy(upstream("http")));
  ASSERT_TRUE(m.SetAppProxyApps({"cursor.exe"}));
  EXPECT_EQ(names_.fetches, 1);
  vv::setRegionFlagsForTest(true, false);
  // With the names unloaded again, a fetch count that stays at 1 can only come from the region
  // flag. "anything.exe" being accepted shows that the whitelist check is skipped as well.
  names_.loaded = false;
  ASSERT_TRUE(m.SetAppProxyApps({"anything.exe"}));
  EXPECT_EQ(names_.fetches, 1);
  EXPECT_FALSE(script_.last.ForwardUDP);
}

TEST_F(ManagerTest, ShutdownTwiceExitsOnce) {
  Manager& m = open();
  m.Shutdown();
  m.Shutdown();
  while (exits_.load() == 0) std::this_thread::yield();
  // The exit delay is 1 ms in these hooks, so 50 ms leaves ample time for a second exit to show
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(exits_.load(), 1);
}

TEST(ManagerHelpers, ValidateTargetProxy) {
  struct Case {
    config::ProxyConfig in;
    std::string err;  // empty: valid
  };
  // An upstream of "noproxy" needs no address, and protocols are accepted in any case and with
  // blanks around them. An address of blanks counts as missing, while "h" fails for lack of a
  // port.
  const Case cases[] = {
      {{"", "", "", " NoProxy "}, ""},
      {{"h:1", "", "", "HTTP"}, ""},
      {{"  ", "", "", "socks5"}, "proxy addr is required"},
      {{"h", "", "", "socks5"}, "invalid proxy addr: address h: missing port in address"},
      {{"h:1", "", "", "ftp"}, "unsupported target proxy protocol: ftp"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.in.Protocol + " " + c.in.Addr);
    auto ok = validateTargetProxy(c.in);
    EXPECT_EQ(ok ? "" : ok.error().text(), c.err);
  }
  // 70000 is above the highest port, 65535, so the address is refused even though it has the
  // host:port form.
  auto bad = appOptions({"h:70000", "", "", "http"}, {}, "app");
  EXPECT_EQ(bad.error().text(), "invalid proxy addr");
  auto none = appOptions({"", "", "", "noproxy"}, {}, "app");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ProxyPort, 0);
}

}  // namespace
}  // namespace zorv::proxy
