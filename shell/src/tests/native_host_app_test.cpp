// The native host wired into the shell: page calls relayed to fake_native_host, its event lines
// back to the pages, the tray and the event loop.

#include "shell/src/native/native_host_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_common/testing/temp_dir.h"
#include "shell/src/tests/shell_fixture.h"
#include "shell/src/window/tray.h"

namespace shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks the wiring between the App and a native host run as a real child process. A page call
// travels through the shell to the child, and event lines the child writes before its answer come
// back as page emits, tray status or an exit of the event loop. The fixture's tests make such a
// call and then look at what the fake window host recorded. Both the App and the fixture own the
// client, so both must let go of it before the reader threads can end. The last two tests build
// their own setup, for a missing program and for the order of destruction.
class NativeHostAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.add_window("main", testing::own_page());
    client = make_app_native_host(f.app, FAKE_NATIVE_HOST, std::nullopt);
    f.app.native = client;
  }

  // The shared state is taken first because it outlives the client and is what remains to wait on.
  // Both owners are released so that the client is really destroyed, and the drain comes after the
  // wait, when no reader can add anything more.
  void TearDown() override {
    auto shared = client->shared();
    f.app.native.reset();
    client.reset();
    EXPECT_TRUE(shared->wait_readers_ended(20s));
    f.host.drain();
  }

  // A relayed page call whose answer comes after the host wrote `lines`.
  std::string call_writing(std::vector<std::string> lines) {
    return f.render(f.call("main", "settings:get", json::array({{{"fakeLines", lines}}})));
  }

  // `args` is pasted in as it stands, so it must already be valid JSON, such as "[]" or "[7]".
  static std::string event(std::string_view name, std::string_view args) {
    return R"({"protocolVersion":1,"eventName":")" + std::string(name) + R"(","args":)" +
           std::string(args) + "}";
  }

  // Gives "label payload" per emit in the order recorded, so one comparison checks window, payload
  // and count together.
  std::vector<std::string> emitted(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : f.host.emits()) {
      if (e.event == name) out.push_back(e.label + " " + e.payload);
    }
    return out;
  }

  testing::ShellFixture f;
  std::shared_ptr<NativeHostClient> client;
};

TEST_F(NativeHostAppTest, PageCallReachesTheHostAndItsAnswerComesBack) {
  EXPECT_EQ(f.render(f.call("main", "settings:get", json::array({1, "a"}))),
            R"({"args":[1,"a"],"channel":"settings:get"})");
}

TEST_F(NativeHostAppTest, EventLineReachesThePage) {
  ASSERT_NE(call_writing({event("app:updateState", "[7,{\"b\":1}]")}), "");
  EXPECT_EQ(emitted("app:updateState"), std::vector<std::string>{R"(main [7,{"b":1}])"});
}

TEST_F(NativeHostAppTest, ProxyStateReachesTheTrayUntilTheConnectionIsLost) {
  call_writing({event("appProxy:stateChanged", R"([{"revision":4,"status":"connected"}])")});
  EXPECT_EQ(current_proxy_status(f.app), "connected");
  EXPECT_EQ(emitted("appProxy:stateChanged").size(), 1u);
  // The leading "!" is how an error code is rendered, which sets it apart from a value.
  EXPECT_EQ(f.render(native_host_request(*client, "fake:exit", json::array({0}))),
            "!NATIVE_DISCONNECTED");
  // Read without any waiting, so the loss must reach the tray before the waiting request gets its
  // answer.
  EXPECT_EQ(current_proxy_status(f.app), "");
}

TEST_F(NativeHostAppTest, RestartTellsThePageOnce) {
  call_writing({});
  EXPECT_TRUE(emitted("native:restarted").empty());
  (void)native_host_request(*client, "fake:exit", json::array({0}));
  // This call starts the second host and the next one reuses it, which is why a single emit is
  // expected.
  call_writing({});
  call_writing({});
  EXPECT_EQ(emitted("native:restarted"), std::vector<std::string>{"main null"});
}

TEST_F(NativeHostAppTest, QuitEventEndsTheShellWithStatusZero) {
  call_writing({event("native:quit", "[]")});
  EXPECT_EQ(f.host.exits(), std::vector<int>{0});
}

TEST(NativeHostApp, MissingNativeHostIsLoggedOnceWithItsPath) {
  TempDir dir;
  testing::ShellFixture f;
  f.app.set_log_file(dir.path() / "shell.log");
  const auto program = dir.path() / "resources" / "QuenlarkNativeHost";
  f.app.native = make_app_native_host(f.app, program, std::nullopt);
  ::testing::internal::CaptureStderr();
  // Both requests fail with the same code, yet the expected output holds one line.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.render(native_host_request(*f.app.native, "settings:get", json::array())),
              "!NATIVE_START_FAILED");
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "native host missing: " + program.string() + "\n";
  EXPECT_EQ(err, line);
  std::ifstream in(dir.path() / "shell.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(), line);
}

// The reader threads update the tray and pages of the App: they must be cut off before any of
// its state goes, and before the App waits for its own threads.
TEST(NativeHostApp, AppGoingAwayCutsTheNativeHostOffFirst) {
  testing::FakeHost host;
  auto app = std::make_unique<App>(host, make_context(kProductionIdentifier, {}, "png"),
                                   std::vector<std::string>{"quenlark_desktop"});
  auto client = make_app_native_host(*app, FAKE_NATIVE_HOST, std::nullopt);
  app->native = client;
  ASSERT_TRUE(native_host_request(*client, "fake:echo", json::array()));
  auto shared = client->shared();
  // The App is now the last owner, so destroying it has to destroy the client too.
  client.reset();
  std::atomic<bool> cut_off_while_joining{false};
  // unique_ptr's reset empties `app` before it deletes the App, so the thread needs its own
  // pointer.
  App* going = app.get();
  app->spawn([&, going] {
    // Runs until the App is going away, then looks whether the events are gone already.
    going->wait_for_stop(std::chrono::minutes(1));
    // Had the App joined this thread first, the events would stay attached for the full 5 seconds
    // and the flag would remain false.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
      bool attached = false;
      shared->with_events([&](NativeHostEvents&) { attached = true; });
      if (!attached) {
        cut_off_while_joining = true;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  app.reset();
  EXPECT_TRUE(cut_off_while_joining);
  EXPECT_TRUE(shared->wait_readers_ended(20s));
}

}  // namespace
}  // namespace shell
