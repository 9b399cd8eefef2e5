/*
 * Drives the desktop shell through its life, from setup to exit, against a fake host: tray,
 * events, deep links, closing and quitting, main window setup and two startup modes. Most tests
 * build a ShellFixture, add a window labelled "main", call a shell entry point and then read what
 * the fake host recorded, such as emitted events, window visibility or the exit code. Tray changes
 * are posted to the host, so the tests drain it before they read the tooltip or icon. Where the
 * native host matters, a scripted one answers by channel or refuses. Tests that call setup_shell
 * first point XDG_CONFIG_HOME at a temporary folder, because setup creates the data folder there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "desktop_common/testing/temp_dir.h"
#include "shell/src/base/utf8.h"
#include "shell/src/bridge/bridge.h"
#include "shell/src/bridge/events.h"
#include "shell/src/tests/shell_fixture.h"
#include "shell/src/window/deep_link.h"
#include "shell/src/window/payment.h"
#include "shell/src/window/setup.h"
#include "shell/src/window/startup.h"
#include "shell/src/window/tray.h"

namespace shell {
namespace {

using nlohmann::json;
using testing::own_page;
using testing::ShellFixture;

// The tooltip has up to three lines: name and version, status, and the connection label. The third
// appears only for a connected status with a label, and only when the whole text stays within 127
// UTF-16 units; otherwise it is left out whole, not cut.
TEST(Tray, TooltipLines) {
  const json texts{{"name", "Q"},
                   {"statusLine", "State: {status}"},
                   {"targetLine", "Via {line}"},
                   {"connected", "on"},
                   {"idle", "off"},
                   {"unknown", "?"}};
  struct Case {
    std::string_view identifier;
    std::optional<json> texts;
    std::string status;
    std::optional<std::string> label;
    std::string want;
  };
  // With this label the text would be 9 + 10 + 5 + 120 = 144 units, so the third line is dropped.
  const std::string long_label(120, 'x');
  // 51 characters outside the BMP take 102 UTF-16 units; with "x" the whole text is 127.
  std::string astral;
  for (int i = 0; i < 51; ++i) astral += "\xF0\x9F\x98\x80";
  // The single-unit "x" makes the total odd, which lets the text land exactly on 127; the row that
  // adds one more "x" reaches 128 and loses its third line.
  astral += "x";
  // No texts at all gives the built-in name and no status line. JSON null in the last row counts
  // as texts that lack each key, so name and status come out empty but the separator and line
  // break remain. A status with no text of its own, "weird" or empty, falls back to "unknown".
  const std::vector<Case> cases = {
      {kProductionIdentifier, std::nullopt, "connected", "L", "QUENLARK · 1.0.0"},
      {kDevIdentifier, std::nullopt, "", std::nullopt, "QUENLARK Dev · 1.0.0"},
      {kSourceIdentifier, texts, "idle", std::nullopt, "Q Source · 1.0.0\nState: off"},
      {kProductionIdentifier, texts, "connected", "L", "Q · 1.0.0\nState: on\nVia L"},
      {kProductionIdentifier, texts, "weird", "L", "Q · 1.0.0\nState: ?"},
      {kProductionIdentifier, texts, "", std::nullopt, "Q · 1.0.0\nState: ?"},
      {kProductionIdentifier, texts, "connected", long_label, "Q · 1.0.0\nState: on"},
      // 9 + 10 + 5 + 103 = 127 units: the third line still fits.
      {kProductionIdentifier, texts, "connected", astral, "Q · 1.0.0\nState: on\nVia " + astral},
      {kProductionIdentifier, texts, "connected", astral + "x", "Q · 1.0.0\nState: on"},
      {kProductionIdentifier, json(nullptr), "idle", std::nullopt, " · 1.0.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tray_tooltip(c.identifier, "1.0.0", c.texts, c.status, c.label), c.want);
  }
}

// A fixture with a main window and a tray already built, so a test body can use tray() straight
// away.
struct TrayShell : ShellFixture {
  explicit TrayShell(std::string_view id = kProductionIdentifier) : ShellFixture(id) {
    add_window("main", own_page());
    // build_tray is handed to the host as a task; without the drain that follows, tray() could
    // still be empty when the test reads it.
    host.post([this] { EXPECT_TRUE(build_tray(app)); });
    host.drain();
  }
  std::string tooltip() { return host.tray()->tooltip; }
};

// A proxy state is taken only when its revision is higher than the last one taken, so late or
// repeated messages cannot turn the tray back.
TEST(Tray, RevisionsApplyInOrder) {
  TrayShell f;
  set_tray_texts(f.app, json{{"name", "Q"},
                             {"statusLine", "{status}"},
                             {"targetLine", "{line}"},
                             {"connected", "on"},
                             {"idle", "off"},
                             {"error", "bad"},
                             {"unknown", "?"}});
  apply_proxy_state(
      f.app, json{{"revision", 5}, {"status", "connected"}, {"target", {{"label", "Tokyo"}}}});
  f.host.drain();
  EXPECT_EQ(f.tooltip(), "Q · 1.0.0\non\nTokyo");
  // After revision 5, both an older 4 and a second 5 are dropped. The repeat matters: a test for
  // "not lower" instead of "higher" would let it set "idle".
  apply_proxy_state(f.app, json{{"revision", 4}, {"status", "idle"}});
  apply_proxy_state(f.app, json{{"revision", 5}, {"status", "idle"}});
  f.host.drain();
  EXPECT_EQ(current_proxy_status(f.app), "connected");
  // The tab makes the label unusable, but the state itself still counts: status moves to "error"
  // and the tooltip has two lines.
  apply_proxy_state(
      f.app, json{{"revision", 6}, {"status", "error"}, {"target", {{"label", "bad\tlabel"}}}});
  f.host.drain();
  EXPECT_EQ(f.tooltip(), "Q · 1.0.0\nbad");
  // A revision given as a string, a negative number or a fraction is refused, and so is a good
  // revision without a status. Each would otherwise pass as newer than 6 or change the status,
  // which has to stay "error".
  for (json bad :
       {json{{"revision", "7"}, {"status", "idle"}}, json{{"revision", -7}, {"status", "idle"}},
        json{{"revision", 7.5}, {"status", "idle"}}, json{{"revision", 7}}}) {
    apply_proxy_state(f.app, bad);
  }
  EXPECT_EQ(current_proxy_status(f.app), "error");
  // Reset also forgets the last revision. Without that, the new count starting at 1 would be below
  // 6 and its state would be dropped.
  reset_proxy_state(f.app);
  apply_proxy_state(f.app, json{{"revision", 1}, {"status", "idle"}});
  EXPECT_EQ(current_proxy_status(f.app), "idle");
}

TEST(Tray, LabelsWithControlCharactersAreNotStored) {
  // The second label holds U+0085, a control character that takes two bytes in UTF-8, so a check
  // of single bytes below 0x20 would miss it. Its literal is split because "\x85b" would be read
  // as one longer hex escape.
  for (std::string label : {std::string("a\tb"),
                            std::string("a\xC2\x85"
                                        "b"),
                            std::string("")}) {
    // A new shell for each label, so that revision 1 is accepted each time and no label is left
    // from the pass before.
    TrayShell f;
    apply_proxy_state(
        f.app, json{{"revision", 1}, {"status", "connected"}, {"target", {{"label", label}}}});
    // The label is read straight from the shared state, so the test must hold the mutex that
    // belongs to it.
    std::lock_guard lock(f.app.tray_status.mu);
    EXPECT_FALSE(f.app.tray_status.label.has_value()) << label;
  }
}

TEST(Tray, IconShowsTheMarkIdleOrConnected) {
  TrayShell f;
  ASSERT_TRUE(f.host.tray());
  EXPECT_EQ(f.host.tray()->icon_png, "png") << "without tray icons the window icon stands in";

  testing::FakeHost host;
  // The icons have to be set on the context before it is moved into the App, which is why this
  // part builds its own App instead of using the fixture.
  auto context = make_context(kProductionIdentifier, {}, "window");
  context.tray_idle_png = "idle";
  context.tray_connected_png = "connected";
  App app(host, std::move(context), {"quenlark_desktop"});
  host.post([&] { EXPECT_TRUE(build_tray(app)); });
  host.drain();
  EXPECT_EQ(host.tray()->icon_png, "idle");
  struct Step {
    const char* status;
    const char* icon;
  };
  const Step steps[] = {{"connecting", "idle"},
                        {"connected", "connected"},
                        {"disconnecting", "idle"},
                        {"connected", "connected"}};
  // Raised before each step, giving revisions 1 to 4; a repeated number would be dropped and the
  // icon would not change.
  std::uint64_t revision = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status);
    apply_proxy_state(app, json{{"revision", ++revision}, {"status", step.status}});
    host.drain();
    EXPECT_EQ(host.tray()->icon_png, step.icon);
  }
  // A lost native host leaves the status unknown: the idle mark.
  reset_proxy_state(app);
  host.drain();
  EXPECT_EQ(host.tray()->icon_png, "idle");
}

// The click always goes to the page as an event when the item is active; whether it also brings up
// the window depends on the proxy status.
TEST(Tray, ConnectItemClick) {
  TrayShell f;
  ASSERT_TRUE(set_tray_connect_flags(f.app, true, false, false));
  // Hidden first, so that a visible window afterwards can only come from the click.
  f.host.with_window("main", [](testing::FakeWindow& w) { w.visible = false; });
  f.host.tray_menu_click("connect");
  EXPECT_TRUE(f.host.window("main")->visible);
  ASSERT_EQ(f.host.emits().size(), 1u);
  EXPECT_EQ(f.host.emits()[0].event, "app:trayConnectRequested");
  // The payload is the JSON array of event arguments, here none.
  EXPECT_EQ(f.host.emits()[0].payload, "[]");

  // While connecting, the click still emits, which raises the count to 2, but the hidden window
  // stays hidden.
  apply_proxy_state(f.app, json{{"revision", 1}, {"status", "connecting"}});
  f.host.with_window("main", [](testing::FakeWindow& w) { w.visible = false; });
  f.host.tray_menu_click("connect");
  EXPECT_FALSE(f.host.window("main")->visible);
  EXPECT_EQ(f.host.emits().size(), 2u);

  // With these flags the click does nothing, so the count stays at 2.
  ASSERT_TRUE(set_tray_connect_flags(f.app, false, false, true));
  f.host.tray_menu_click("connect");
  EXPECT_EQ(f.host.emits().size(), 2u);
}

// A click flips the window's always-on-top state, and the check mark is taken from the window
// instead of being counted separately.
TEST(Tray, PinFollowsAlwaysOnTop) {
  TrayShell f;
  f.host.tray_menu_click("pin");
  EXPECT_TRUE(f.host.window("main")->always_on_top);
  // The pin entry is found by its position, so adding or moving menu items above it breaks these
  // checks.
  EXPECT_TRUE(f.host.tray()->items[2].checked);
  f.host.tray_menu_click("pin");
  EXPECT_FALSE(f.host.tray()->items[2].checked);
  // The window changed by other means: the mark is right again before the menu opens.
  f.host.with_window("main", [](testing::FakeWindow& w) { w.always_on_top = true; });
  f.host.tray_icon_event(ui::TrayEventKind::MenuAboutToShow);
  EXPECT_TRUE(f.host.tray()->items[2].checked);
}

// Of four windows two receive the event. "payment-41" has a page of the shell but was added with
// false as its last argument, and "strayed" shows a page from a foreign origin.
TEST(Events, OnlyTrustedBridgeWindowsReceiveEvents) {
  ShellFixture f;
  f.add_window("main", own_page());
  f.add_window("diagnostics", "http://127.0.0.1:5175/quenlark/diagnostics.html");
  f.add_window("payment-41", own_page(), false);
  f.add_window("strayed", "https://elsewhere.example/quenlark/");
  f.host.post([&] { EXPECT_TRUE(emit_event(f.host, "app:updateState", "[1]")); });
  auto emits = f.host.emits();
  ASSERT_EQ(emits.size(), 2u);
  // "diagnostics" comes first although "main" was added first, so this is not the order of adding.
  EXPECT_EQ(emits[0].label, "diagnostics");
  EXPECT_EQ(emits[1].label, "main");
}

// A batch of links has three outcomes: refused as a whole, with the window left hidden; accepted
// without a callback, which only shows the window; or accepted with a callback, which also emits
// the query string.
TEST(DeepLinks, OauthCallbackReachesThePage) {
  struct Case {
    std::string_view identifier;
    json links;
    std::vector<std::string> want_payloads;
    bool shown;
  };
  // The scheme must be the one of the running flavour, so "quenlark-dev" is refused in production.
  // User info in the link, an entry that is not a URL or a value that is not an array refuses the
  // batch, even when a good link stands beside the bad one. A callback without a query still
  // emits, with an empty string.
  const std::vector<Case> cases = {
      {kProductionIdentifier,
       json::array({"quenlark://oauth2-callback?code=abc&state=xyz"}),
       {R"(["code=abc&state=xyz"])"},
       true},
      {kProductionIdentifier, json::array({"quenlark://oauth2-callback"}), {R"([""])"}, true},
      {kProductionIdentifier, json::array({"quenlark://oauth2callback?code=a"}), {}, true},
      // The host is empty here and "oauth2-callback" is the path.
      {kProductionIdentifier, json::array({"quenlark:///oauth2-callback?code=a"}), {}, true},
      // A custom scheme's host keeps its escapes: this one is not "oauth2-callback".
      {kProductionIdentifier, json::array({"quenlark://oauth2%2Dcallback?code=a"}), {}, true},
      {kProductionIdentifier, json::array({"quenlark-dev://oauth2-callback?code=a"}), {}, false},
      {kDevIdentifier,
       json::array({"quenlark-dev://oauth2-callback?code=a"}),
       {R"(["code=a"])"},
       true},
      {kProductionIdentifier, json::array({"quenlark://u@oauth2-callback?code=a"}), {}, false},
      {kProductionIdentifier,
       json::array({"quenlark://oauth2-callback?code=a", "not a url"}),
       {},
       false},
      {kProductionIdentifier, json{{"url", "quenlark://oauth2-callback"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links.dump());
    ShellFixture f(c.identifier);
    f.add_window("main", own_page());
    // Starting hidden lets the final visibility check tell an accepted batch from a refused one.
    f.host.with_window("main", [](testing::FakeWindow& w) { w.visible = false; });
    f.host.post([&] { handle_deep_link_urls(f.app, c.links.dump()); });
    std::vector<std::string> payloads;
    for (const auto& e : f.host.emits()) {
      EXPECT_EQ(e.event, "oauth2:google-callback");
      payloads.push_back(e.payload);
    }
    EXPECT_EQ(payloads, c.want_payloads);
    EXPECT_EQ(f.host.window("main")->visible, c.shown);
  }
}

// A second start hands its arguments to the running shell, which shows the main window even when
// they hold no link.
TEST(DeepLinks, SecondStartHandsOverLinksAndShowsMain) {
  ShellFixture f;
  f.add_window("main", own_page());
  f.host.with_window("main", [](testing::FakeWindow& w) { w.visible = false; });
  f.host.set_second_instance_handler(
      [&](std::vector<std::string> argv) { on_second_instance(f.app, argv); });
  f.host.second_instance({"/opt/q/quenlark_desktop"});
  EXPECT_TRUE(f.host.window("main")->visible);
  EXPECT_TRUE(f.host.emits().empty());
  // The program path and the flag are passed over without spoiling the batch; only the link leads
  // to an event.
  f.host.second_instance(
      {"/opt/q/quenlark_desktop", "--flag", "quenlark://oauth2-callback?code=abc"});
  ASSERT_EQ(f.host.emits().size(), 1u);
  EXPECT_EQ(f.host.emits()[0].payload, R"(["code=abc"])");
}

// Arguments are filtered one at a time here, so two broken ones do not cost the good one its
// event, unlike a malformed URL within a batch of links.
TEST(DeepLinks, SecondStartDropsArgumentsThatAreNotUtf8) {
  ShellFixture f;
  f.add_window("main", own_page());
  f.host.set_second_instance_handler(
      [&](std::vector<std::string> argv) { on_second_instance(f.app, argv); });
  // Neither \xff nor \xfe can occur in UTF-8, and \xc0\xaf is an overlong form; the last argument
  // is well formed.
  f.host.second_instance({"/opt/q/quenlark_desktop", "quenlark://oauth2-callback?code=\xff\xfe",
                          "quenlark://oauth2-callback?code=\xc0\xafok",
                          "quenlark://oauth2-callback?code=ok"});
  ASSERT_EQ(f.host.emits().size(), 1u);
  EXPECT_EQ(f.host.emits()[0].payload, R"(["code=ok"])");
}

TEST(Utf8, OnlyWellFormedTextPasses) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The third row joins characters of two, three and four bytes, so each multi-byte length has a
  // passing example beside the failing ones.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true},
      {"\xff\xfe", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe4\xb8", false},          // cut short
      {"a\x80"
       "b",
       false},  // a lone continuation byte
  };
  for (const auto& c : cases) {
    // PrintToString escapes the malformed bytes, which keeps the failure message readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

// The settings field is the full answer to "settings:get", so a case can hold an error as well as
// a settings object.
struct CloseCase {
  const char* name;
  CommandResult settings;
  bool quits;
};

// Only an explicit boolean false for minimizeOnClose quits. A missing key, the string "false" or a
// failed request all hide the window, so doubt never ends the shell.
TEST(Lifecycle, ClosingMainHidesOrQuits) {
  const std::vector<CloseCase> cases = {
      {"minimize on close", json{{"minimizeOnClose", true}}, false},
      {"key absent", json::object(), false},
      {"not a boolean", json{{"minimizeOnClose", "false"}}, false},
      {"native host unreachable", refuse("NATIVE_UNAVAILABLE"), false},
      {"quit on close", json{{"minimizeOnClose", false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    // Channels other than "settings:get" answer true, which lets the shutdown request in the
    // quitting case count as confirmed.
    auto native = std::make_shared<testing::ScriptedNativeHost>(
        [&c](const std::string& channel, const json&) -> CommandResult {
          if (channel == "settings:get") return c.settings;
          return json(true);
        });
    f.app.native = native;
    // The window is built by hand to attach on_main_window_event, which is what receives the close
    // request.
    ui::WindowOptions w;
    w.label = "main";
    w.url = own_page();
    w.bridge = true;
    w.on_event = [&f](ui::WindowEvent& ev) { on_main_window_event(f.app, ev); };
    f.host.add_window(std::move(w));
    // run blocks until the host exits, so it gets its own thread and the future delivers the exit
    // code.
    auto code =
        std::async(std::launch::async, [&] { return f.host.run([] { return ui::HostStatus(); }); });
    f.host.request_close("main");
    ASSERT_TRUE(f.host.window("main"));  // a close request never destroys the main window
    if (c.quits) {
      // get waits for the loop to end, so the call list is complete when its last entry is read.
      EXPECT_EQ(code.get(), 0);
      EXPECT_EQ(native->calls().back().channel, "native:shutdown");
    } else {
      // Hiding is the last step of the close thread; wait for it through the host.
      while (f.host.window("main")->visible) std::this_thread::yield();
      // 7 differs from the 0 of a normal quit, so getting it back proves that the close request
      // had not already ended the loop.
      f.host.exit(7);
      EXPECT_EQ(code.get(), 7);
      // The one call is the settings request; hiding must not send a shutdown.
      EXPECT_EQ(native->calls().size(), 1u);
    }
  }
}

// When the native host does not confirm that it stopped, the shell must not exit. It stays up and
// sends the page an error instead.
TEST(Lifecycle, UnconfirmedShutdownKeepsRunningAndTellsThePage) {
  ShellFixture f;
  f.add_window("main", own_page());
  f.app.native = std::make_shared<testing::ScriptedNativeHost>(
      [](const std::string&, const json&) -> CommandResult {
        return refuse("NATIVE_REQUEST_TIMEOUT");
      });
  // Called directly on the test's thread, so the exits and events can be checked as soon as it
  // returns.
  shutdown_and_exit_thread(f.app);
  EXPECT_TRUE(f.host.exits().empty());
  auto emits = f.host.emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].event, "app:updateState");
  EXPECT_EQ(emits[0].payload, R"([{"error":"ENGINE_STOP_UNCONFIRMED","status":"error"}])");
}

TEST(Lifecycle, ExitWithoutCodeStartsQuitSequence) {
  ShellFixture f;
  f.host.set_run_event_handler([&](ui::RunEvent& ev) { on_run_event(f.app, ev); });
  EXPECT_TRUE(f.host.request_exit_without_code());
}

// Each close or quit starts a thread; one held until exit keeps its stack mapped for good.
TEST(Lifecycle, FinishedThreadsAreJoinedAsNewOnesStart) {
  // Tells when a started thread has wholly finished, its own bookkeeping included; outlives the
  // App, which joins the last thread.
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  ShellFixture f;
  f.app.start_thread = [&](std::function<void()> fn) {
    return std::thread([&, fn = std::move(fn)] {
      // fn is all that spawn hands over, so a count raised after it returns also covers the
      // bookkeeping that spawn wrapped around the task.
      fn();
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
  };
  for (int i = 1; i <= 20; ++i) {
    f.app.spawn([] {});
    // Waiting for thread i before starting the next keeps them from overlapping; with overlap,
    // more than one could rightly be held at the end.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished == i; });
  }
  // Only the last one: every one before it had finished when the next started.
  EXPECT_EQ(f.app.held_threads(), 1u);
}

// A close or quit that cannot get its thread must not be dropped: the shell stops fatally.
TEST(Lifecycle, CloseOrQuitWithoutAThreadIsAFatalStop) {
  struct Case {
    const char* name;
    std::function<void(ShellFixture&)> act;
  };
  // Three ways to start a close or quit, each of which needs a thread of its own.
  const std::vector<Case> cases = {
      {"close request of main",
       [](ShellFixture& f) {
         // The close is prevented even though the thread fails, so the window is not destroyed
         // before the fatal stop.
         ui::WindowEvent ev{ui::WindowEventKind::CloseRequested};
         on_main_window_event(f.app, ev);
         EXPECT_TRUE(ev.prevent_close);
       }},
      {"exit without a code",
       [](ShellFixture& f) {
         ui::RunEvent ev;
         on_run_event(f.app, ev);
       }},
      {"tray quit", [](ShellFixture& f) { on_tray_menu_event(f.app, "quit"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    f.add_window("main", own_page());
    // Throws the error that std::thread gives when the system cannot supply another thread.
    f.app.start_thread = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    std::vector<std::string> stops;
    // Recording the message instead of ending the process lets the test carry on and inspect it.
    f.app.fatal_stop = [&stops](std::string_view message) { stops.emplace_back(message); };
    c.act(f);
    ASSERT_FALSE(stops.empty());
    EXPECT_TRUE(stops[0].starts_with("failed to spawn thread: ")) << stops[0];
    // A failed start must leave no entry behind, since there is no thread to join.
    EXPECT_EQ(f.app.held_threads(), 0u);
  }
}

// A quit caused by a signal has a time limit. Once it runs out, the shell stops the native host by
// force and exits, where an ordinary quit would keep running without a confirmation.
TEST(Lifecycle, SignalEndsTheShellWhenTheNativeHostNeverConfirms) {
  ShellFixture f;
  f.add_window("main", own_page());
  std::promise<void> released;
  auto release = released.get_future().share();
  // Its requests hang until shut_down is called, so the shutdown request can end only through the
  // forced stop.
  struct MuteHost : testing::ScriptedNativeHost {
    using ScriptedNativeHost::ScriptedNativeHost;
    void shut_down(bool stop_child) override {
      stopped_child = stop_child;
      // Setting a promise twice throws, so only the first call may release the waiting requests.
      if (!done.exchange(true)) on_shut_down();
    }
    std::function<void()> on_shut_down;
    std::atomic<bool> done{false};
    std::atomic<bool> stopped_child{false};
  };
  auto native = std::make_shared<MuteHost>([release](const std::string&, const json&) {
    release.wait();
    return CommandResult(refuse("NATIVE_DISCONNECTED"));
  });
  native->on_shut_down = [&released] { released.set_value(); };
  f.app.native = native;
  // Kept short so that the test does not sit through the normal limit.
  f.app.signal_quit_limit = std::chrono::milliseconds(50);
  f.host.set_run_event_handler([&](ui::RunEvent& ev) { on_run_event(f.app, ev); });
  auto code =
      std::async(std::launch::async, [&] { return f.host.run([] { return ui::HostStatus(); }); });
  EXPECT_TRUE(f.host.request_exit_without_code(/*from_signal=*/true));
  // The exit code is 0 although the shutdown was never confirmed.
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(native->stopped_child) << "the native host was left running";
}

