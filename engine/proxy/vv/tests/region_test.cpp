/*
 * Checks how the program decides whether it is overseas: first whether another TUN is active, by
 * adapter name and then by the route to known addresses, and otherwise by the country that lookup
 * services report. The table tests feed a `FakeNetInventory`, the lookup tests talk to
 * `FakeControlServers` over TLS, and the system tests build real interfaces in a forked child's
 * network namespace. The region flags, the inventory and the settings are global, so the fixtures
 * reset them around each test.
 */
#include "engine/proxy/vv/region.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "engine/common/settings.h"
#include "engine/proxy/vv/tests/fake_netinventory.h"
#include "tests/support/controlpeers.h"

namespace zorv::vv {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeControlServers;

TEST(TunName, MatchesTunnelWordsAndTokens) {
  struct Case {
    const char* text;
    bool want;
  };
  // "tun" counts when it stands apart and has at most digits behind it: the underscore in
  // "my_tun12" separates, while the letter in "tunA" spoils the match. "wintun" matches by itself
  // but not after "Microsoft".
  constexpr Case kCases[] = {
      {"wintun", true},
      {"Ethernet (tun0)", true},
      {"WireGuard Tunnel", true},
      {"tun", true},
      {"my_tun12", true},
      {"xtunnel", false},
      {"tunnel", false},
      {"tunA", false},
      {"Microsoft Wi-Fi Direct Virtual Adapter", false},
      {"Microsoft Wintun", false},
      {"  ", false},
      {"Ethernet", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looksLikeTunAdapter(c.text), c.want);
  }
}

TEST(TunName, OnlyAdaptersThatAreUpCount) {
  FakeNetInventory inv;
  // The third field says whether the adapter is up. This "wintun" is down, so the result is the
  // empty name, which means none was found.
  inv.adapterList = {{"wintun", "", false}, {"Ethernet", "Intel NIC", true}};
  EXPECT_EQ(*namedTunAdapter(inv), "");
  inv.adapterList.push_back({"", "Clash Tunnel Adapter", true});
  EXPECT_EQ(*namedTunAdapter(inv), "Clash Tunnel Adapter");
  inv.adapterList.push_back({"Local Area Connection 3", "WireGuard", true});
  // Inserted at the front to show that the first match in list order wins. The match is on the
  // description "wintun", yet the adapter's name is what gets reported; the description stands in
  // only when the name is empty, as above.
  inv.adapterList.insert(inv.adapterList.begin(), {"Local Area Connection 2", "wintun", true});
  EXPECT_EQ(*namedTunAdapter(inv), "Local Area Connection 2");
}

// `hw` fills the last two fields together. The interface type is fixed, which is why the loopback
// case below builds its row by hand.
InterfaceRow row(uint32_t index, std::string alias, std::string desc = "", bool hw = false) {
  return InterfaceRow{index, 53, std::move(alias), std::move(desc), hw, hw};
}

TEST(TunRoute, CountsOnlyVirtualInterfacesThatAreNotHostAdapters) {
  FakeNetInventory inv;
  inv.routes = {{"1.1.1.1", 7}, {"8.8.8.8", 7}, {"2001:4860:4860::8888", 7}};
  struct Case {
    InterfaceRow row;
    bool enabled;
    std::string name;
  };
  // The reported name falls back from alias to description to the index, so a row with neither
  // gives "ifindex 7". Hardware, loopback and "vEthernet" rows carry the route too, but do not
  // count as a TUN.
  std::vector<Case> cases = {
      {row(7, "vEthernet (Default Switch)"), false, ""},
      {row(7, "MyVPN"), true, "MyVPN"},
      {row(7, "", "Some VPN adapter"), true, "Some VPN adapter"},
      {row(7, ""), true, "ifindex 7"},
      {row(7, "Ethernet", "", true), false, ""},
      {InterfaceRow{7, kIfTypeSoftwareLoopback, "lo", "", false, false}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.alias + "|" + c.row.description);
    inv.rows = {{7, c.row}};
    auto st = routeTunEnabled(inv);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->enabled, c.enabled);
    EXPECT_EQ(st->name, c.name);
  }
}

