/*
 * Drives the engine service through its channels against a test engine, a separate program that
 * logs each request it gets. A test makes a service, signs an account in, calls channels, then
 * compares the answers, the events held by the recording sink, and the request log that routes()
 * and enginePid() read. Environment variables set before the engine starts choose its behaviour,
 * such as failing a request or keeping its ports in a store file. Restarts and recovery run on
 * other threads, so those checks poll with eventually() or closes_soon().
 */
#include "nativehost/engine/engine_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "nativehost/engine/tests/test_support.h"

namespace nativehost::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::port_accepts;
using testing::process_alive;

// An unusual text, so that finding it in an event or a saved file can only mean the password was
// passed on.
constexpr char kPassword[] = "pw-never-logged-71";

// Keeps each event in order of arrival. The mutex is needed because the service also pushes states
// while no channel call is running, as after an engine restart.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const json& args) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), args});
  }
  // Answers a copy, so a test can walk the list while more events arrive.
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<json> states() {
    std::vector<json> out;
    for (auto& [name, args] : events()) {
      if (name == "appProxy:stateChanged") out.push_back(args.at(0));
    }
    return out;
  }
  // Looks through the whole history, so a state that was replaced soon after still counts.
  bool sawState(const std::function<bool(const json&)>& want) {
    for (const auto& s : states()) {
      if (want(s)) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

// A full connect input with a fixed target; only the upstream address varies, which is what makes
// the engine open another port.
json connectInput(std::string addr = "127.0.0.1:1081") {
  return {{"target",
           {{"key", "static:static-ai:7"},
            {"source", "static"},
            {"product", "static-ai"},
            {"recordId", "7"},
            {"label", "127.0.0.1"},
            {"country", "US"}}},
          {"proxy",
           {{"addr", addr},
            {"user_name", "demo"},
            {"password", kPassword},
            {"protocol", "socks5"},
            {"proxy_ip", "127.0.0.1"},
            {"country", nullptr},
            {"create_time", nullptr},
            {"id", "7"}}}};
}

// Uses EXPECT rather than ASSERT because it returns a value: a refused call fails the test but
// lets it go on with a null value.
json ok(const Reply& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : json();
}

class EngineServiceTest : public ::testing::Test {
 protected:
  // The log variable is set before a service exists, so each engine started later inherits it.
  EngineServiceTest() : log_(dir_.path() / "requests.jsonl"), env_("FAKE_ZORVNET_LOG", log_) {}

  // The short restart delay keeps the restart tests fast, and the fixed clock lets connectedAt and
  // step times be compared exactly.
  std::unique_ptr<EngineService> makeService(std::chrono::milliseconds grace = 5s,
                                             std::chrono::milliseconds restart_delay = 20ms) {
    EngineServiceOptions o;
    o.engine.program = FAKE_ZORVNET;
    o.engine.restart_delay = restart_delay;
    o.saved_path = dir_.path() / "data" / "app-proxy.json";
    o.shutdown_grace = grace;
    o.now_ms = [] { return std::int64_t{1700000000000}; };
    return std::make_unique<EngineService>(sink_, std::move(o));
  }

  // Account 1001 connects and the desktop quits while connected, so the engine keeps the port
  // for its next start; answers that port.
  int portKeptAtQuit() {
    // Callers set FAKE_ZORVNET_STORE first, so that the next engine finds the port in the same
    // store. There is no disconnect before the shutdown, because that would close the port.
    auto service = makeService();
    ok(service->handle("appProxy:setAccount", json::array({"1001"})));
    int port =
        ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})))["relayPort"];
    ok(service->handle("native:shutdown", json::array()));
    return port;
  }

  // Each request the stand-in engine got: "<path>?<query>" and the body.
  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      std::string q = r["query"];
      out.push_back(r["path"].get<std::string>() + (q.empty() ? "" : "?" + q));
    }
    return out;
  }
  // The pid comes from the last logged request, so after a restart it still names the old engine
  // until the new one is asked something; 0 means no request yet.
  pid_t enginePid() {
    auto r = requests();
    return r.empty() ? 0 : r.back()["pid"].get<pid_t>();
  }

  // Comes first because log_ and env_ are built from its path; tests hold their services as
  // locals, which are gone before sink_.
  testing::TempDir dir_;
  std::string log_;
  testing::ScopedEnv env_;
  RecordingSink sink_;
};