// The main window may go only to the shell's own page, plus the loopback pages when the source
// flag is set.
TEST(Setup, MainWindowNavigation) {
  struct Case {
    bool source;
    std::string url;
    bool want;
  };
  // The same loopback URLs appear with the flag on and off, so the flag alone decides them. Port
  // 5187 with the path "/other/" is refused even in source mode: the path counts, not just the
  // host and port.
  const std::vector<Case> cases = {
      {false, std::string(kLoopbackPreviewUrl), false},
      {true, std::string(kLoopbackPreviewUrl), true},
      {false, own_page(), true},
      {true, "http://127.0.0.1:5187/other/", false},
      {true, "http://127.0.0.1:5175/quenlark/", true},
      {false, "http://127.0.0.1:5175/quenlark/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(on_main_navigation(c.source, c.url), c.want);
  }
  // The attempt number belongs in the query, ahead of the "#/login" fragment; without a number
  // there is no query at all.
  EXPECT_EQ(main_page_url(false, std::nullopt), own_page("/quenlark/index.html#/login"));
  EXPECT_EQ(main_page_url(false, 7), own_page("/quenlark/index.html?frontendAttempt=7#/login"));
}

// The shell starts its native host from the resources folder beside its executable; the test
// binary has none there, so the first request tries and fails to start it.
TEST(Setup, InstallsTheNativeHostClient) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  ScopedEnv appdata("APPDATA", "");
  ShellFixture f;
  // Drops the fixture's client, so that the one found after setup must be the one setup installed.
  f.app.native.reset();
  ASSERT_TRUE(setup_shell(f.app, {}));
  ASSERT_TRUE(f.app.native);
  // The client runs the native host of the resource folder beside this program: the real one
  // when the build placed it there.
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                      "resources" / "QuenlarkNativeHost";
  auto reply = native_host_request(*f.app.native, "settings:get", json::array());
  // Which branch runs depends on the build: a host that is present must answer with real settings,
  // and an absent one must give a start error, not a crash or a hang.
  if (std::filesystem::exists(beside)) {
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->contains("minimizeOnClose"));
  } else {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "NATIVE_START_FAILED");
  }
}

