/*
 * Drives the shell's channels through a fake window host and checks both the answer and what
 * happened to windows, tray and frontend. A test sets up windows and state, calls a channel under
 * a window's label and compares the rendered answer: JSON text on success, or "!" and the error on
 * failure. The fake host can be told to fail a named operation, which shows how each channel
 * reports it. Tables of cases use a fresh fixture per row where state could leak from one row to
 * the next.
 */
#include <gtest/gtest.h>

#include "shell/src/frontend/frontend.h"
#include "shell/src/tests/shell_fixture.h"
#include "shell/src/window/tray.h"

namespace shell {
namespace {

using nlohmann::json;
using testing::own_page;
using testing::ShellFixture;

// Numbers of this kind arrive as strings, since a JavaScript number cannot hold every 64-bit value
// exactly. The JSON number 7 is therefore refused while the text "7" is accepted.
TEST(ParseU64Arg, AcceptsDecimalTextOnly) {
  struct Case {
    json value;
    std::string want;
  };
  // One leading plus sign and leading zeros are allowed, but spaces, signs alone and fractions are
  // not. 18446744073709551615 is the largest 64-bit value, so the text one above it must be
  // refused and not wrap round to 0.
  const std::vector<Case> cases = {
      {"7", "7"},
      {"+7", "7"},
      {"007", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {7, "!INVALID_ARGUMENT"},
      {"-7", "!INVALID_ARGUMENT"},
      {"+", "!INVALID_ARGUMENT"},
      {"-", "!INVALID_ARGUMENT"},
      {"", "!INVALID_ARGUMENT"},
      {"++7", "!INVALID_ARGUMENT"},
      {" 7", "!INVALID_ARGUMENT"},
      {"7.0", "!INVALID_ARGUMENT"},
      {"18446744073709551616", "!INVALID_ARGUMENT"},
      {nullptr, "!INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = parse_u64_arg(&c.value);
    // Folds the three outcomes into one string to compare: the number, "absent" for success
    // without a value, or "!" and the error code.
    std::string got = r ? (*r ? std::to_string(**r) : "absent") : "!" + r.error();
    EXPECT_EQ(got, c.want);
  }
  // A null pointer means the argument was not given, which succeeds with no value. A JSON null,
  // the last row above, is an argument that was given and is refused.
  auto absent = parse_u64_arg(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

// A shell with a main window and its tray already built. The build is posted to the host and then
// drained, so the tray exists before a test body reads it.
struct TrayFixture : ShellFixture {
  TrayFixture() {
    add_window("main", own_page());
    host.post([this] { (void)build_tray(app); });
    host.drain();
  }
  // Finds the item by id, not by position, and returns its two flags as text such as
  // "enabled,unchecked". Without such an item the result is "missing", which equals no expected
  // value.
  std::string connect_item() {
    auto tray = host.tray();
    for (const auto& item : tray->items) {
      if (item.id == "connect") {
        return std::string(item.enabled ? "enabled" : "disabled") + "," +
               (item.checked ? "checked" : "unchecked");
      }
    }
    return "missing";
  }
};

TEST(ShellChannels, TrayConnectFlags) {
  struct Case {
    json args;
    std::string want;        // the answer
    std::string want_flags;  // enabled/pending/disconnecting after it
  };
  // The first argument is required, the second and third count as false when left out, and a
  // fourth is ignored. In the row with true and 1 the flags stay "000": the valid first argument
  // is not applied when a later one is bad.
  const std::vector<Case> cases = {
      {json::array({true}), "null", "100"},
      {json::array({true, true, false}), "null", "110"},
      {json::array({false, false, true, "anything"}), "null", "001"},
      {json::array({true, 1}), "!INVALID_ARGUMENT", "000"},
      {json::array({"true"}), "!INVALID_ARGUMENT", "000"},
      {json::array(), "!INVALID_ARGUMENT", "000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Each row needs its own shell, because the flags set by one call would still be there for the
    // next.
    TrayFixture f;
    EXPECT_EQ(f.render(f.call("main", "app:setTrayConnectEnabled", c.args)), c.want);
    f.host.drain();
    std::string flags = {f.app.tray_menu.enabled ? '1' : '0', f.app.tray_menu.pending ? '1' : '0',
                         f.app.tray_menu.disconnecting ? '1' : '0'};
    EXPECT_EQ(flags, c.want_flags);
  }
}

TEST(ShellChannels, TrayConnectItemFollowsFlagsAndStatus) {
  struct Case {
    json flags;
    const char* status;
    std::string want;
  };
  // The flags are enabled, pending and disconnecting, in that order. The item is checked when
  // pending is set or the status is "connected", and a checked item can be clicked even if the
  // enabled flag is false. Disconnecting, whether from the flag or from the status, overrides both
  // and leaves it disabled and unchecked.
  const std::vector<Case> cases = {
      {json::array({false, false, false}), "idle", "disabled,unchecked"},
      {json::array({true, false, false}), "idle", "enabled,unchecked"},
      {json::array({false, true, false}), "idle", "enabled,checked"},
      {json::array({true, true, true}), "idle", "disabled,unchecked"},
      {json::array({true, true, false}), "disconnecting", "disabled,unchecked"},
      {json::array({false, false, false}), "connected", "enabled,checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.dump() + c.status);
    TrayFixture f;
    apply_proxy_state(f.app, json{{"revision", 1}, {"status", c.status}});
    ASSERT_TRUE(f.call("main", "app:setTrayConnectEnabled", c.flags));
    f.host.drain();
    EXPECT_EQ(f.connect_item(), c.want);
  }
}

TEST(ShellChannels, WindowHeightUsesLogicalPixels) {
  struct Case {
    std::uint32_t physical_height;
    double scale;
    std::string expanded;  // app:getWindowHeightExpanded before
    std::string toggled;   // app:toggleWindowHeight
    std::uint32_t new_physical_height;
  };
  // The physical height is divided by the scale and counts as expanded above 800: 1800 / 2 = 900
  // is expanded, while 1600 / 2 = 800 is not. Toggling sets a logical height of 740 or 900, which
  // at scale 2 is 1480 or 1800 physical pixels. The rows with 801 and 800 pin the boundary.
  const std::vector<Case> cases = {
      {1800, 2.0, "true", "false", 1480},
      {1600, 2.0, "false", "true", 1800},
      {801, 1.0, "true", "false", 740},
      {800, 1.0, "false", "true", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.physical_height);
    ShellFixture f;
    f.add_window("main", own_page());
    f.host.with_window("main", [&](testing::FakeWindow& w) {
      w.size = {750, c.physical_height};
      w.scale = c.scale;
    });
    EXPECT_EQ(f.render(f.call("main", "app:getWindowHeightExpanded")), c.expanded);
    EXPECT_EQ(f.render(f.call("main", "app:toggleWindowHeight")), c.toggled);
    EXPECT_EQ(f.host.window("main")->size.height, c.new_physical_height);
  }
}

TEST(ShellChannels, WindowHeightFailures) {
  ShellFixture f;
  f.add_window("main", own_page());
  f.host.fail("scale_factor", "no monitor");
  f.host.with_window("main", [](testing::FakeWindow& w) { w.size = {375, 900}; });
  // A missing scale factor is not an error for this query: a height of 900 still reads as
  // expanded.
  EXPECT_EQ(f.render(f.call("main", "app:getWindowHeightExpanded")), "true");
  // Without the current size the toggle cannot tell which way to go, so it reports a failure.
  f.host.fail("inner_size", "gone");
  EXPECT_EQ(f.render(f.call("main", "app:toggleWindowHeight")), "!WINDOW_FAILED");
  f.host.fail("set_inner_size", "refused");
  EXPECT_EQ(f.render(f.call("main", "app:expandWindowHeight")), "!WINDOW_FAILED");
}

TEST(ShellChannels, ControlWindowActions) {
  ShellFixture f;
  f.add_window("main", own_page());
  // Action names are case-sensitive, and a missing name gets the same error as an unknown one.
  EXPECT_EQ(f.render(f.call("main", "app:controlWindow", json::array({"Maximize"}))),
            "!POC_WINDOW_ACTION_UNAVAILABLE");
  EXPECT_EQ(f.render(f.call("main", "app:controlWindow", json::array())),
            "!POC_WINDOW_ACTION_UNAVAILABLE");
  EXPECT_EQ(f.render(f.call("main", "app:controlWindow", json::array({"maximize"}))), "null");
  EXPECT_TRUE(f.host.window("main")->maximized);
  // The same action works as a toggle: a second "maximize" restores the window and still answers
  // null.
  EXPECT_EQ(f.render(f.call("main", "app:controlWindow", json::array({"maximize"}))), "null");
  EXPECT_FALSE(f.host.window("main")->maximized);
  // Here the host's own message reaches the caller, not a fixed code such as WINDOW_FAILED.
  f.host.fail("minimize", "window manager said no");
  EXPECT_EQ(f.render(f.call("main", "app:controlWindow", json::array({"minimize"}))),
            "!window manager said no");
}

TEST(ShellChannels, ThemeAndAlwaysOnTop) {
  ShellFixture f;
  f.add_window("main", own_page());
  EXPECT_EQ(f.render(f.call("main", "app:setSystemTheme", json::array({"Dark"}))),
            "!INVALID_THEME");
  EXPECT_EQ(f.render(f.call("main", "app:setSystemTheme", json::array({"dark"}))), "null");
  EXPECT_EQ(f.host.window("main")->theme, ui::Theme::Dark);
  // The answer is the state after the toggle, and the query that follows must agree with it.
  EXPECT_EQ(f.render(f.call("main", "app:toggleWindowAlwaysOnTop")), "true");
  EXPECT_EQ(f.render(f.call("main", "app:isWindowAlwaysOnTop")), "true");
  // The two setters report a host failure differently: always-on-top passes on the host's text,
  // while the theme channel answers with a fixed code.
  f.host.fail("set_always_on_top", "denied");
  EXPECT_EQ(f.render(f.call("main", "app:toggleWindowAlwaysOnTop")), "!denied");
  f.host.fail("set_theme", "denied");
  EXPECT_EQ(f.render(f.call("main", "app:setSystemTheme", json::array({"light"}))),
            "!WINDOW_FAILED");
}

// Stands in for the frontend updater and records the attempts it is given, so tests can check
// which steps a channel reached. Beginning and confirming an attempt both succeed here, so a
// refusal in these tests comes from the channel's own checks.
class FakeFrontend : public FrontendUpdates {
 public:
  std::optional<std::uint64_t> attempt_from_url(std::string_view url) const override {
    auto at = url.find("frontendAttempt=");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the 16 characters of the marker and reads the digits up to the first other character.
    // The marker must have a number after it, because std::stoull throws when it finds none.
    return std::stoull(std::string(url.substr(at + 16)));
  }
  std::string attempt_url(std::string_view url, std::optional<std::uint64_t> n) const override {
    // Adds a query with "?", so it suits only a URL that has no query or fragment yet. A missing
    // attempt is written as 0.
    return std::string(url) + "?frontendAttempt=" + std::to_string(n.value_or(0));
  }
  std::expected<void, ErrorCode> confirm_attempt(std::optional<std::uint64_t> n) override {
    confirmed.push_back(n);
    return {};
  }
  std::expected<bool, ErrorCode> begin_attempt(std::uint64_t) override { return true; }
  void abandon_attempt(std::uint64_t n) override { abandoned.push_back(n); }
  CommandResult run_update_task() override {
    ++updates;
    // An arbitrary value that a test can recognise when a channel passes on the result of the
    // update task.
    return json(42);
  }
  void start_watch(std::uint64_t n, std::string, std::string) override { watched.push_back(n); }

  std::vector<std::optional<std::uint64_t>> confirmed;
  std::vector<std::uint64_t> abandoned;
  std::vector<std::uint64_t> watched;
  int updates = 0;
};

TEST(ShellChannels, ShowCurrentWebviewWindowChecksAttemptThenShowsOnce) {
  ShellFixture f;
  auto frontend = std::make_shared<FakeFrontend>();
  f.app.frontend = frontend;
  // The page was loaded for attempt 7, and the window starts hidden, so a wrong attempt must leave
  // it hidden.
  f.add_window("main", own_page("/quenlark/index.html?frontendAttempt=7"));
  f.host.with_window("main", [](testing::FakeWindow& w) { w.visible = false; });
  EXPECT_EQ(f.render(f.call("main", "app:showCurrentWebviewWindow", json::array({7}))),
            "!INVALID_ARGUMENT");
  // Leaving the argument out does not skip the check: no attempt differs from the page's attempt
  // 7.
  EXPECT_EQ(f.render(f.call("main", "app:showCurrentWebviewWindow")), "!FRONTEND_ATTEMPT_CHANGED");
  EXPECT_EQ(f.render(f.call("main", "app:showCurrentWebviewWindow", json::array({"8"}))),
            "!FRONTEND_ATTEMPT_CHANGED");
  EXPECT_FALSE(f.host.window("main")->visible);
  EXPECT_EQ(f.render(f.call("main", "app:showCurrentWebviewWindow", json::array({"7"}))), "42");
  EXPECT_TRUE(f.host.window("main")->visible);
  EXPECT_TRUE(f.host.window("main")->focused);
  // "+7" parses to 7 and so matches the page, but the window has already been shown, so the answer
  // is null and not the update task's 42.
  EXPECT_EQ(f.render(f.call("main", "app:showCurrentWebviewWindow", json::array({"+7"}))), "null");
  EXPECT_EQ(frontend->updates, 1);
  // Both matching calls confirm the attempt, while the update task runs only for the first. The
  // three refused calls confirm nothing.
  EXPECT_EQ(frontend->confirmed.size(), 2u);
}

TEST(ShellChannels, ShowCurrentWebviewWindowWithoutFrontend) {
  ShellFixture f;
  f.add_window("main", own_page());
  // With no attempt in the URL and none in the call, the attempt check passes and the channel gets
  // as far as the window work.
  f.host.fail("focus", "no focus");
  EXPECT_EQ(f.render(f.call("main", "app:showCurrentWebviewWindow")), "!WINDOW_FAILED");
  // The flag went up before the window work failed: later calls show nothing.
  EXPECT_EQ(f.render(f.call("main", "app:showCurrentWebviewWindow")), "null");
  EXPECT_TRUE(f.app.frontend_ready);
}

TEST(ShellChannels, ApplyFrontendUpdatePreconditions) {
  ShellFixture f;
  auto frontend = std::make_shared<FakeFrontend>();
  f.add_window("main", own_page());
  // The window is focused, as in the test where an update goes through, so lack of focus cannot
  // explain the refusals below.
  f.host.with_window("main", [](testing::FakeWindow& w) { w.focused = true; });
  // Without a frontend an update is simply not applied: the answer is false and not an error.
  EXPECT_EQ(f.render(f.call("main", "app:applyFrontendUpdate", json::array({3}))), "false");
  f.app.frontend = frontend;
  // This channel takes a JSON integer, unlike the one that shows the window, which takes text. A
  // float is refused even when its value is whole.
  for (json bad : {json(3.0), json(-1), json("3"), json(nullptr)}) {
    EXPECT_EQ(f.render(f.call("main", "app:applyFrontendUpdate", json::array({bad}))),
              "!INVALID_ARGUMENT")
        << bad.dump();
  }
  // An open payment window holds the update back, so that a payment in progress is not interrupted
  // by a reload.
  f.add_window("payment-41", "https://pay.example/", false);
  EXPECT_EQ(f.render(f.call("main", "app:applyFrontendUpdate", json::array({3}))), "false");
  EXPECT_TRUE(frontend->watched.empty());
}

TEST(ShellChannels, ApplyFrontendUpdateNavigatesOrAbandons) {
  ShellFixture f;
  auto frontend = std::make_shared<FakeFrontend>();
  f.app.frontend = frontend;
  f.add_window("main", own_page("/quenlark/index.html"));
  f.host.with_window("main", [](testing::FakeWindow& w) { w.focused = true; });
  apply_proxy_state(f.app, json{{"revision", 1}, {"status", "connecting"}});
  // The proxy is still connecting, so the update has to wait. The same call succeeds once the
  // status is "connected".
  EXPECT_EQ(f.render(f.call("main", "app:applyFrontendUpdate", json::array({3}))), "false");
  apply_proxy_state(f.app, json{{"revision", 2}, {"status", "connected"}});
  EXPECT_EQ(f.render(f.call("main", "app:applyFrontendUpdate", json::array({3}))), "true");
  // The attempt number is carried in the new URL, which is how the reloaded page can later be
  // matched to attempt 3.
  EXPECT_EQ(f.host.window("main")->url, own_page("/quenlark/index.html?frontendAttempt=3"));
  EXPECT_EQ(frontend->watched, std::vector<std::uint64_t>{3});
  f.host.fail("navigate", "load failed");
  EXPECT_EQ(f.render(f.call("main", "app:applyFrontendUpdate", json::array({4}))),
            "!FRONTEND_NAVIGATION_FAILED");
  // A failed navigation gives up the attempt that was begun for it. Attempt 3, which loaded, is
  // not in the list.
  EXPECT_EQ(frontend->abandoned, std::vector<std::uint64_t>{4});
}

TEST(ShellChannels, SetLocaleRelabelsTrayAndStoresTexts) {
  TrayFixture f;
  // Answers "en" with menu labels and tray texts, and any other locale with tray texts alone. The
  // label for "pin" is a number on purpose.
  auto native = std::make_shared<testing::ScriptedNativeHost>(
      [](const std::string&, const json& args) -> CommandResult {
        if (args == json::array({"en"})) {
          return json{{"menu", {{"show", "Open"}, {"quit", "Quit"}, {"pin", 3}}},
                      {"tray", {{"name", "Q"}}}};
        }
        return json{{"tray", {{"name", "R"}}}};
      });
  f.app.native = native;
  EXPECT_EQ(f.render(f.call("main", "app:setLocale", json::array({"en"}))), "null");
  auto tray = f.host.tray();
  EXPECT_EQ(tray->items[0].text, "Open");
  // The label 3 is not a string, so this item keeps the text it was built with while its
  // neighbours are renamed.
  EXPECT_EQ(tray->items[2].text, "窗口置顶");
  EXPECT_EQ(tray->items[3].text, "Quit");
  EXPECT_EQ(f.render(f.call("main", "app:setLocale", json::array({"ja"}))), "null");
  // The answer for "ja" has no menu, so the English labels stay. The tray texts are still
  // replaced, from "Q" to "R".
  EXPECT_EQ(f.host.tray()->items[0].text, "Open");
  EXPECT_EQ(native->calls()[0].channel, "app:setLocale");
  // Taken only after the last call, so the test does not hold the lock while setLocale stores the
  // texts.
  std::lock_guard lock(f.app.tray_status.mu);
  EXPECT_EQ(f.app.tray_status.texts, (json{{"name", "R"}}));
}

TEST(ShellChannels, SetLocaleMenuFailureSkipsTexts) {
  TrayFixture f;
  f.app.native = std::make_shared<testing::ScriptedNativeHost>(
      [](const std::string&, const json&) -> CommandResult {
        return json{{"menu", {{"show", "Open"}}}, {"tray", {{"name", "Q"}}}};
      });
  f.host.fail("set_tray_item_text", "menu gone");
  EXPECT_EQ(f.render(f.call("main", "app:setLocale", json::array({"en"}))), "!TRAY_FAILED");
  std::lock_guard lock(f.app.tray_status.mu);
  // The labels are applied before the texts are stored, so a failure on the first label leaves the
  // texts unset.
  EXPECT_FALSE(f.app.tray_status.texts.has_value());
}

TEST(ShellChannels, PaymentWindowOpenFocusAndClose) {
  ShellFixture f;
  f.add_window("main", own_page());
  auto open = [&](json args) { return f.render(f.call("main", "app:openPaymentWindow", args)); };
  EXPECT_EQ(open(json::array({"A1", "https://pay.example/checkout"})), "\"opened\"");
  // The window label is "payment-" and the order id in hex, byte by byte: "A" is 41 and "1" is 31,
  // which gives 4131.
  auto w = f.host.window("payment-4131");
  ASSERT_TRUE(w);
  // The payment page is an outside site, so its window gets no bridge to the shell. It has no data
  // folder set and runs one init script.
  EXPECT_FALSE(w->options.bridge);
  EXPECT_TRUE(w->options.data_dir.empty());
  EXPECT_EQ(w->options.init_scripts.size(), 1u);
  EXPECT_EQ(open(json::array({"A1", "https://pay.example/other"})), "\"focused\"");
  // A second call for the same order brings the open window forward and ignores the new URL, so a
  // payment under way keeps its page.
  EXPECT_EQ(f.host.window("payment-4131")->url, "https://pay.example/checkout");
  // Schemes such as ftp, URLs with a user name and password, and a missing URL all give the same
  // error. The order ids after that fail for being too long, empty or not a string.
  EXPECT_EQ(open(json::array({"A1", "ftp://pay.example/"})), "!INVALID_URL");
  EXPECT_EQ(open(json::array({"A1", "https://u:p@pay.example/"})), "!INVALID_URL");
  EXPECT_EQ(open(json::array({"A1"})), "!INVALID_URL");
  EXPECT_EQ(open(json::array({std::string(257, 'x'), "https://pay.example/"})), "!INVALID_ORDER");
  EXPECT_EQ(open(json::array({"", "https://pay.example/"})), "!INVALID_ORDER");
  EXPECT_EQ(open(json::array({1, "https://pay.example/"})), "!INVALID_ORDER");

  // Closing an order that has no window is not an error, and it sends no event.
  EXPECT_EQ(f.render(f.call("main", "app:closePaymentWindow", json::array({"B2"}))), "false");
  EXPECT_EQ(f.render(f.call("main", "app:closePaymentWindow", json::array({"A1"}))), "true");
  EXPECT_FALSE(f.host.window("payment-4131"));
  auto emits = f.host.emits();
  // Only the real close is announced: opening, focusing and the refused calls sent nothing. The
  // payload is a JSON array that holds the order id.
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].label, "main");
  EXPECT_EQ(emits[0].event, "app:paymentWindowClosed");
  EXPECT_EQ(emits[0].payload, R"(["A1"])");
}

TEST(ShellChannels, DiagnosticsWindowInDevFlavours) {
  // The default fixture is not a development flavour, so both diagnostics channels refuse before
  // any window is opened.
  ShellFixture prod;
  prod.add_window("main", own_page());
  EXPECT_EQ(prod.render(prod.call("main", "app:openDiagnosticsWindow")), "!DIAGNOSTICS_DISABLED");
  EXPECT_EQ(prod.render(prod.call("main", "app:getDiagnosticsContext")), "!DIAGNOSTICS_DISABLED");

  ShellFixture f(kDevIdentifier);
  f.add_window("main", own_page());
  // The page's path has no leading slash and carries a fragment. The diagnostics URL keeps
  // neither: it has its own path under the same origin.
  f.app.diagnostics_window = DiagnosticsWindow{OwnPage{"quenlark/index.html#/login"}, "/data"};
  EXPECT_EQ(f.render(f.call("main", "app:openDiagnosticsWindow")), "null");
  auto w = f.host.window("diagnostics");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, own_page("/quenlark/diagnostics.html"));
  EXPECT_TRUE(w->options.bridge);
  // The process id is part of the channel name, so two shells running at once do not share a
  // channel. Both windows get the same name, and the role tells them apart by the window that
  // asks.
  const std::string channel = "quenlark:diagnostics:" + std::to_string(f.app.pid);
  EXPECT_EQ(f.render(f.call("main", "app:getDiagnosticsContext")),
            R"({"channel":")" + channel + R"(","role":"main"})");
  EXPECT_EQ(f.render(f.call("diagnostics", "app:getDiagnosticsContext")),
            R"({"channel":")" + channel + R"(","role":"viewer"})");
  // Opening again reuses the window and restores it if it was minimized.
  f.host.with_window("diagnostics", [](testing::FakeWindow& w) { w.minimized = true; });
  EXPECT_EQ(f.render(f.call("main", "app:openDiagnosticsWindow")), "null");
  EXPECT_FALSE(f.host.window("diagnostics")->minimized);
  f.host.fail("show", "no");
  EXPECT_EQ(f.render(f.call("main", "app:openDiagnosticsWindow")), "!DIAGNOSTICS_WINDOW_FAILED");

  // The window of a main page on the loopback server.
  ShellFixture source(kSourceIdentifier);
  source.add_window("main", own_page());
  source.app.diagnostics_window =
      DiagnosticsWindow{OutsidePage{"http://127.0.0.1:5187/quenlark/index.html?x=1#/login"}, "/d"};
  EXPECT_EQ(source.render(source.call("main", "app:openDiagnosticsWindow")), "null");
  auto viewer = source.host.window("diagnostics");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->url, "http://127.0.0.1:5187/quenlark/diagnostics.html");

  // One URL and whether each of the two diagnostics windows may go there: `dev` for the window
  // opened from the shell's own page, `source` for the one opened from the loopback server.
  struct Navigation {
    std::string url;
    bool dev, source;
  };
  // The path must match exactly, including case and the lack of a trailing slash, while the query
  // and fragment are free. The source window also accepts the page over plain http on ports 5187
  // and 5175, but not on 5188 and not over https. The development window accepts only the shell's
  // own address, and a user name in it is refused.
  const Navigation navigations[] = {
      {own_page("/quenlark/diagnostics.html"), true, true},
      {own_page("/quenlark/diagnostics.html?x=1#/logs"), true, true},
      {own_page("/quenlark/index.html"), false, false},
      {own_page("/quenlark/diagnostics.html/"), false, false},
      {own_page("/quenlark/Diagnostics.html"), false, false},
      {own_page("/quenlark/"), false, false},
      {"quenlark-app://u@localhost/quenlark/diagnostics.html", false, false},
      {"http://127.0.0.1:5187/quenlark/diagnostics.html", false, true},
      {"http://127.0.0.1:5175/quenlark/diagnostics.html", false, true},
      {"http://127.0.0.1:5187/quenlark/index.html", false, false},
      {"http://127.0.0.1:5188/quenlark/diagnostics.html", false, false},
      {"https://127.0.0.1:5187/quenlark/diagnostics.html", false, false},
      {"https://dev.example.test/quenlark/diagnostics.html", false, false},
      {"about:blank", false, false},
  };
  for (const auto& n : navigations) {
    SCOPED_TRACE(n.url);
    EXPECT_EQ(w->options.navigation_filter(n.url), n.dev);
    EXPECT_EQ(viewer->options.navigation_filter(n.url), n.source);
  }

  struct PageUrl {
    PageSource source;
    std::string want;  // the URL, or "!CODE"
  };
  // Scheme, host, port and any user name and password are kept, while path, query and fragment are
  // replaced. The host is put in lower case, port 8443 stays and 443 is dropped as the default for
  // https. Text that is not a URL, and a page of any other kind, give an error.
  const PageUrl page_urls[] = {
      {OutsidePage{"http://127.0.0.1:5187/quenlark/index.html#/login"},
       "http://127.0.0.1:5187/quenlark/diagnostics.html"},
      {OutsidePage{"https://Dev.Example.TEST:8443/app/page?lang=en#top"},
       "https://dev.example.test:8443/quenlark/diagnostics.html"},
      {OutsidePage{"https://dev.example.test:443/"},
       "https://dev.example.test/quenlark/diagnostics.html"},
      {OutsidePage{"http://[::1]:5187/"}, "http://[::1]:5187/quenlark/diagnostics.html"},
      {OutsidePage{"http://u:p@dev.example.test/x"},
       "http://u:p@dev.example.test/quenlark/diagnostics.html"},
      {OutsidePage{"http://u@dev.example.test/x"},
       "http://u@dev.example.test/quenlark/diagnostics.html"},
      {OutsidePage{"not a url"}, "!DIAGNOSTICS_SOURCE_INVALID"},
      {OwnPage{"quenlark/index.html#/login"}, own_page("/quenlark/diagnostics.html")},
      {OtherPage{}, "!DIAGNOSTICS_SOURCE_INVALID"},
  };
  for (const auto& p : page_urls) {
    const auto* outside = std::get_if<OutsidePage>(&p.source);
    // Only outside pages hold a URL to name the row with, so the other rows are named by their
    // expected result.
    SCOPED_TRACE(outside ? outside->url : p.want);
    auto url = diagnostics_page_url(p.source);
    EXPECT_EQ(url ? *url : "!" + url.error(), p.want);
  }
}

}  // namespace
}  // namespace shell