// Whether `port` stops accepting within a few seconds. The stand-in engine never accepts on its
// ports, so each probe stays in the listen queue: a few probes only, lest it fill up.
bool closes_soon(int port) {
  // At most 15 waits of 200 ms, about 3 seconds.
  for (int i = 0; i < 15; ++i) {
    if (!port_accepts(port)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST_F(EngineServiceTest, RevisionsRiseAndEachChangeIsPushedOnce) {
  auto service = makeService();
  std::vector<json> answers;
  answers.push_back(ok(service->handle("appProxy:getState", json::array())));
  answers.push_back(ok(service->handle("appProxy:setAccount", json::array({"1001"}))));
  answers.push_back(ok(service->handle("appProxy:setMode", json::array({"isolation"}))));
  answers.push_back(ok(service->handle("appProxy:connect", json::array({connectInput(), "op-1"}))));
  answers.push_back(ok(service->handle("appProxy:setMode", json::array({"isolation"}))));
  answers.push_back(ok(service->handle("appProxy:disconnect", json::array())));
  EXPECT_EQ(answers[0]["revision"], 0);
  EXPECT_EQ(answers[0]["status"], "idle");
  // The answers' revisions are 0, 1, 2, 4, 4 and 6: connecting and disconnecting push two states
  // each, and the repeated mode none.
  for (std::size_t i = 1; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      // Setting the mode it already has changes nothing.
      EXPECT_EQ(answers[i]["revision"], answers[i - 1]["revision"]);
    } else {
      EXPECT_GT(answers[i]["revision"], answers[i - 1]["revision"]);
    }
  }
  auto pushed = sink_.states();
  // Revisions start at 0 and rise by one for each push, so the last revision equals the number of
  // pushes.
  ASSERT_EQ(pushed.size(), answers.back()["revision"].get<std::size_t>());
  for (std::size_t i = 0; i < pushed.size(); ++i) EXPECT_EQ(pushed[i]["revision"], i + 1);
  EXPECT_EQ(pushed.back(), answers.back());
  std::vector<std::string> statuses;
  for (const auto& s : pushed) statuses.push_back(s["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"idle", "idle", "connecting", "connected",
                                                "disconnecting", "idle"}));
  // Covers the diagnostic steps as well as the states.
  for (const auto& [name, args] : sink_.events()) {
    EXPECT_EQ(args.dump().find(kPassword), std::string::npos) << name;
  }
}

TEST_F(EngineServiceTest, ConnectAndDisconnectDriveTheEnginesLocalPort) {
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  auto connected = ok(service->handle("appProxy:connect", json::array({connectInput(), "op-1"})));
  EXPECT_EQ(connected["status"], "connected");
  EXPECT_EQ(connected["target"]["key"], "static:static-ai:7");
  EXPECT_EQ(connected["connectedAt"], 1700000000000);
  EXPECT_EQ(connected["supported"], false);
  ASSERT_TRUE(connected["relayPort"].is_number_integer());
  int port = connected["relayPort"];
  EXPECT_TRUE(port_accepts(port));

  auto idle = ok(service->handle("appProxy:disconnect", json::array()));
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_TRUE(idle["relayPort"].is_null());
  EXPECT_FALSE(port_accepts(port));

  // No capture request appears, since no application is listed, and the account is named before
  // the upstream is set.
  EXPECT_EQ(routes(), (std::vector<std::string>{"/switch_user?user_id=1001", "/set_proxy",
                                                "/del_proxy?port=" + std::to_string(port)}));
  // The log holds the body as text, hence the second parse. The target and the proxy's other
  // fields, such as id and country, stay in the host.
  auto body = json::parse(requests()[1]["body"].get<std::string>());
  EXPECT_EQ(body, (json{{"addr", "127.0.0.1:1081"},
                        {"user_name", "demo"},
                        {"password", kPassword},
                        {"protocol", "socks5"}}));

  // The disconnect above ran too, yet each step belongs to op-1: it reports none of its own.
  std::vector<std::string> steps;
  for (const auto& [name, args] : sink_.events()) {
    if (name != "appProxy:diagnosticStep") continue;
    EXPECT_EQ(args[0]["operationId"], "op-1");
    steps.push_back(args[0]["stage"].get<std::string>() + " " +
                    args[0]["outcome"].get<std::string>());
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"engine-ready started", "engine-ready succeeded",
                                      "engine-set-proxy started", "engine-set-proxy succeeded",
                                      "engine-app-proxy started", "engine-app-proxy succeeded"}));
}