// Without its own folder the shell would start a native host by a relative path, from
// wherever it was started: setup fails instead. The source flavour does not need it.
TEST(Setup, UnknownOwnFolderIsASetupError) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  ScopedEnv appdata("APPDATA", "");
  for (auto identifier : {kProductionIdentifier, kDevIdentifier, kSourceIdentifier}) {
    SCOPED_TRACE(identifier);
    ShellFixture f(identifier);
    f.app.native.reset();
    // Makes the folder lookup fail with this text, which setup has to pass on unchanged.
    f.host.fail("resource_dir", "/proc/self/exe: No such file or directory");
    auto made = setup_shell(f.app, {});
    if (identifier == kSourceIdentifier) {
      EXPECT_TRUE(made);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "/proc/self/exe: No such file or directory");
    // The failure leaves nothing half made: neither a client nor a main window.
    EXPECT_FALSE(f.app.native);
    EXPECT_FALSE(f.host.window("main"));
  }
}

// The first pass lets setup create the folder. The second finds it already there with wider
// rights, and setup has to narrow them again.
TEST(Setup, DataRootIsPrivateToTheUser) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  ScopedEnv appdata("APPDATA", "");
  const auto root = config.path() / "Quenlark";
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    // 0755 lets other users read and enter the folder; a setup that set rights only on creation
    // would leave it so.
    if (existed) {
      std::filesystem::permissions(root, std::filesystem::perms(0755));
    }
    ShellFixture f;
    ASSERT_TRUE(setup_shell(f.app, {}));
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the mode
    // must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(f.host.window("main")->options.data_dir, root / "webview-data");
  }
}