TEST(TunRoute, LaterProbesAreTriedWhenEarlierOnesFail) {
  FakeNetInventory inv;
  // Only the IPv6 probe has a route, so the two IPv4 probes must fail without ending the check.
  inv.routes = {{"2001:4860:4860::8888", 9}};
  inv.rows = {{9, row(9, "MyVPN")}};
  EXPECT_EQ(routeTunEnabled(inv)->name, "MyVPN");
  inv.routes.clear();
  // When no probe finds a route, the error of the last one tried is returned.
  EXPECT_EQ(routeTunEnabled(inv).error().text(), "no route to 2001:4860:4860::8888");
}

class RegionTest : public testing::Test {
 protected:
  void SetUp() override { setRegionFlagsForTest(false, false); }
  void TearDown() override {
    setNetInventoryForTest(nullptr);
    setRegionFlagsForTest(false, false);
    setSettings(Settings{});
  }
  // The test keeps a share of the inventory it installs, so tables changed later are seen by the
  // next check.
  std::shared_ptr<FakeNetInventory> useInventory() {
    auto inv = std::make_shared<FakeNetInventory>();
    setNetInventoryForTest(inv);
    return inv;
  }
};

TEST_F(RegionTest, TunEnabledRewritesTheFlagOnlyOnSuccess) {
  auto inv = useInventory();
  // The name check settles this without a route, so `routes` can stay empty.
  inv->adapterList = {{"wintun", "", true}};
  setRegionFlagsForTest(true, false);
  EXPECT_TRUE(IsOverseas());
  EXPECT_EQ(TunEnabled()->name, "wintun");
  EXPECT_FALSE(IsOverseas());

  inv->adapterList.clear();
  inv->adaptersErr = Error("adapters unavailable");
  auto failed = TunEnabled();
  ASSERT_FALSE(failed);
  // Neither check can answer here, and the error reported is the one from the adapter list, not
  // the missing route.
  EXPECT_EQ(failed.error().text(), "adapters unavailable");
  EXPECT_FALSE(IsOverseas()) << "a failed check keeps the flag";

  inv->adaptersErr.reset();
  inv->routes = {{"1.1.1.1", 1}};
  inv->rows = {{1, row(1, "Ethernet", "", true)}};
  EXPECT_FALSE(TunEnabled()->enabled);
  // A successful check that finds no TUN turns the flag on, just as finding one turned it off.
  EXPECT_TRUE(IsOverseas());
}

TEST_F(RegionTest, AnotherTunAtStartUpSkipsTheCountryLookup) {
  auto inv = useInventory();
  inv->adapterList = {{"Ethernet (tun0)", "", true}};
  Settings s;  // no lookup endpoints: a lookup would fail
  setSettings(s);
  EXPECT_TRUE(DetectOverseas(Context::background()));
  inv->adapterList.clear();
  // The same hardware route turned the flag on in the test before. Here a TUN was found by
  // `DetectOverseas` first, and that decision must outlast the TUN itself.
  inv->routes = {{"1.1.1.1", 1}};
  inv->rows = {{1, row(1, "Ethernet", "", true)}};
  EXPECT_FALSE(TunEnabled()->enabled);
  EXPECT_FALSE(IsOverseas()) << "the mainland policy holds until restart";
}