TEST_F(EngineServiceTest, ConnectToAnotherUpstreamClosesTheOldPort) {
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  int first =
      ok(service->handle("appProxy:connect", json::array({connectInput(), "a"})))["relayPort"];
  // The same upstream keeps its port, even under another operation id.
  int same =
      ok(service->handle("appProxy:connect", json::array({connectInput(), "b"})))["relayPort"];
  EXPECT_EQ(same, first);
  int other = ok(service->handle("appProxy:connect",
                                 json::array({connectInput("127.0.0.1:1082"), "c"})))["relayPort"];
  EXPECT_NE(other, first);
  // The old port is already closed when the connect answers, so no waiting is needed.
  EXPECT_FALSE(port_accepts(first));
  EXPECT_TRUE(port_accepts(other));
}

TEST_F(EngineServiceTest, ApplicationsAskForCaptureWhichThisPlatformLacks) {
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  json apps =
      json::array({{{"id", "a"}, {"name", "Cursor"}, {"executable", "Cursor"}, {"enabled", true}}});
  // No request results from this call yet: capture is set up only after the upstream, as the log
  // below shows.
  ok(service->handle("appProxy:updateApps", json::array({apps})));
  auto state = ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})));
  // Lack of capture leaves a warning and does not fail the connection.
  EXPECT_EQ(state["status"], "connected");
  EXPECT_EQ(state["supported"], false);
  EXPECT_EQ(state["warning"]["code"], "APP_PROXY_CAPTURE_UNAVAILABLE");
  EXPECT_EQ(state["applications"], apps);
  EXPECT_EQ(routes(),
            (std::vector<std::string>{"/switch_user?user_id=1001", "/set_proxy", "/set_app_proxy",
                                      "/set_proxy_mode", "/set_app_proxy_apps"}));
  // The mode was not set, so this is how the default reaches the engine; the executable goes in
  // lower case, while the state above keeps it as given.
  EXPECT_EQ(json::parse(requests()[3]["body"].get<std::string>()), (json{{"mode", "app"}}));
  EXPECT_EQ(json::parse(requests()[4]["body"].get<std::string>()), (json{{"apps", {"cursor"}}}));
  // Once the engine said so, it is not asked again.
  ok(service->handle("appProxy:setMode", json::array({"isolation"})));
  // Still the five requests from the connect.
  EXPECT_EQ(routes().size(), 5u);
}

TEST_F(EngineServiceTest, ARestartedEngineCapturesTheListedApplicationsAgain) {
  testing::ScopedEnv capture("FAKE_ZORVNET_CAPTURE", "1");
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  json apps =
      json::array({{{"id", "a"}, {"name", "Cursor"}, {"executable", "Cursor"}, {"enabled", true}}});
  ok(service->handle("appProxy:updateApps", json::array({apps})));
  auto state = ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})));
  ASSERT_EQ(state["supported"], true);
  pid_t first = enginePid();
  ::kill(first, SIGKILL);
  // Both conditions are needed: right after the kill, the last pushed state is still the connected
  // one from before.
  ASSERT_TRUE(eventually(
      [&] { return enginePid() != first && sink_.states().back()["status"] == "connected"; }));
  auto r = routes();
  // Turning the reverse iterator round gives the place just after the last /set_proxy, so only the
  // requests that followed the restored upstream are compared.
  auto restarted = std::find(r.rbegin(), r.rend(), "/set_proxy").base();
  EXPECT_EQ(std::vector<std::string>(restarted, r.end()),
            (std::vector<std::string>{"/set_app_proxy", "/set_proxy_mode", "/set_app_proxy_apps"}));
}