TEST(Setup, RendererValidationAddsItsScriptLast) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  ScopedEnv appdata("APPDATA", "");
  for (bool validation : {false, true}) {
    SCOPED_TRACE(validation);
    ShellFixture f;
    SetupOptions options;
    options.renderer_validation = validation;
    ASSERT_TRUE(setup_shell(f.app, options));
    auto main = f.host.window("main");
    ASSERT_TRUE(main);
    const auto& scripts = main->options.init_scripts;
    // Production: the context menu blocker, then the bridge.
    ASSERT_EQ(scripts.size(), validation ? 3u : 2u);
    // The bridge sits at index 1 in both passes, because the validation script is added after it
    // and moves nothing.
    EXPECT_EQ(scripts[1], bridge_script());
    if (validation) {
      // The token must already be filled in: the real one is present and its placeholder is gone.
      EXPECT_NE(scripts[2].find("poc:workflowResult"), std::string::npos);
      EXPECT_NE(scripts[2].find(bridge_token()), std::string::npos);
      EXPECT_EQ(scripts[2].find("__QUENLARK_BRIDGE_TOKEN__"), std::string::npos);
      // The shell itself never stretches the script's moments.
      EXPECT_NE(scripts[2].find("const SLOWDOWN = 1;"), std::string::npos);
    }
  }
}