TEST(CountryBody, ReadsCodeCountryThenLocation) {
  struct Case {
    const char* body;
    const char* want;
  };
  // A blank "country_code" falls through to "country", and "USA" falls through as well because it
  // is not a two-letter code. In "location" the first element decides, and "中国香港" must be told
  // from its own prefix "中国". The code is trimmed but keeps its case.
  constexpr Case kCases[] = {
      {R"({"country_code":" us "})", "us"},
      {R"({"country_code":" ","country":"CN"})", "CN"},
      {R"({"country":"USA","data":{"location":["中国香港","x"]}})", "HK"},
      {R"({"data":{"location":["中国"]}})", "CN"},
      {R"({"data":{"location":["美国"]}})", "error: invalid country code"},
      {R"({"data":{"location":[]}})", "error: invalid country code"},
      {R"({"country_code":12})", "error: json: field \"country_code\" is not a string"},
      {R"({"country_code":"us")", "error: unexpected end of JSON input"},
      {"<html>", "error: invalid JSON at byte 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto r = countryCodeFromBody(c.body);
    EXPECT_EQ(r ? *r : "error: " + r.error().text(), c.want);
  }
  EXPECT_TRUE(isMainland(" cn "));
  EXPECT_FALSE(isMainland("us"));
}

class CountryLookupTest : public RegionTest {
 protected:
  void SetUp() override {
    RegionTest::SetUp();
    Settings s;
    s.extraCAFile = FakeControlServers::caFile();
    s.controlResolvers = {"127.0.0.1:9"};
    setSettings(s);
  }
  std::vector<std::string> endpoints() {
    const char* paths[] = {"/ip.json", "/json", "/", "/", "/json"};
    std::vector<std::string> out;
    // Index 0 gives host "geo1" with "/ip.json", index 4 gives "geo5" with "/json".
    for (int i = 0; i < 5; ++i)
      out.push_back(servers.origin("geo" + std::to_string(i + 1)) + paths[i]);
    return out;
  }
  FakeControlServers servers{"k"};
};

TEST_F(CountryLookupTest, FirstSuccessWinsAndTheOthersAreCancelled) {
  // `geo4` answers only after the three hanging requests have arrived, so the winner is sure to
  // have lookups in flight to cancel. `geo1` fails outright, which must not end the search.
  servers.setState(nlohmann::json::parse(R"({"geo": {
      "geo1": {"status": 500, "body": "down"}, "geo2": {"hang": true}, "geo3": {"hang": true},
      "geo4": {"body": {"data": {"location": ["中国香港"]}}, "waitFor": ["geo2", "geo3", "geo5"]},
      "geo5": {"hang": true}}})"));
  auto code = lookupCountryCode(Context::background(), endpoints());
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "HK");
  // The hanging lookups were really abandoned: their connections closed.
  EXPECT_TRUE(testsupport::waitFor([&] {
    int aborted = 0;
    for (const auto& e : servers.log()) aborted += e["aborted"].get<bool>() ? 1 : 0;
    return aborted == 3;
  })) << servers.log().dump();
  for (const auto& e : servers.log()) {
    EXPECT_EQ(e["httpVersion"], "2.0") << e.dump();
  }
}