TEST_F(EngineServiceTest, RefusedConnectsLeaveTheEngineAlone) {
  struct Case {
    json args;
    std::string want;
  };
  json noPassword = connectInput();
  noPassword["proxy"]["protocol"] = "ftp";
  // No account is signed in for any row, yet the first two report their input: that is checked
  // before the account.
  const Case cases[] = {
      {json::array({noPassword, "op"}), "APP_PROXY_UPSTREAM_INVALID"},
      {json::array({nullptr, "op"}), "APP_PROXY_ROUTE_TARGET_REQUIRED"},
      {json::array({connectInput(), "op"}), "APP_PROXY_ACCOUNT_REQUIRED"},
  };
  auto service = makeService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = service->handle("appProxy:connect", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // A refusal comes before an engine request and before a state change, so both lists stay empty.
  EXPECT_TRUE(routes().empty());
  EXPECT_TRUE(sink_.states().empty());
}

TEST_F(EngineServiceTest, AFailedConnectIsAnErrorState) {
  testing::ScopedEnv fail("FAKE_ZORVNET_FAIL_SET_PROXY", "1");
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  auto r = service->handle("appProxy:connect", json::array({connectInput(), "op"}));
  ASSERT_FALSE(r);
  // The error joins the service's code, the request path and the engine's own message.
  EXPECT_EQ(r.error(),
            "APP_PROXY_CONNECT_FAILED: /set_proxy: failed to add proxy: upstream refused");
  // The failed connect also stays visible in the state, with the same text as the reply.
  auto state = ok(service->handle("appProxy:getState", json::array()));
  EXPECT_EQ(state["status"], "error");
  EXPECT_EQ(state["error"], r.error());
  EXPECT_TRUE(state["relayPort"].is_null());
  auto steps = sink_.events();
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const auto& e) {
    return e.first == "appProxy:diagnosticStep" && e.second[0]["outcome"] == "failed" &&
           e.second[0]["code"] == "APP_PROXY_CONNECT_FAILED";
  }));
}

// The diagnostics window keeps a host step only when it says it is the host's and carries a time
// and a duration, as the page's own steps do; any other step is dropped on arrival.
TEST_F(EngineServiceTest, DiagnosticStepsCarryWhatThePageRecords) {
  {
    // Each block has its own service; the failure variable exists only in the second, whose engine
    // inherits it.
    auto service = makeService();
    ok(service->handle("appProxy:setAccount", json::array({"1001"})));
    ok(service->handle("appProxy:connect", json::array({connectInput(), "op-ok"})));
  }
  {
    testing::ScopedEnv fail("FAKE_ZORVNET_FAIL_SET_PROXY", "1");
    auto service = makeService();
    ok(service->handle("appProxy:setAccount", json::array({"1001"})));
    ASSERT_FALSE(service->handle("appProxy:connect", json::array({connectInput(), "op-bad"})));
  }
  std::set<std::string> outcomes;
  // The sink spans both services, so one loop checks the steps of both.
  for (const auto& [name, args] : sink_.events()) {
    if (name != "appProxy:diagnosticStep") continue;
    ASSERT_TRUE(args.is_array() && args.size() == 1) << args;
    json step = args[0];
    SCOPED_TRACE(step.dump());
    const bool coded = step.contains("code");
    EXPECT_EQ(step["source"], "native");
    EXPECT_TRUE(step["operationId"] == "op-ok" || step["operationId"] == "op-bad");
    EXPECT_TRUE(step["stage"].is_string());
    EXPECT_TRUE(step["elapsedMs"].is_number() && step["elapsedMs"].get<double>() >= 0);
    EXPECT_EQ(step["time"], 1700000000000);
    const std::string outcome = step["outcome"];
    outcomes.insert(outcome);
    // A code is there exactly when the step failed.
    EXPECT_EQ(coded, outcome == "failed");
  }
  // Without this, the loop would pass even if no step had failed or been sent.
  EXPECT_EQ(outcomes, (std::set<std::string>{"started", "succeeded", "failed"}));
}

