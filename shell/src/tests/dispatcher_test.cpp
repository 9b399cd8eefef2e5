/*
 * Exercises the path of a page's request through the shell: the admission checks, the relay to the
 * native host, the tray's proxy status and the JSON reply. Some tests call the dispatcher directly
 * through the fixture and compare a rendered answer, where a refusal is "!" plus its code and a
 * value is JSON. Others post raw messages, which route_page_message checks for token and grant
 * before dispatching. Windows, the scripted native host and the message handler live in the
 * fixture and must be set up before the call that uses them.
 */
#include <gtest/gtest.h>

#include <future>
#include <utility>

#include "shell/src/bridge/bridge.h"
#include "shell/src/tests/shell_fixture.h"
#include "shell/src/window/tray.h"

namespace shell {
namespace {

using nlohmann::json;
using testing::own_page;
using testing::ShellFixture;

// One request and its expected answer. The build identifier, process arguments, calling window and
// page address together decide whether the request is admitted.
struct AdmissionCase {
  const char* name;
  // A view, so it must refer to text that outlives the table, as the identifier constants do.
  std::string_view identifier;
  // They matter for the "poc:" channels, which need both the source identifier and a validation
  // flag. The flag is matched by its beginning: "--validate-renderer-x" counts as well.
  std::vector<std::string> args;  // process arguments after the program path
  std::string label;              // the calling window
  // When empty, no window is added at all, which is how the case with an unknown window is made.
  std::string url;                // its current page
  std::uint64_t version;
  std::string channel;
  // Starts with "!" for a refusal; otherwise it is the JSON text of the value, so a string keeps
  // its quotes, as in "\"1.0.0\"".
  std::string want;  // the rendered answer
};

// A std::string rather than a literal, so it can be appended to the loopback origin with + as well
// as passed to own_page.
const std::string kDiag = "/quenlark/diagnostics.html";

// The error codes reveal which check answered, so reordering the checks in the dispatcher changes
// results here even when a request is refused either way.
TEST(Dispatcher, AdmissionStepsInOrder) {
  // The first case breaks two rules, version 2 and channel "nope", and must report the version.
  // Port 5187 on loopback is answered only for the source identifier and otherwise gets
  // UNTRUSTED_CALLER, while port 5188 gets POC_UNTRUSTED_CALLER even there. The payment window is
  // refused on the shell's own page, so the label counts as well as the address.
  const std::vector<AdmissionCase> cases = {
      {"version first",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       2,
       "nope",
       "!DESKTOP_PROTOCOL_MISMATCH"},
      {"version 0",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       0,
       "app:getAppVersion",
       "!DESKTOP_PROTOCOL_MISMATCH"},
      {"unknown channel",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       1,
       "app:nope",
       "!DESKTOP_COMMAND_UNAVAILABLE"},
      {"short poc",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       1,
       "poc",
       "!DESKTOP_COMMAND_UNAVAILABLE"},
      {"case differs",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       1,
       "app:getappversion",
       "!DESKTOP_COMMAND_UNAVAILABLE"},
      {"no such window",
       kProductionIdentifier,
       {},
       "ghost",
       "",
       1,
       "app:getAppVersion",
       "!POC_URL_UNAVAILABLE"},
      {"payment window",
       kProductionIdentifier,
       {},
       "payment-4131",
       own_page(),
       1,
       "app:getAppVersion",
       "!POC_UNTRUSTED_CALLER"},
      {"diagnostics in production",
       kProductionIdentifier,
       {},
       "diagnostics",
       own_page(kDiag),
       1,
       "app:getAppProtocol",
       "!POC_UNTRUSTED_CALLER"},
      {"diagnostics may ask its three",
       kDevIdentifier,
       {},
       "diagnostics",
       own_page(kDiag),
       1,
       "app:getAppProtocol",
       "\"quenlark-dev\""},
      {"diagnostics denied others",
       kDevIdentifier,
       {},
       "diagnostics",
       own_page(kDiag),
       1,
       "app:isMainWindow",
       "!DIAGNOSTICS_COMMAND_DENIED"},
      {"diagnostics on another path",
       kDevIdentifier,
       {},
       "diagnostics",
       own_page(),
       1,
       "app:getAppProtocol",
       "!POC_UNTRUSTED_CALLER"},
      {"diagnostics on loopback in dev",
       kDevIdentifier,
       {},
       "diagnostics",
       "http://127.0.0.1:5187" + kDiag,
       1,
       "app:getAppProtocol",
       "!UNTRUSTED_CALLER"},
      {"main on loopback in production",
       kProductionIdentifier,
       {},
       "main",
       "http://127.0.0.1:5187/quenlark/",
       1,
       "app:getAppVersion",
       "!UNTRUSTED_CALLER"},
      {"main on loopback in dev",
       kDevIdentifier,
       {},
       "main",
       "http://127.0.0.1:5187/quenlark/",
       1,
       "app:getAppVersion",
       "!UNTRUSTED_CALLER"},
      {"main on loopback in source",
       kSourceIdentifier,
       {},
       "main",
       "http://127.0.0.1:5187/quenlark/",
       1,
       "app:getAppVersion",
       "\"1.0.0\""},
      {"main on other loopback port",
       kSourceIdentifier,
       {},
       "main",
       "http://127.0.0.1:5188/quenlark/",
       1,
       "app:getAppVersion",
       "!POC_UNTRUSTED_CALLER"},
      {"main outside /quenlark/",
       kProductionIdentifier,
       {},
       "main",
       own_page("/other/"),
       1,
       "app:getAppVersion",
       "!POC_UNTRUSTED_CALLER"},
      {"main with user name",
       kProductionIdentifier,
       {},
       "main",
       "quenlark-app://user@localhost/quenlark/",
       1,
       "app:getAppVersion",
       "!POC_UNTRUSTED_CALLER"},
      {"main on an outside page",
       kProductionIdentifier,
       {},
       "main",
       "https://pay.example/quenlark/",
       1,
       "app:getAppVersion",
       "!POC_UNTRUSTED_CALLER"},
      {"poc in production",
       kProductionIdentifier,
       {"--validate-renderer"},
       "main",
       own_page(),
       1,
       "poc:rendererReady",
       "!VALIDATION_ONLY_COMMAND"},
      {"poc: alone",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       1,
       "poc:",
       "!VALIDATION_ONLY_COMMAND"},
      {"poc in source without flag",
       kSourceIdentifier,
       {},
       "main",
       own_page(),
       1,
       "poc:x",
       "!VALIDATION_ONLY_COMMAND"},
      {"poc in dev with flag",
       kDevIdentifier,
       {"--validate-renderer"},
       "main",
       own_page(),
       1,
       "poc:x",
       "!VALIDATION_ONLY_COMMAND"},
      {"unknown poc in source run",
       kSourceIdentifier,
       {"--validate-renderer-restart"},
       "main",
       own_page(),
       1,
       "poc:other",
       "!VALIDATION_CAPABILITY_MISSING: poc:other"},
      {"longer flag counts",
       kSourceIdentifier,
       {"--validate-renderer-x"},
       "main",
       own_page(),
       1,
       "poc:other",
       "!VALIDATION_CAPABILITY_MISSING: poc:other"},
      {"oauth always refused",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       1,
       "app:openOAuthExternal",
       "!OAUTH_PROVIDER_REMOVED"},
      {"relayed channel",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       1,
       "settings:get",
       "\"relayed settings:get\""},
      {"protocol word",
       kProductionIdentifier,
       {},
       "main",
       own_page(),
       1,
       "app:getAppProtocol",
       "\"quenlark\""},
      {"is main", kProductionIdentifier, {}, "main", own_page(), 1, "app:isMainWindow", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identifier and arguments are fixed when the fixture is built, so each case needs its
    // own.
    ShellFixture f(c.identifier, c.args);
    if (!c.url.empty()) f.add_window(c.label, c.url);
    // Calls with an empty argument list, so no result in the table depends on arguments.
    EXPECT_EQ(f.render(f.call(c.label, c.channel, json::array(), c.version)), c.want);
    // Checked for refused and answered requests alike: no path through the dispatcher may touch
    // the window host from a wrong thread.
    EXPECT_EQ(f.host.off_thread_calls(), 0);
  }
}

// Admission has to finish before anything is relayed; a refusal that came after the native host
// had acted would be too late.
TEST(Dispatcher, RefusedRequestReachesNeitherNativeHostNorWindow) {
  ShellFixture f;
  f.add_window("main", "http://127.0.0.1:5187/quenlark/");
  // This channel is one the dispatcher relays when the caller is admitted, so the empty call list
  // below is down to the refusal.
  EXPECT_EQ(f.render(f.call("main", "settings:get")), "!UNTRUSTED_CALLER");
  EXPECT_TRUE(f.native->calls().empty());
}

TEST(Dispatcher, RelaysArgumentsUnchanged) {
  ShellFixture f;
  f.add_window("main", own_page());
  // An object, a number and a null: dropping the null, wrapping the list or turning the values
  // into text would each break the comparison.
  json args = json::array({{{"url", "/x"}}, 3, nullptr});
  EXPECT_TRUE(f.call("main", "app:httpRequest", args));
  auto calls = f.native->calls();
  // Asserted, not just expected, because the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].channel, "app:httpRequest");
  EXPECT_EQ(calls[0].args, args);
}

TEST(Dispatcher, RelayTaskFailureAnswersNativeTaskFailed) {
  ShellFixture f;
  f.add_window("main", own_page());
  // Replaces the fixture's native host with one that throws. The exception must be caught on the
  // relay's side and become an ordinary refusal.
  f.app.native = std::make_shared<testing::ScriptedNativeHost>(
      [](const std::string&, const json&) -> CommandResult { throw std::runtime_error("boom"); });
  // The page gets a fixed code; the exception's own text, "boom", does not reach it.
  EXPECT_EQ(f.render(f.call("main", "settings:get")), "!NATIVE_TASK_FAILED");
}

// A reply on an appProxy channel also feeds the tray. If it carries no usable state, the
// dispatcher asks once for "appProxy:getState", without letting that second request change the
// page's answer.
TEST(Dispatcher, ProxyRepliesReachTheTray) {
  // Put in place before each request, so a tray that was left alone reads "seeded" and can be told
  // from one that was cleared or updated.
  const json seeded{{"revision", 1}, {"status", "seeded"}};
  struct Case {
    const char* name;
    std::string channel;
    // Given to the first native call only; every later call gets the state below.
    CommandResult reply;  // to the page's request
    CommandResult state;  // to a follow-up "appProxy:getState"
    std::string want;     // the page's answer
    // The expected native calls in order; a single entry means no follow-up may be sent.
    std::vector<std::string> calls;
    std::string tray;
    // Last and defaulted, so only the case about arguments has to name them. That case shows they
    // go with the request and not with the follow-up.
    json args = json::array();  // the page's
  };
  // Used where the follow-up would say "connected" at revision 4, so a needless second request
  // would show in the tray as well as in the call list.
  const json connecting{{"revision", 3}, {"status", "connecting"}, {"target", nullptr}};
  const json idle{{"revision", 3}, {"status", "idle"}};
  // The status is a number, so this is not a state. Its revision 9 is above the 3 of the
  // follow-up, yet the tray must still end on "idle".
  const json numbered{{"revision", 9}, {"status", 2}};
  // Traced for the failed request: connect answers with a timeout, getState then gives "idle", the
  // tray shows "idle", and the page still receives "!NATIVE_REQUEST_TIMEOUT". If the follow-up
  // fails instead, its error is dropped and the tray stays on "seeded".
  const std::vector<Case> cases = {
      {"reply with a status is the state",
       "appProxy:connect",
       connecting,
       json{{"revision", 4}, {"status", "connected"}},
       connecting.dump(),
       {"appProxy:connect"},
       "connecting"},
      {"reply without a status asks for the state",
       "appProxy:disconnect",
       json(nullptr),
       idle,
       "null",
       {"appProxy:disconnect", "appProxy:getState"},
       "idle"},
      {"getState without a status asks nothing more",
       "appProxy:getState",
       json{{"revision", 5}},
       idle,
       R"({"revision":5})",
       {"appProxy:getState"},
       "seeded"},
      {"failed request still asks for the state",
       "appProxy:connect",
       std::unexpected(std::string("NATIVE_REQUEST_TIMEOUT")),
       idle,
       "!NATIVE_REQUEST_TIMEOUT",
       {"appProxy:connect", "appProxy:getState"},
       "idle"},
      {"failed follow-up is dropped",
       "appProxy:disconnect",
       json(nullptr),
       std::unexpected(std::string("NATIVE_DISCONNECTED")),
       "null",
       {"appProxy:disconnect", "appProxy:getState"},
       "seeded"},
      {"other channels leave the tray alone",
       "settings:get",
       idle,
       idle,
       idle.dump(),
       {"settings:get"},
       "seeded"},
      {"follow-up carries none of the page's arguments",
       "appProxy:connect",
       json(nullptr),
       idle,
       "null",
       {"appProxy:connect", "appProxy:getState"},
       "idle",
       json::array({{{"ipId", "7"}, {"mode", "apps"}}})},
      {"status that is not text is no state",
       "appProxy:connect",
       numbered,
       idle,
       numbered.dump(),
       {"appProxy:connect", "appProxy:getState"},
       "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    f.add_window("main", own_page());
    // Must come before the call, since it sets the status that an untouched tray is compared with.
    apply_proxy_state(f.app, seeded);
    // The lambda keeps its own flag: exchange returns true once, which selects the reply, and
    // false from then on, which selects the state. It refers to the case by reference, which the
    // loop keeps alive.
    auto native = std::make_shared<testing::ScriptedNativeHost>(
        [&c, first = true](const std::string&, const json&) mutable -> CommandResult {
          return std::exchange(first, false) ? c.reply : c.state;
        });
    f.app.native = native;
    // The call list and tray are read right after this without waiting, so the follow-up has to be
    // complete by the time the answer is returned.
    EXPECT_EQ(f.render(f.call("main", c.channel, c.args)), c.want);
    std::vector<std::string> channels;
    for (const auto& call : native->calls()) {
      // The list of channels is still empty at the first call, which must carry the page's
      // arguments; any later call must carry an empty array.
      EXPECT_EQ(call.args, channels.empty() ? c.args : json::array()) << call.channel;
      channels.push_back(call.channel);
    }
    EXPECT_EQ(channels, c.calls);
    EXPECT_EQ(current_proxy_status(f.app), c.tray);
  }
}

// --- the page message path --------------------------------------------------------------

std::string message(std::string_view token, const json& payload,
                    std::string_view command = "desktop_command") {
  // Builds the envelope a page sends: token, command and payload side by side. Tests vary one part
  // and leave the others valid.
  return json{{"token", token}, {"command", command}, {"payload", payload}}.dump();
}

// Three checks are told apart by their errors: the token, the window's grant for the command, and
// the shape of the payload. Each case fails just one of them.
TEST(Dispatcher, PageMessagesNeedTokenAndGrant) {
  ShellFixture f;
  f.add_window("main", own_page());
  // Shows the same page as the main window and sends the right token, so only its label can be the
  // reason for the refusal.
  f.add_window("payment-4131", own_page(), true);
  f.host.set_message_handler([&](ui::PageMessage m, ui::PageReply r) {
    route_page_message(f.app, std::move(m), std::move(r));
  });
  // Valid by itself, so when a case built on it is refused, the cause lies in the envelope or the
  // window.
  const json ok_request{
      {"protocolVersion", 1}, {"channel", "app:getAppVersion"}, {"args", json::array()}};
  struct Case {
    const char* name;
    std::string label;
    std::string body;
    json want;
  };
  // A missing token, a wrong one and a body that is not JSON all get the same UNTRUSTED_CALLER.
  // Later failures name the command, window or field, and these texts are compared word for word,
  // so rewording one is a visible change for the page.
  const std::vector<Case> cases = {
      {"answered", "main", message(bridge_token(), ok_request), {{"ok", true}, {"value", "1.0.0"}}},
      {"no token",
       "main",
       json{{"command", "desktop_command"}, {"payload", ok_request}}.dump(),
       {{"ok", false}, {"error", "UNTRUSTED_CALLER"}}},
      {"wrong token",
       "main",
       message(std::string(64, 'a'), ok_request),
       {{"ok", false}, {"error", "UNTRUSTED_CALLER"}}},
      {"not json", "main", "{", {{"ok", false}, {"error", "UNTRUSTED_CALLER"}}},
      {"payment window",
       "payment-4131",
       message(bridge_token(), ok_request),
       {{"ok", false},
        {"error", "command desktop_command not allowed on window \"payment-4131\""}}},
      {"framework command",
       "main",
       message(bridge_token(), ok_request, "plugin:window|close"),
       {{"ok", false}, {"error", "command plugin:window|close not allowed on window \"main\""}}},
      {"missing version",
       "main",
       message(bridge_token(), json{{"channel", "app:getAppVersion"}, {"args", json::array()}}),
       {{"ok", false},
        {"error",
         "invalid args `request` for command `desktop_command`: missing field "
         "`protocolVersion`"}}},
      {"args not an array",
       "main",
       message(bridge_token(), json{{"protocolVersion", 1}, {"channel", "x"}, {"args", {}}}),
       {{"ok", false},
        {"error",
         "invalid args `request` for command `desktop_command`: invalid type for field `args`, "
         "expected a sequence"}}},
      {"negative version",
       "main",
       message(bridge_token(),
               json{{"protocolVersion", -1}, {"channel", "x"}, {"args", json::array()}}),
       {{"ok", false},
        {"error",
         "invalid args `request` for command `desktop_command`: invalid type for field "
         "`protocolVersion`, expected u64"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = f.host.post_message(c.label, c.body);
    // Parsed before comparing, so key order and spacing in the reply do not matter, but an
    // additional field would fail.
    EXPECT_EQ(json::parse(reply.get()), c.want);
  }
}

// With the loopback preview the diagnostics window shows the preview origin's diagnostics page;
// the source build answers it there, the dev build's gate refuses it.
TEST(Dispatcher, LoopbackDiagnosticsPageIsAnsweredInTheSourceBuildOnly) {
  const std::string page = "http://127.0.0.1:5187/quenlark/diagnostics.html";
  const auto request = message(bridge_token(), json{{"protocolVersion", 1},
                                                    {"channel", "app:getDiagnosticsContext"},
                                                    {"args", json::array()}});
  // Only the identifier differs between the rounds; flag, windows, page and request stay the same,
  // so the differing answers come from the build alone.
  for (const auto identifier : {kSourceIdentifier, kDevIdentifier}) {
    SCOPED_TRACE(identifier);
    ShellFixture f(identifier, {"--loopback-preview"});
    // The main window shows the same loopback origin, as it would in a preview run.
    f.add_window("main", "http://127.0.0.1:5187/quenlark/");
    f.add_window("diagnostics", page);
    f.host.set_message_handler([&](ui::PageMessage m, ui::PageReply r) {
      route_page_message(f.app, std::move(m), std::move(r));
    });
    json reply = json::parse(f.host.post_message("diagnostics", request).get());
    if (identifier == kSourceIdentifier) {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      EXPECT_EQ(reply["value"]["role"], "viewer") << reply.dump();
    } else {
      // The refusal comes from the window's grant, before the dispatcher runs. A direct call with
      // this window and address in the admission table gets "!UNTRUSTED_CALLER" instead.
      EXPECT_EQ(reply, (json{{"ok", false},
                             {"error",
                              "command desktop_command not allowed on window "
                              "\"diagnostics\""}}));
    }
  }
}

// Relayed calls may block for long, so they must not share a queue, or a small fixed set of
// threads, with requests that could be answered at once.
TEST(Dispatcher, SlowRelayDoesNotHoldBackOtherCalls) {
  ShellFixture f;
  f.add_window("main", own_page());
  std::promise<void> release;
  // Shared, because up to eight native calls wait on the one signal; the lambda below takes its
  // own copy.
  auto released = release.get_future().share();
  f.app.native = std::make_shared<testing::ScriptedNativeHost>(
      [released](const std::string& channel, const json&) -> CommandResult {
        // Only this channel blocks. Every call answers with its own channel name, so a reply
        // delivered to the wrong request would be noticed.
        if (channel == "app:httpRequest") released.wait();
        return json(channel);
      });
  f.host.set_message_handler([&](ui::PageMessage m, ui::PageReply r) {
    route_page_message(f.app, std::move(m), std::move(r));
  });
  auto request = [](const char* channel) {
    return message(bridge_token(),
                   json{{"protocolVersion", 1}, {"channel", channel}, {"args", json::array()}});
  };
  std::vector<std::future<std::string>> slow;
  // Eight requests are left hanging before the quick one is posted, so a relay with eight workers
  // or fewer would have none left for it.
  for (int i = 0; i < 8; ++i)
    slow.push_back(f.host.post_message("main", request("app:httpRequest")));
  auto quick = f.host.post_message("main", request("settings:get"));
  // get() has no time limit: if the slow calls held this one back, the test would hang here rather
  // than fail.
  EXPECT_EQ(json::parse(quick.get())["value"], "settings:get");
  // Must come after the quick answer, or the test would prove nothing, and before the loop below,
  // whose futures cannot finish without it.
  release.set_value();
  for (auto& s : slow) EXPECT_EQ(json::parse(s.get())["value"], "app:httpRequest");
}

}  // namespace
}  // namespace shell