// The exit code tells whether a result was obtained and written, not whether the validation
// passed.
TEST(Startup, NativeValidationReport) {
  // The process id in the name keeps test runs at the same time from sharing a folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quenlark-validation-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  StartupParts parts;
  parts.native_validation_dir = dir;
  // Opens the file anew on each call, so it sees the latest report.
  auto read = [&] {
    std::ifstream in(dir / "report.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A run that fails still leaves a report, with the error code and passed set to false, and exits
  // with 1.
  parts.run_native_validation = [] { return refuse("BROKER_START_FAILED"); };
  EXPECT_EQ(run_native_validation_mode(parts), 1);
  EXPECT_EQ(read(), "{\n  \"error\": \"BROKER_START_FAILED\",\n  \"passed\": false\n}");
  // A finished run with passed set to false exits with 0; the caller has to read the verdict from
  // the report. Its keys are sorted, so "b" comes before "passed" whatever order they were given
  // in.
  parts.run_native_validation = [] { return CommandResult(json{{"passed", false}, {"b", 1}}); };
  EXPECT_EQ(run_native_validation_mode(parts), 0);
  EXPECT_EQ(read(), "{\n  \"b\": 1,\n  \"passed\": false\n}");
  // The validation still returns a result, but the folder for the report does not exist, so the
  // mode exits with 1.
  parts.native_validation_dir = dir / "missing";
  EXPECT_EQ(run_native_validation_mode(parts), 1);
  std::filesystem::remove_all(dir);
}

// The folder does not exist, so there are no bytes to unprotect. The mode must exit with 1 even
// though unprotect hands back whatever it is given and the expected credential is available.
TEST(Startup, CredentialChildNeedsTheFixtureBytes) {
  StartupParts parts;
  parts.native_validation_dir = std::filesystem::temp_directory_path() / "quenlark-no-such-dir";
  parts.unprotect = [](const std::optional<std::string>& in) { return in; };
  parts.fixture_credential_json = [] { return std::string("{}"); };
  EXPECT_EQ(run_credential_child_mode(parts), 1);
}

}  // namespace
}  // namespace shell