// The engine may have opened a port whose answer never reached the host: a disconnect still
// leaves none open.
TEST_F(EngineServiceTest, ADisconnectClosesAPortWhoseAnswerWasLost) {
  testing::ScopedEnv lose("FAKE_ZORVNET_LOSE_SET_PROXY", "1");
  auto storePath = dir_.path() / "engine-store.json";
  testing::ScopedEnv store("FAKE_ZORVNET_STORE", storePath.string());
  // Reads the file afresh on each call, as the engine rewrites it.
  auto keptPorts = [&] { return json::parse(std::ifstream(storePath))["ports"].size(); };
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  ASSERT_FALSE(service->handle("appProxy:connect", json::array({connectInput(), "op"})));
  EXPECT_TRUE(ok(service->handle("appProxy:getState", json::array()))["relayPort"].is_null());
  // The engine holds a port that the host has no number for, so the disconnect has to find it
  // through the engine.
  ASSERT_EQ(keptPorts(), 1u);
  EXPECT_EQ(ok(service->handle("appProxy:disconnect", json::array()))["status"], "idle");
  EXPECT_EQ(keptPorts(), 0u);
}

TEST_F(EngineServiceTest, ADyingEngineIsStartedAgainAndTheStateSaysSo) {
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  auto before = ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})));
  pid_t first = enginePid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // Searches the history, because with a short restart delay the error state may be replaced
  // before a poll sees it.
  ASSERT_TRUE(eventually([&] {
    return sink_.sawState([](const json& s) {
      return s["status"] == "error" && s["error"] == "APP_PROXY_ENGINE_RESTARTED" &&
             s["engineRestarts"] == 1 && s["relayPort"].is_null();
    });
  }));
  ASSERT_TRUE(eventually([&] { return sink_.states().back()["status"] == "connected"; }));
  auto after = ok(service->handle("appProxy:getState", json::array()));
  // The count stays after recovery, while the error is cleared.
  EXPECT_EQ(after["engineRestarts"], 1);
  EXPECT_TRUE(after["error"].is_null());
  EXPECT_TRUE(port_accepts(after["relayPort"]));
  EXPECT_NE(enginePid(), first);
  // The new engine was told the account before the upstream.
  auto r = routes();
  EXPECT_EQ(std::vector<std::string>(r.end() - 2, r.end()),
            (std::vector<std::string>{"/switch_user?user_id=1001", "/set_proxy"}));
}

// The engine opens the ports it kept for its last account again whenever it starts, whatever the
// host thinks: an account that signed out or changed must not find them open.
TEST_F(EngineServiceTest, AnotherAccountNeverFindsTheLastAccountsPortOpen) {
  testing::ScopedEnv store("FAKE_ZORVNET_STORE", (dir_.path() / "engine-store.json").string());
  struct Case {
    std::string name;
    std::vector<json> accounts;  // setAccount arguments in turn, after a restart of the host
  };
  // In the second row the first account returns, whose connection was saved, and leaves again:
  // even then its port must be closed.
  const Case cases[] = {
      {"another account signs in", {"1002"}},
      {"signed in again, then out", {"1002", "1001", nullptr}},
  };
  // Both rows share one store file, so each starts with the first account connecting and quitting
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = portKeptAtQuit();
    auto service = makeService();
    for (const auto& account : c.accounts) {
      ok(service->handle("appProxy:setAccount", json::array({account})));
    }
    // The engine runs once it was asked for; the port must be shut by then or soon after.
    ASSERT_TRUE(eventually([&] {
      return service->handle("quenlarkEngine:getTrafficStats", json::array()).has_value();
    }));
    EXPECT_TRUE(closes_soon(port)) << "port " << port;
    auto state = ok(service->handle("appProxy:getState", json::array()));
    EXPECT_TRUE(state["relayPort"].is_null());
    // Ends this engine before the next row starts another on the same store.
    ok(service->handle("native:shutdown", json::array()));
  }
}

