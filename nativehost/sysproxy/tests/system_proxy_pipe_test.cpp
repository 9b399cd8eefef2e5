// "systemProxy:*" through the built host on GSettings' keyfile backend in the test's own
// configuration folder, read and changed from outside with the gsettings tool as the user's
// desktop would.

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nativehost/host/tests/host_process.h"
#include "tests/support/peers.h"

namespace nativehost::testing {
namespace {

using nlohmann::json;
using zorv::testsupport::TempDir;

class SystemProxyPipe : public ::testing::Test {
 protected:
  SystemProxyPipe() {
    env_ = home_env(dir_.path());
    env_["QUENLARK_SERVICE_ORIGIN"] = "http://127.0.0.1:9";
    env_["GSETTINGS_BACKEND"] = "keyfile";
    env_["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
  }

  // Runs the gsettings tool in the host's environment; answers its output without the newline.
  std::string gsettings(const std::string& args) {
    std::string command = "env -i";
    for (const auto& [k, v] : env_) command += " " + k + "='" + v + "'";
    command += " gsettings " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // What the user set up before the host ever ran.
  void userSettings() {
    gsettings("set org.gnome.system.proxy mode 'manual'");
    gsettings("set org.gnome.system.proxy.http host '127.0.0.9'");
    gsettings("set org.gnome.system.proxy.http port 3128");
    gsettings("set org.gnome.system.proxy ignore-hosts \"['corp.internal']\"");
  }

  std::string snapshot() {
    std::string out;
    for (const char* key :
         {"org.gnome.system.proxy mode", "org.gnome.system.proxy ignore-hosts",
          "org.gnome.system.proxy.http host", "org.gnome.system.proxy.http port",
          "org.gnome.system.proxy.https host", "org.gnome.system.proxy.https port",
          "org.gnome.system.proxy.socks host", "org.gnome.system.proxy.socks port"}) {
      out += gsettings(std::string("get ") + key) + "|";
    }
    return out;
  }

  static constexpr char kOurs[] =
      "'manual'|['localhost', '127.0.0.0/8', '::1']|'127.0.0.1'|7890|'127.0.0.1'|7890|"
      "'127.0.0.1'|7890|";

  std::unique_ptr<HostProcess> start() { return HostProcess::start(env_); }

  // Waits for a pushed state that `want` accepts.
  static bool pushed(HostProcess& host, const std::function<bool(const json&)>& want) {
    for (;;) {
      for (const auto& e : host.events) {
        if (e.value("eventName", "") == "systemProxy:stateChanged" && want(e["args"][0])) {
          return true;
        }
      }
      auto line = host.next_line();
      if (!line) return false;
      if (line->contains("eventName")) host.events.push_back(*line);
    }
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(SystemProxyPipe, EnableSetsTheLocalPortAndDisablePutsTheUsersSettingsBack) {
  userSettings();
  const std::string before = snapshot();
  auto host = start();
  ASSERT_TRUE(host);
  auto idle = host->call("systemProxy:getState", json::array());
  ASSERT_EQ(idle.value("ok", false), true) << idle.dump();
  EXPECT_EQ(idle["data"]["enabled"], false);
  EXPECT_EQ(idle["data"]["system"]["http"]["host"], "127.0.0.9");

  auto on = host->call("systemProxy:enable", json::array({{{"port", 7890}}}));
  ASSERT_EQ(on.value("ok", false), true) << on.dump();
  EXPECT_EQ(on["data"]["enabled"], true);
  EXPECT_EQ(on["data"]["port"], 7890);
  EXPECT_EQ(on["data"]["system"]["mode"], "manual");
  EXPECT_EQ(snapshot(), kOurs);
  EXPECT_TRUE(pushed(*host, [](const json& s) { return s["enabled"] == true; }));
  // Enabling again, on another port, keeps the user's values, not ours, for the disable.
  auto moved = host->call("systemProxy:enable", json::array({7891}));
  ASSERT_EQ(moved.value("ok", false), true) << moved.dump();
  EXPECT_EQ(gsettings("get org.gnome.system.proxy.socks port"), "7891");

  auto off = host->call("systemProxy:disable", json::array());
  ASSERT_EQ(off.value("ok", false), true) << off.dump();
  EXPECT_EQ(off["data"]["enabled"], false);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(pushed(*host, [](const json& s) { return s["enabled"] == false; }));
}

TEST_F(SystemProxyPipe, EnableWithoutAPortNeedsAConnection) {
  auto host = start();
  ASSERT_TRUE(host);
  const std::pair<json, std::string> cases[] = {
      {json::array(), "SYSTEM_PROXY_PORT_REQUIRED"},
      {json::array({0}), "SYSTEM_PROXY_PORT_INVALID"},
      {json::array({{{"port", 70000}}}), "SYSTEM_PROXY_PORT_INVALID"},
      {json::array({"7890"}), "SYSTEM_PROXY_PORT_INVALID"},
  };
  const std::string before = snapshot();
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(host->call("systemProxy:enable", args).value("error", ""), code);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SystemProxyPipe, QuittingPutsTheUsersSettingsBack) {
  userSettings();
  const std::string before = snapshot();
  auto host = start();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->call("systemProxy:enable", json::array({7890})).value("ok", false), true);
  EXPECT_EQ(snapshot(), kOurs);
  host->close_input();
  ASSERT_EQ(host->wait_exit(10s), 0);
  EXPECT_EQ(snapshot(), before);
}

// After a kill -9 with ours in effect, the next start puts the user's settings back; also after
// one while an enable moved ours to another port, which leaves the state naming the new port and
// the settings the old one.
TEST_F(SystemProxyPipe, AStartAfterACrashPutsTheUsersSettingsBack) {
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "killed while moving to another port" : "killed while enabled");
    gsettings("reset-recursively org.gnome.system.proxy");
    userSettings();
    const std::string before = snapshot();
    {
      auto host = start();
      ASSERT_TRUE(host);
      ASSERT_EQ(host->call("systemProxy:enable", json::array({7890})).value("ok", false), true);
      host->kill_hard();
    }
    if (moving) {
      // What the enable to 7891 has written durably before it changes the settings.
      const auto state_file = dir_.file("config/Quenlark/system-proxy.json");
      json state = json::parse(std::ifstream(state_file));
      state["port"] = 7891;
      state["replaced"] = 7890;
      std::ofstream(state_file) << state.dump();
    }
    EXPECT_EQ(snapshot(), kOurs);
    auto host = start();
    ASSERT_TRUE(host);
    auto state = host->call("systemProxy:getState", json::array());
    EXPECT_EQ(state["data"]["enabled"], false);
    EXPECT_EQ(snapshot(), before);
    // Nothing is left to put back a second time over what the user sets next.
    host.reset();
    gsettings("set org.gnome.system.proxy mode 'none'");
    auto again = start();
    ASSERT_EQ(again->call("systemProxy:getState", json::array()).value("ok", false), true);
    EXPECT_EQ(gsettings("get org.gnome.system.proxy mode"), "'none'");
  }
}

// The user's changes reload the settings on the host's watch while requests read them: every
// request is still answered, and the last change is what the host reads.
TEST_F(SystemProxyPipe, RequestsWhileTheUserChangesTheSettingsAreAnswered) {
  auto host = start();
  ASSERT_TRUE(host);
  std::atomic<bool> done{false};
  std::thread user([&] {
    for (int port = 1001; port <= 1100; ++port) {
      gsettings("set org.gnome.system.proxy.http port " + std::to_string(port));
    }
    done = true;
  });
  while (!done) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(host->send("systemProxy:getState", json::array()));
    for (auto id : ids) {
      auto reply = host->reply(id);
      if (!reply || !reply->value("ok", false)) {
        done.wait(false);
        user.join();
        FAIL() << "request " << id << ": " << (reply ? reply->dump() : "no answer");
      }
    }
  }
  user.join();
  EXPECT_TRUE(pushed(*host, [](const json& s) { return s["system"]["http"]["port"] == 1100; }));
}

// A change the user makes while ours are in effect is pushed, and it stands: neither a disable
// nor the quit writes the old values over it.
TEST_F(SystemProxyPipe, TheUsersOwnChangeIsPushedAndKept) {
  userSettings();
  auto host = start();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->call("systemProxy:enable", json::array({7890})).value("ok", false), true);
  gsettings("set org.gnome.system.proxy mode 'none'");
  EXPECT_TRUE(pushed(
      *host, [](const json& s) { return s["enabled"] == false && s["system"]["mode"] == "none"; }));
  ASSERT_EQ(host->call("systemProxy:disable", json::array()).value("ok", false), true);
  host->close_input();
  ASSERT_EQ(host->wait_exit(10s), 0);
  EXPECT_EQ(gsettings("get org.gnome.system.proxy mode"), "'none'");
  EXPECT_EQ(gsettings("get org.gnome.system.proxy.http host"), "'127.0.0.1'");
}

// A suspend puts the user's settings back but keeps what to enable again; that and the sign-in
// flag outlive the host.
TEST_F(SystemProxyPipe, SuspendKeepsTheTargetAndTheFlagsOutliveTheHost) {
  userSettings();
  const std::string before = snapshot();
  const json target{{"key", "static:static-ai:7"}};
  {
    auto host = start();
    ASSERT_TRUE(host);
    auto on = host->call("systemProxy:enable", json::array({{{"port", 7890}, {"target", target}}}));
    ASSERT_EQ(on.value("ok", false), true) << on.dump();
    EXPECT_EQ(on["data"]["target"], target);
    auto suspended = host->call("systemProxy:suspend", json::array());
    EXPECT_EQ(suspended["data"]["suspended"], true);
    EXPECT_EQ(suspended["data"]["enabled"], false);
    EXPECT_EQ(suspended["data"]["target"], target);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(host->call("systemProxy:restoreOnLogin", json::array({"yes"})).value("error", ""),
              "INVALID_ARGUMENT");
    auto flagged = host->call("systemProxy:restoreOnLogin", json::array({true}));
    EXPECT_EQ(flagged["data"]["restoreOnLogin"], true);
  }
  auto host = start();
  ASSERT_TRUE(host);
  auto state = host->call("systemProxy:getState", json::array())["data"];
  EXPECT_EQ(state["restoreOnLogin"], true);
  EXPECT_EQ(state["suspended"], true);
  EXPECT_EQ(state["target"], target);
  EXPECT_EQ(state["port"], 7890);
  auto cleared = host->call("systemProxy:clearTarget", json::array());
  EXPECT_TRUE(cleared["data"]["target"].is_null());
  EXPECT_TRUE(pushed(*host, [](const json& s) { return s["target"].is_null(); }));
  EXPECT_EQ(snapshot(), before);
}

// The state file is ours, but a damaged one must neither stop the host nor write values of the
// wrong kind into the desktop's settings.
TEST_F(SystemProxyPipe, ADamagedStateFileIsPassedOver) {
  const std::string deep(100000, '[');
  struct Case {
    std::string text;
    bool ours_in_effect;  // the crash left our values set
  };
  const Case cases[] = {
      {R"({"restoreOnLogin":"yes","suspended":7,"port":"7890","previous":[]})", false},
      {R"({"port":7890,"previous":{"/mode":"42","http/port":"'x'","http/host":7}})", true},
      {"{\"target\":" + deep + std::string(deep.size(), ']') + "}", false},
      {"{\"port\":", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    gsettings("reset-recursively org.gnome.system.proxy");
    if (c.ours_in_effect) {
      gsettings("set org.gnome.system.proxy mode 'manual'");
      for (const char* part : {"http", "https", "socks"}) {
        gsettings(std::string("set org.gnome.system.proxy.") + part + " host '127.0.0.1'");
        gsettings(std::string("set org.gnome.system.proxy.") + part + " port 7890");
      }
    }
    std::filesystem::create_directories(dir_.file("config/Quenlark"));
    std::ofstream(dir_.file("config/Quenlark/system-proxy.json")) << c.text;
    auto host = start();
    ASSERT_TRUE(host);
    auto state = host->call("systemProxy:getState", json::array());
    ASSERT_EQ(state.value("ok", false), true) << state.dump();
    EXPECT_EQ(state["data"]["enabled"], false);
    EXPECT_EQ(state["data"]["restoreOnLogin"], false);
    EXPECT_EQ(gsettings("get org.gnome.system.proxy mode"), "'none'");
    EXPECT_EQ(gsettings("get org.gnome.system.proxy.http port"), "8080");
  }
}

// Without the schema, or with a settings store that lives only in the host (GLib's fallback
// where none is installed), nothing the desktop reads could change.
TEST_F(SystemProxyPipe, WithoutTheSchemaOrAStoreEveryChannelIsUnsupported) {
  const std::pair<std::string, std::string> setups[] = {
      {"XDG_DATA_DIRS", dir_.file("no-schemas")},
      {"GSETTINGS_BACKEND", "memory"},
  };
  for (const auto& [name, value] : setups) {
    SCOPED_TRACE(name + "=" + value);
    auto env = env_;
    env[name] = value;
    auto host = HostProcess::start(env);
    ASSERT_TRUE(host);
    for (const char* channel :
         {"systemProxy:getState", "systemProxy:enable", "systemProxy:disable",
          "systemProxy:restoreOnLogin", "systemProxy:suspend", "systemProxy:clearTarget"}) {
      SCOPED_TRACE(channel);
      EXPECT_EQ(host->call(channel, json::array({7890})).value("error", ""),
                "SYSTEM_PROXY_UNSUPPORTED");
    }
  }
}

// A second enable whose state cannot be written changes nothing: the disable after it still
// puts the user's settings back.
TEST_F(SystemProxyPipe, ARefusedWriteOnAnotherEnableKeepsWhatDisablePutsBack) {
  userSettings();
  const std::string before = snapshot();
  auto host = start();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->call("systemProxy:enable", json::array({7890})).value("ok", false), true);
  // A non-empty folder in the state file's place: no write can replace it.
  const auto state = dir_.file("config/Quenlark/system-proxy.json");
  std::filesystem::remove(state);
  std::filesystem::create_directories(state + "/held");
  EXPECT_EQ(host->call("systemProxy:enable", json::array({7891})).value("error", ""),
            "SYSTEM_PROXY_STATE_WRITE_FAILED");
  EXPECT_EQ(snapshot(), kOurs);
  std::filesystem::remove_all(state);
  auto off = host->call("systemProxy:disable", json::array());
  ASSERT_EQ(off.value("ok", false), true) << off.dump();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace nativehost::testing