// Arrival order depends on the machine, so the joined parts are compared as a set.
std::multiset<std::string> failureParts(const std::string& text) {
  // A multiset keeps equal messages apart by count. Text without the prefix comes back as a single
  // entry, so the failed comparison prints it.
  std::multiset<std::string> parts;
  std::string_view rest(text);
  constexpr std::string_view kPrefix = "国家查询都失败: ";
  if (!rest.starts_with(kPrefix)) return {"no prefix: " + text};
  rest.remove_prefix(kPrefix.size());
  while (true) {
    auto sep = rest.find("; ");
    // The part is stored before the end is tested, because the last one has no separator after it.
    // For "a; b", `find` gives 1, "a" is stored, three characters are dropped, and "b" goes in on
    // the next pass.
    parts.emplace(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  return parts;
}

TEST_F(CountryLookupTest, AllFailuresAreJoined) {
  servers.setState(nlohmann::json::parse(R"({"geo": {
      "geo1": {"status": 503, "body": "x"},
      "geo2": {"body": "not json"},
      "geo3": {"body": {"country": "USA"}},
      "geo4": {"status": 404, "body": "x"},
      "geo5": {"body": {"country_code": "  "}}}})"));
  auto eps = endpoints();
  auto code = lookupCountryCode(Context::background(), eps);
  ASSERT_FALSE(code);
  // Byte positions count from 1: in "not json" the "n" could begin `null`, so the "o" at byte 2 is
  // the first wrong one.
  EXPECT_EQ(failureParts(code.error().text()),
            (std::multiset<std::string>{
                eps[0] + ": ip lookup status 503", eps[1] + ": invalid JSON at byte 2",
                eps[2] + ": invalid country code", eps[3] + ": ip lookup status 404",
                eps[4] + ": invalid country code"}));
  EXPECT_EQ(lookupCountryCode(Context::background(), {}).error().text(), "没有可用的国家查询地址");
}

TEST_F(CountryLookupTest, TheDeadlineEndsEveryLookup) {
  servers.setState({{"geo", {{"geo1", {{"hang", true}}}, {"geo2", {{"hang", true}}}}}});
  auto eps = endpoints();
  eps.resize(2);
  // The limit covers the lookups together, and each endpoint still reports its own failure.
  auto code = lookupCountryCode(Context::background(), eps, 300ms);
  ASSERT_FALSE(code);
  std::multiset<std::string> want;
  for (const auto& ep : eps) want.insert(ep + ": Get \"" + ep + "\": context deadline exceeded");
  EXPECT_EQ(failureParts(code.error().text()), want);
}

TEST_F(CountryLookupTest, DetectOverseasFollowsTheExitCountry) {
  useInventory();  // no adapters, no routes: the TUN check fails and is only logged
  Settings s = settings();
  s.countryLookupEndpoints = {servers.origin("geo1") + "/ip.json"};
  setSettings(s);
  servers.setState({{"geo", {{"geo1", {{"body", {{"country_code", "us"}}}}}}}});
  EXPECT_TRUE(DetectOverseas(Context::background()));
  EXPECT_TRUE(IsOverseas());
  servers.setState({{"geo", {{"geo1", {{"body", {{"country", "CN"}}}}}}}});
  // The return value says that the lookup worked, not that the exit is abroad: "CN" also returns
  // true, and only the flag differs.
  EXPECT_TRUE(DetectOverseas(Context::background()));
  EXPECT_FALSE(IsOverseas());
  // Set to true first, so that the false expected below must come from the failed lookup and not
  // from the case before.
  setRegionFlagsForTest(true, false);
  servers.setState({{"geo", {{"geo1", {{"status", 500}}}}}});
  EXPECT_FALSE(DetectOverseas(Context::background()));
  EXPECT_FALSE(IsOverseas()) << "a failed lookup keeps the mainland policy";
}

TEST_F(CountryLookupTest, TLSNeedsTheTestCA) {
  Settings s = settings();
  s.extraCAFile.clear();
  setSettings(s);
  servers.setState({{"geo", {{"geo1", {{"body", {{"country_code", "us"}}}}}}}});
  auto code = lookupCountryCode(Context::background(), {servers.origin("geo1") + "/ip.json"});
  ASSERT_FALSE(code);
  // Only the word is searched for, since the rest of the message comes from the TLS library.
  EXPECT_NE(code.error().text().find("certificate"), std::string::npos) << code.error().text();
}

TEST_F(CountryLookupTest, ProxyVariablesAreIgnored) {
  servers.setState({{"geo", {{"geo1", {{"body", {{"country_code", "jp"}}}}}}}});
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  auto code = lookupCountryCode(Context::background(), {servers.origin("geo1") + "/ip.json"});
  // Cleared before the assertion, because a failing ASSERT returns at once and would leave the
  // variables set for later tests.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "jp");
}

// A real tun device that carries the route to the probes, in a network namespace of the test's
// own, is found through the route check (the device is down, so the name check passes it by).
TEST(TunSystem, ARealTunDeviceWithTheRouteIsFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The child takes the namespace change, so the test process keeps its own network. It leaves
  // through `_exit`, which skips the exit handlers and buffered output inherited from the parent.
  // The code tells the parent what failed: 2 for the namespace, 3 for the interface setup, 1 for a
  // wrong answer.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    if (std::system("ip link set lo up && ip tuntap add dev vpn7 mode tun && "
                    "ip link set vpn7 up && ip addr add 10.77.0.1/24 dev vpn7 && "
                    "ip route add default dev vpn7") != 0) {
      ::_exit(3);
    }
    setNetInventoryForTest(nullptr);
    auto st = TunEnabled();
    ::_exit(st && st->enabled && st->name == "vpn7" && !IsOverseas() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TunSystem, AContainersVethRouteIsNotAVPN) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    // Both address families get a default route through `eth7`, so the probes find a route and the
    // answer rests on the kind of interface.
    if (std::system("ip link set lo up && ip link add eth7 type veth peer name eth8 && "
                    "ip link set eth7 up && ip link set eth8 up && "
                    "ip addr add 10.78.0.1/24 dev eth7 && ip -6 addr add fd00:78::1/64 dev eth7 && "
                    "ip route add default via 10.78.0.2 dev eth7 && "
                    "ip -6 route add default via fd00:78::2 dev eth7") != 0) {
      ::_exit(3);
    }
    auto st = TunEnabled();
    ::_exit(st && !st->enabled ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TunSystem, LoopbackOnlyHasNoRouteAndNoTun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Code 2 covers both the namespace and the loopback setup here.
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) ::_exit(2);
    auto st = TunEnabled();
    // Every probe fails without a route, and no adapter name matches: an error.
    ::_exit(!st ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zorv::vv