TEST_F(EngineServiceTest, AConnectAfterAStartLeavesTheAccountOneOpenPort) {
  testing::ScopedEnv store("FAKE_ZORVNET_STORE", (dir_.path() / "engine-store.json").string());
  struct Case {
    std::string name;
    std::string addr;  // what the user connects to after the start
    bool samePort;
  };
  const Case cases[] = {
      // The saved IP expired meanwhile, or the service was out of reach: another IP is picked.
      {"another upstream", "127.0.0.1:1082", false},
      // The saved upstream keeps its port number across the restart.
      {"the saved upstream", "127.0.0.1:1081", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int kept = portKeptAtQuit();
    auto service = makeService();
    // Nobody calls setAccount here: the account comes from the saved connection, and a connect
    // would be refused without one.
    ASSERT_EQ(ok(service->handle("appProxy:getState", json::array()))["restoreOnLogin"], true);
    int now = ok(service->handle("appProxy:connect",
                                 json::array({connectInput(c.addr), "op"})))["relayPort"];
    EXPECT_TRUE(port_accepts(now));
    EXPECT_EQ(now == kept, c.samePort);
    if (!c.samePort) {
      EXPECT_TRUE(closes_soon(kept)) << "port " << kept << " of the saved IP is still open";
    }
    // When the upstream is unchanged, kept and now are one port; otherwise both numbers must be
    // shut after this.
    ok(service->handle("appProxy:disconnect", json::array()));
    EXPECT_TRUE(closes_soon(kept)) << "port " << kept << " outlived the disconnect";
    EXPECT_TRUE(closes_soon(now));
    ok(service->handle("native:shutdown", json::array()));
  }
}

TEST_F(EngineServiceTest, AnAccountSignedInAgainFindsNoPortItDidNotAskFor) {
  testing::ScopedEnv store("FAKE_ZORVNET_STORE", (dir_.path() / "engine-store.json").string());
  int kept = portKeptAtQuit();
  // The next start: another account signs in and connects, which replaces the saved connection;
  // then the first account signs in again and has nothing to restore.
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1002"})));
  ok(service->handle("appProxy:connect", json::array({connectInput("127.0.0.1:1082"), "op"})));
  auto back = ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  EXPECT_EQ(back["restoreOnLogin"], false);
  EXPECT_EQ(back["status"], "idle");
  // The engine may still have this account's port in its store, so switching back to the account
  // must close what reopens.
  EXPECT_TRUE(closes_soon(kept)) << "port " << kept << " is open while the page shows idle";
  ok(service->handle("native:shutdown", json::array()));
}

TEST_F(EngineServiceTest, ADisconnectWhileTheEngineRestartsLeavesNoPortBehind) {
  testing::ScopedEnv store("FAKE_ZORVNET_STORE", (dir_.path() / "engine-store.json").string());
  // Half a second of restart delay leaves time to disconnect while no engine runs.
  auto service = makeService(5s, 500ms);
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  int port =
      ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})))["relayPort"];
  pid_t first = enginePid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    return sink_.sawState([](const json& s) { return s["error"] == "APP_PROXY_ENGINE_RESTARTED"; });
  }));
  // Arrives after the old engine died and normally before the next one starts, so no running
  // engine holds the port at this moment.
  auto idle = ok(service->handle("appProxy:disconnect", json::array()));
  EXPECT_EQ(idle["status"], "idle");
  // The next engine reopens what it kept; the user asked for no port.
  ASSERT_TRUE(eventually([&] {
    // The stats call needs a running engine, and the pid changes only once the new one has logged
    // a request.
    return service->handle("quenlarkEngine:getTrafficStats", json::array()).has_value() &&
           enginePid() != first;
  }));
  EXPECT_TRUE(closes_soon(port)) << "port " << port;
  EXPECT_EQ(ok(service->handle("appProxy:getState", json::array()))["status"], "idle");
}

