// The host over its pipes: what it does with lines that are not requests, channels it cannot
// serve, and the ends of its life (input closed, parent gone).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_common/line_protocol.h"
#include "nativehost/host/tests/host_process.h"
#include "tests/support/peers.h"

namespace nativehost::testing {
namespace {

using nlohmann::json;
using zorv::testsupport::TempDir;

std::map<std::string, std::string> test_env(const TempDir& dir) {
  auto env = home_env(dir.path());
  env["QUENLARK_SERVICE_ORIGIN"] = "http://127.0.0.1:9";
  return env;
}

std::string error_of(const json& reply) { return reply.value("error", std::string()); }

TEST(HostProtocol, DropsLinesThatAreNotRequestsAndAnswersTheNextRequest) {
  TempDir dir;
  auto host = HostProcess::start(test_env(dir));
  ASSERT_TRUE(host);
  const std::string oversize = R"({"args":[")" + std::string(shell::kMaxNativeRequestBytes, 'a') +
                               R"("],"channel":"x","id":90,"protocolVersion":1})";
  struct Case {
    std::string name;
    std::string line;
  };
  const Case dropped[] = {
      {"not json", "garbage"},
      {"empty", ""},
      {"array", "[1,2]"},
      {"no id", R"({"args":[],"channel":"settings:get","protocolVersion":1})"},
      {"negative id", R"({"args":[],"channel":"settings:get","id":-3,"protocolVersion":1})"},
      {"too deep", std::string(600, '[') + std::string(600, ']')},
      {"not utf-8",
       "{\"args\":[\"\xff\"],\"channel\":\"settings:get\",\"id\":91,\"protocolVersion\":1}"},
      {"oversize", oversize},
  };
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(host->write(c.line + "\n"));
  }
  // Lines with an id that are not proper requests get a refusal for that id.
  ASSERT_TRUE(host->write(R"({"args":[],"channel":"settings:get","id":7,"protocolVersion":2})"
                          "\n"
                          R"({"args":[],"channel":5,"id":8,"protocolVersion":1})"
                          "\n"
                          R"({"args":{},"channel":"settings:get","id":9,"protocolVersion":1})"
                          "\r\n"));
  const std::pair<int, std::string> refused[] = {
      {7, "DESKTOP_PROTOCOL_MISMATCH"}, {8, "INVALID_ARGUMENT"}, {9, "INVALID_ARGUMENT"}};
  for (const auto& [id, code] : refused) {
    auto line = host->next_line();
    ASSERT_TRUE(line) << "no reply for " << id;
    EXPECT_EQ(line->value("id", 0), id);
    EXPECT_EQ(line->value("ok", true), false);
    EXPECT_EQ(error_of(*line), code);
    EXPECT_EQ(line->value("protocolVersion", 0), 1);
  }
  // A request of exactly the largest size is still served.
  json probe{{"args", json::array({"en", ""})},
             {"channel", "app:setLocale"},
             {"id", 10},
             {"protocolVersion", 1}};
  const auto room = shell::kMaxNativeRequestBytes - probe.dump().size();
  probe["args"][1] = std::string(room, 'p');
  ASSERT_EQ(probe.dump().size(), shell::kMaxNativeRequestBytes);
  ASSERT_TRUE(host->write(probe.dump() + "\n"));
  auto reply = host->next_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("id", 0), 10);
  EXPECT_EQ((*reply)["data"]["menu"]["quit"], "Quit");
}

// The shell relays the page's arguments however deep they nest. A request the host will not read
// whole still gets its refusal, so the shell does not wait out its time limit for it; one just
// within the depth is served.
TEST(HostProtocol, RequestsNestedTooDeepAreRefusedForTheirId) {
  TempDir dir;
  auto host = HostProcess::start(test_env(dir));
  ASSERT_TRUE(host);
  // The line's own object and its "args" array are two levels.
  auto arrays = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  const std::size_t over = shell::kMaxNativeLineDepth - 1;
  const std::size_t most = (shell::kMaxNativeRequestBytes - 100) / 2;
  struct Case {
    std::string name;
    std::string channel;
    std::string args;
    std::string code;  // empty: served
  };
  const Case cases[] = {
      {"arrays one level too deep", "settings:update", "[" + arrays(over) + "]",
       "INVALID_ARGUMENT"},
      {"objects one level too deep", "appProxy:updateApps", "[" + objects(over) + "]",
       "INVALID_ARGUMENT"},
      {"as deep as a line can hold", "app:setLocale", "[\"en\"," + arrays(most) + "]",
       "INVALID_ARGUMENT"},
      {"at the depth limit", "app:setLocale", "[\"en\"," + arrays(over - 1) + "]", ""},
  };
  std::uint64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string line = R"({"args":)" + c.args + R"(,"channel":")" + c.channel + R"(","id":)" +
                             std::to_string(id) + R"(,"protocolVersion":1})";
    ASSERT_LE(line.size(), shell::kMaxNativeRequestBytes);
    ASSERT_TRUE(host->write(line + "\n"));
    auto reply = host->reply(id);
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->value("ok", !c.code.empty()), c.code.empty());
    EXPECT_EQ(error_of(*reply), c.code);
  }
  auto settings = host->call("settings:get", json::array());
  EXPECT_EQ(settings.value("ok", false), true);
}