TEST_F(EngineServiceTest, ShutdownAnswersOnlyOnceTheEngineIsGone) {
  struct Case {
    bool ignoresShutdown;
  };
  // The second engine ignores the request to end, so after the grace of 400 ms it has to be
  // killed.
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.ignoresShutdown);
    // Optional, so that the variable lasts for this round only.
    std::optional<testing::ScopedEnv> env;
    if (c.ignoresShutdown) env.emplace("FAKE_ZORVNET_IGNORE_SHUTDOWN", "1");
    auto service = makeService(400ms);
    ok(service->handle("appProxy:setAccount", json::array({"1001"})));
    ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})));
    pid_t engine = enginePid();
    ASSERT_TRUE(process_alive(engine));
    auto r = service->handle("native:shutdown", json::array());
    ASSERT_TRUE(r) << r.error();
    // Signal 0 only tests for the process. A dead but unreaped child would still be found, so -1
    // means that it was reaped as well.
    EXPECT_EQ(::kill(engine, 0), -1) << "the engine is still there";
    // Asking comes first in both rounds, even where it has no effect.
    EXPECT_EQ(routes().back(), "/shutdown");
    // Nothing starts it again.
    EXPECT_FALSE(service->handle("quenlarkEngine:getTrafficStats", json::array({"1001"})));
    // The next round then reads only its own engine's requests.
    std::filesystem::remove(log_);
  }
}

TEST_F(EngineServiceTest, TheSavedConnectionSurvivesARestart) {
  {
    // Destroyed while connected, without a disconnect or a shutdown, so the file has to be written
    // by then.
    auto service = makeService();
    ok(service->handle("appProxy:setAccount", json::array({"1001"})));
    ok(service->handle("appProxy:setMode", json::array({"isolation"})));
    ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})));
  }
  std::ifstream in(dir_.path() / "data" / "app-proxy.json");
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved.find(kPassword), std::string::npos) << saved;

  auto service = makeService();
  // Read before anyone signs in: the file supplies the account, mode and target, but the status is
  // idle because nothing is connected yet.
  auto state = ok(service->handle("appProxy:getState", json::array()));
  EXPECT_EQ(state["userId"], "1001");
  EXPECT_EQ(state["restoreOnLogin"], true);
  EXPECT_EQ(state["status"], "idle");
  EXPECT_EQ(state["mode"], "isolation");
  EXPECT_EQ(state["target"]["key"], "static:static-ai:7");

  // Another account sees nothing of the saved connection, which is kept all the same, as the
  // switch back shows.
  auto other = ok(service->handle("appProxy:setAccount", json::array({"1002"})));
  EXPECT_EQ(other["restoreOnLogin"], false);
  EXPECT_TRUE(other["target"].is_null());
  auto back = ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  EXPECT_EQ(back["restoreOnLogin"], true);

  // Restored, then disconnected by the user: nothing to restore next time.
  auto restored = ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})));
  EXPECT_EQ(restored["restoreOnLogin"], false);
  ok(service->handle("appProxy:disconnect", json::array()));
  // The first service has to be gone before the next reads the file.
  service.reset();
  EXPECT_EQ(ok(makeService()->handle("appProxy:getState", json::array()))["restoreOnLogin"], false);
}