TEST(HostProtocol, AnswersEveryOtherChannelWithACodeThatSaysWhy) {
  TempDir dir;
  auto host = HostProcess::start(test_env(dir));
  ASSERT_TRUE(host);
  // The relayed channels this host does not serve, the engine's among them, and one nobody has.
  const std::pair<std::string, std::string> cases[] = {
      {"appProxy:repairService", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:getStatus", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:listProxies", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:refresh", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:setProxy", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:checkProxy", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:delProxy", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:delProxiesByIp", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:delProxies", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:releaseProxiesExcept", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:switchUser", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:getActiveUser", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"applications:readDropped", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"app:saveSoftConfig", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"app:getSoftConfig", "NATIVE_CHANNEL_UNAVAILABLE"},
      {"quenlarkEngine:getTrafficStats", "ENGINE_NOT_RUNNING"},
      {"native:frontendManifest", "RELEASE_DOWNLOAD_FAILED"},
      {"no:such", "NATIVE_CHANNEL_UNAVAILABLE"},
  };
  for (const auto& [channel, code] : cases) {
    SCOPED_TRACE(channel);
    auto reply = host->call(channel, json::array());
    EXPECT_EQ(reply.value("ok", true), false);
    EXPECT_EQ(error_of(reply), code);
  }
  auto shutdown = host->call("native:shutdown", json::array());
  EXPECT_EQ(shutdown.value("ok", false), true);
}

// The page's links and the about dialog's log button hand their target to the user's opener
// (xdg-open, a recording stand-in here); what is not a web address never reaches it.
TEST(HostProtocol, OpensWebAddressesAndTheLogFolderWithTheUsersOpener) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  const std::string opened = dir.path() + "/opened";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-open");
    // Also notes the signal state it was started with, which the host's own must not leak into.
    script << "#!/bin/sh\necho \"$1\" >>'" << opened << "'\n"
           << "grep -E '^Sig(Blk|Ign):' /proc/self/status >>'" << opened << "'\necho noise\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  auto env = test_env(dir);
  env["PATH"] = bin + ":/usr/bin:/bin";
  const std::string logs = dir.path() + "/config/QuenlarkEngineData/logs";
  std::filesystem::create_directories(logs);
  auto host = HostProcess::start(env);
  ASSERT_TRUE(host);
  const std::pair<std::string, std::string> refused[] = {
      {"file:///etc/passwd", "EXTERNAL_URL_REJECTED"},
      {"javascript:alert(1)", "EXTERNAL_URL_REJECTED"},
      {"--help", "EXTERNAL_URL_REJECTED"},
      {"https://a.test/x y", "EXTERNAL_URL_REJECTED"},
  };
  for (const auto& [address, code] : refused) {
    SCOPED_TRACE(address);
    auto reply = host->call("app:openExternal", json::array({address}));
    EXPECT_EQ(error_of(reply), code);
  }
  EXPECT_EQ(error_of(host->call("app:openExternal", json::array())), "INVALID_ARGUMENT");
  auto web = host->call("app:openExternal", json::array({"https://www.quenlark.test/faq?a=1"}));
  EXPECT_EQ(web.value("ok", false), true) << web.dump();
  auto folder = host->call("app:showLogDir", json::array());
  EXPECT_EQ(folder.value("ok", false), true) << folder.dump();
  // The opener's own output stays off the reply pipe: the next request is answered as usual.
  EXPECT_EQ(host->call("settings:get", json::array()).value("ok", false), true);
  std::string seen;
  // Each of the two openers writes three lines.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(opened);
    seen.assign(std::istreambuf_iterator<char>(in), {});
    if (std::count(seen.begin(), seen.end(), '\n') >= 6) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(seen.find("https://www.quenlark.test/faq?a=1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(logs + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("passwd"), std::string::npos) << seen;
  // No standard signal blocked or ignored: the opener and the browser it starts must end on one.
  // (The C library keeps its own two real-time signals ignored across the start.)
  std::istringstream lines(seen);
  int masks = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("SigBlk:") && !line.starts_with("SigIgn:")) continue;
    ++masks;
    EXPECT_EQ(std::stoull(line.substr(8), nullptr, 16) & 0x7fffffffu, 0u) << line;
  }
  EXPECT_EQ(masks, 4) << seen;
}