TEST_F(EngineServiceTest, ADamagedSavedConnectionIsPassedOver) {
  const std::string deep(200000, '[');
  // In turn: valid but nested over 200000 levels deep, cut off, and valid but behind 2 MiB of
  // spaces. The last would give account 1001 if its size were accepted.
  const std::string cases[] = {
      "{\"userId\":\"1001\",\"applications\":[" + deep + std::string(deep.size(), ']') + "]}",
      "{\"userId\":\"1001\",\"mode\":",
      std::string(2 << 20, ' ') + "{\"userId\":\"1001\"}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    std::filesystem::create_directories(dir_.path() / "data");
    std::ofstream(dir_.path() / "data" / "app-proxy.json") << text;
    // Copying or printing a value this deep would take the host down on every start.
    auto state = ok(makeService()->handle("appProxy:getState", json::array()));
    // The state is that of a first start, with no account and no applications.
    EXPECT_TRUE(state["userId"].is_null());
    EXPECT_EQ(state["applications"], json::array());
  }
}

TEST_F(EngineServiceTest, TrafficStatsComeFromARunningEngineOnly) {
  auto service = makeService();
  // Asking for figures does not start the engine, as the empty request log shows.
  auto none = service->handle("quenlarkEngine:getTrafficStats", json::array({"1001"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "ENGINE_NOT_RUNNING");
  EXPECT_TRUE(routes().empty());
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  ok(service->handle("appProxy:connect", json::array({connectInput(), "op"})));
  const json figures = {{"download_bytes_total", 1500},
                        {"upload_bytes_total", 300},
                        {"download_bytes_per_second", 15},
                        {"upload_bytes_per_second", 3}};
  const json zeros = {{"download_bytes_total", 0},
                      {"upload_bytes_total", 0},
                      {"download_bytes_per_second", 0},
                      {"upload_bytes_per_second", 0}};
  struct Case {
    json args;
    // Refers to figures or zeros above, which outlive the table.
    const json& want;
  };
  // The signed-in account matches as text or as a number; another account, null, nothing or an
  // empty string gets zeros rather than an error.
  const Case cases[] = {
      {json::array({"1001"}), figures}, {json::array({1001}), figures},
      {json::array({"1002"}), zeros},   {json::array({nullptr}), zeros},
      {json::array(), zeros},           {json::array({""}), zeros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(ok(service->handle("quenlarkEngine:getTrafficStats", c.args)), c.want);
  }
  // Signed out, the engine works for nobody: the former account's figures are not shown.
  ok(service->handle("appProxy:setAccount", json::array({nullptr})));
  // The engine runs on, so the answer is zeros and not ENGINE_NOT_RUNNING.
  EXPECT_EQ(ok(service->handle("quenlarkEngine:getTrafficStats", json::array({"1001"}))), zeros);
}

TEST_F(EngineServiceTest, RoutesAreKeptWithoutTheirCredentials) {
  auto service = makeService();
  ok(service->handle("appProxy:setAccount", json::array({"1001"})));
  // The first route carries a whole connect input, password included; the second has none.
  json routes = json::array(
      {{{"id", "r1"}, {"enabled", true}, {"target", {{"key", "k1"}}}, {"input", connectInput()}},
       {{"id", "r2"}, {"enabled", true}, {"target", {{"key", "k2"}}}}});
  auto state = ok(service->handle("appProxy:configureRoutes", json::array({routes, true})));
  EXPECT_EQ(state["acceleratorMode"], "advanced");
  EXPECT_EQ(state.dump().find(kPassword), std::string::npos);
  // If the state is at revision 5, a caller holding 4 is refused and one holding 5 is accepted;
  // the refusal leaves the revision alone, or the next call would fail too.
  auto stale =
      service->handle("appProxy:disableRoutes",
                      json::array({json::array({"r1"}), state["revision"].get<int>() - 1}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "APP_PROXY_STATE_CHANGED");
  auto disabled = ok(service->handle("appProxy:disableRoutes",
                                     json::array({json::array({"r1"}), state["revision"]})));
  EXPECT_EQ(disabled["routes"][0]["enabled"], false);
  EXPECT_EQ(disabled["routes"][1]["enabled"], true);
}

}  // namespace
}  // namespace nativehost::engine