// With no update source, a check, an install and an apply all answer the idle state with the
// code that says why, and push it: the page shows what the state says rather than a failure.
TEST(HostProtocol, UpdateChannelsSayIdleAndPushTheirState) {
  TempDir dir;
  auto host = HostProcess::start(test_env(dir));
  ASSERT_TRUE(host);
  struct Case {
    std::string channel;
    std::string event;
    int revision;
  };
  const Case cases[] = {
      {"app:checkForUpdates", "app:updateState", 1},
      {"app:quitAndInstall", "app:updateState", 2},
      {"quenlarkEngine:checkForUpdates", "quenlarkEngine:resourceState", 1},
      {"quenlarkEngine:applyUpdate", "quenlarkEngine:resourceState", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    host->events.clear();
    auto reply = host->call(c.channel, json::array());
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_EQ(reply["data"]["status"], "idle");
    EXPECT_EQ(reply["data"]["error"], "UPDATE_SOURCE_NOT_CONFIGURED");
    EXPECT_EQ(reply["data"]["revision"], c.revision);
    // The event may come after the reply.
    while (host->events.empty()) {
      auto line = host->next_line();
      ASSERT_TRUE(line);
      host->events.push_back(*line);
    }
    EXPECT_EQ(host->events[0]["eventName"], c.event);
    EXPECT_EQ(host->events[0]["args"], json::array({reply["data"]}));
  }
}

TEST(HostProtocol, SetLocaleAnswersTrayTextsInEachLanguage) {
  TempDir dir;
  auto host = HostProcess::start(test_env(dir));
  ASSERT_TRUE(host);
  const std::pair<std::string, std::string> cases[] = {{"zh", "退出"},    {"en", "Quit"},
                                                       {"ja", "終了"},    {"ru", "Выход"},
                                                       {"en-US", "Quit"}, {"xx", "退出"}};
  for (const auto& [language, quit] : cases) {
    SCOPED_TRACE(language);
    auto reply = host->call("app:setLocale", json::array({language}));
    ASSERT_EQ(reply.value("ok", false), true);
    const auto& data = reply["data"];
    EXPECT_EQ(data["menu"]["quit"], quit);
    for (const char* key : {"show", "connect", "pin"}) EXPECT_TRUE(data["menu"][key].is_string());
    for (const char* key : {"name", "statusLine", "targetLine", "idle", "connecting", "connected",
                            "disconnecting", "error", "unknown"}) {
      EXPECT_TRUE(data["tray"][key].is_string()) << key;
    }
    EXPECT_NE(data["tray"]["statusLine"].get<std::string>().find("{status}"), std::string::npos);
    EXPECT_NE(data["tray"]["targetLine"].get<std::string>().find("{line}"), std::string::npos);
  }
}

TEST(HostLife, ExitsWhenItsInputCloses) {
  TempDir dir;
  auto host = HostProcess::start(test_env(dir));
  ASSERT_TRUE(host);
  ASSERT_EQ(host->call("settings:get", json::array()).value("ok", false), true);
  host->close_input();
  EXPECT_EQ(host->wait_exit(10s), 0);
}

TEST(HostLife, RefusesToStartWithoutItsArguments) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--parent"}, {"--parent", "abc"}, {"--parent", "0"}, {"--other", "1"}};
  for (const auto& args : cases) {
    auto host = HostProcess::start(test_env(dir), args);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->wait_exit(10s), 2);
  }
}

TEST(HostLife, ExitsWhenItsParentIsKilled) {
  TempDir dir;
  // A shell stands in for the parent; the host keeps the pipes of this test.
  auto parent = HostProcess::start_program(
      {"/bin/bash", "-c", R"(exec 3<&0; "$0" --parent $$ <&3 3<&- & wait)", NATIVE_HOST_PROGRAM},
      test_env(dir));
  ASSERT_TRUE(parent);
  ASSERT_EQ(parent->call("settings:get", json::array()).value("ok", false), true);
  ::kill(parent->pid(), SIGKILL);
  EXPECT_TRUE(parent->output_ends(10s)) << "the host outlived its parent";
}

TEST(HostLife, OutlivesTheThreadThatStartedIt) {
  TempDir dir;
  // The shell may start the host from a short-lived thread; its end is not the shell's end.
  // The thread ends only after the host answered, so the host has set up its parent watch.
  std::unique_ptr<HostProcess> host;
  bool answered = false;
  std::thread([&] {
    host = HostProcess::start(test_env(dir));
    answered = host && host->call("settings:get", json::array()).value("ok", false);
  }).join();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(host->wait_exit(300ms)) << "the host ended with the thread that started it";
  EXPECT_EQ(host->call("settings:get", json::array()).value("ok", false), true);
}

TEST(HostLife, ExitsAtOnceWhenStartedByAnotherParent) {
  TempDir dir;
  // The pid of a process that is not our parent: ours is the host's parent.
  auto host = HostProcess::start(test_env(dir), std::vector<std::string>{"--parent", "1"});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->wait_exit(10s), 0);
}

}  // namespace
}  // namespace nativehost::testing
