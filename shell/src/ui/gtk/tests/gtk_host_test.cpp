// The GTK host on a real display (run under tests/e2e/lib/with_x_session.sh): the loop's exit
// codes and requests, posted work at the loop's end, and a bridge window's scripts, messages and
// scheme responses.
#include "shell/src/ui/gtk/gtk_host.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/src/bridge/commands.h"
#include "shell/src/ui/ui_call.h"

namespace shell::ui::gtk {
namespace {

// An application id per host: hosts of earlier tests are still registered on the session bus,
// and sharing an id would make a later host a second start.
std::unique_ptr<Host> new_host() {
  static int n = 0;
  HostIdentity id{"com.quenlark.hosttest.p" + std::to_string(getpid()) + "n" + std::to_string(++n),
                  {"gtk_host_test"}};
  auto host = make_gtk_host(id);
  if (!host) ADD_FAILURE() << host.error();
  return host ? std::move(*host) : nullptr;
}

TEST(GtkHost, RunAnswersTheCodeAskedForFromAnotherThread) {
  auto host = new_host();
  ASSERT_TRUE(host);
  std::thread worker;
  bool ran_on_ui = false;
  auto code = host->run([&]() -> HostStatus {
    worker = std::thread([&] {
      ran_on_ui = call_on_ui(*host, [&] { return host->is_ui_thread(); }).value_or(false);
      host->exit(7);
    });
    return {};
  });
  worker.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
  EXPECT_TRUE(ran_on_ui);
  EXPECT_FALSE(host->post([] {})) << "the loop has ended";
}

TEST(GtkHost, SetupErrorEndsRunWithItsText) {
  auto host = new_host();
  ASSERT_TRUE(host);
  auto code = host->run([]() -> HostStatus { return std::unexpected("Missing PoC icon"); });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "Missing PoC icon");
}

TEST(GtkHost, TerminationSignalIsAnExitRequestWithoutCode) {
  auto host = new_host();
  ASSERT_TRUE(host);
  std::vector<std::optional<int>> seen;
  host->set_run_event_handler([&](RunEvent& ev) {
    seen.push_back(ev.exit_code);
    if (!ev.exit_code) {
      // As the shell does: keep running, then leave by code.
      ev.prevent_exit = true;
      host->exit(3);
    }
  });
  auto code = host->run([]() -> HostStatus {
    std::raise(SIGTERM);
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{std::nullopt, 3}));
}

// An exception must not unwind through GLib's frames: that would end the shell.
TEST(GtkHost, HandlerThatThrowsDoesNotEndTheLoop) {
  auto host = new_host();
  ASSERT_TRUE(host);
  bool after = false;
  auto code = host->run([&]() -> HostStatus {
    host->post([] { throw std::runtime_error("a handler failed"); });
    host->post([&] {
      after = true;
      host->exit(5);
    });
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 5);
  EXPECT_TRUE(after);
}

// Work posted while the loop ends either still runs or is refused; its waiter never hangs.
TEST(GtkHost, WorkPostedWhileTheLoopEndsNeverLeavesItsWaiterHanging) {
  auto host = new_host();
  ASSERT_TRUE(host);
  std::thread waiter;
  std::optional<int> result = 0;
  auto code = host->run([&]() -> HostStatus {
    host->exit(0);
    waiter = std::thread([&] { result = call_on_ui(*host, [] { return 1; }); });
    return {};
  });
  waiter.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_TRUE(result == std::nullopt || result == 1) << *result;
}

std::string small_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr));
  std::string png(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  return png;
}

// Check marks set by the shell (the page's pin toggle, a pushed proxy state) are no clicks: a
// menu handler that saw them would toggle the window again or ask the page to connect.
TEST(GtkHost, SettingCheckMarksNeverReachesTheMenuHandler) {
  auto host = new_host();
  ASSERT_TRUE(host);
  std::vector<std::string> menu_events;
  auto code = host->run([&]() -> HostStatus {
    TrayOptions t;
    t.id = "quenlark";
    t.tooltip = "QUENLARK · 1.0.0";
    t.icon_png = small_png();
    t.items = {{"connect", "connect", true, true, false}, {"pin", "pin", true, true, false}};
    t.on_menu = [&](std::string_view id) { menu_events.emplace_back(id); };
    if (auto made = host->create_tray(std::move(t)); !made) return made;
    for (bool on : {true, false, true, true, false}) {
      if (auto s = host->set_tray_item_checked("pin", on); !s) return s;
      if (auto s = host->set_tray_item_checked("connect", on); !s) return s;
    }
    host->exit(0);
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(menu_events, std::vector<std::string>{});
}

// A page of our scheme with a frame of its own. The init script reports from the frame it runs
// in; each page script reports that it ran and what the host's reply was.
constexpr char kTopPage[] = R"(<!doctype html><title>t</title>
<iframe src="quenlark-app://localhost/quenlark/frame.html"></iframe>
<script>
window.webkit.messageHandlers.quenlark.postMessage({from: 'top-page'}).then(
  (reply) => window.webkit.messageHandlers.quenlark.postMessage({from: 'reply', reply}));
</script>)";
constexpr char kFramePage[] = R"(<!doctype html><title>f</title>
<script>window.webkit.messageHandlers.quenlark.postMessage({from: 'frame-page'});</script>)";
constexpr char kInitScript[] = R"(window.webkit.messageHandlers.quenlark.postMessage({
  from: window.top === window ? 'init-top' : 'init-frame',
  loading: document.readyState === 'loading'}).catch(() => {});)";

TEST(GtkHost, BridgeWindowGetsInitScriptsInItsTopFrameRepliesAndSchemeHeaders) {
  auto host = new_host();
  ASSERT_TRUE(host);
  std::mutex mu;
  std::vector<std::string> from;
  nlohmann::json reply_seen;
  std::vector<std::string> filtered;
  std::vector<std::thread> answers;

  host->set_scheme_handler([](const SchemeRequest& req) {
    SchemeResponse res;
    res.mime_type = "text/html";
    res.body = req.path == "/quenlark/frame.html" ? kFramePage : kTopPage;
    res.headers = {{"Cache-Control", "no-cache"}};
    return res;
  });
  host->set_message_handler([&](PageMessage msg, PageReply reply) {
    auto body = nlohmann::json::parse(msg.body);
    std::string who = body.value("from", "");
    bool done = false;
    {
      std::lock_guard lock(mu);
      if (who == "init-top") {
        EXPECT_TRUE(body.value("loading", false)) << "not at document start";
      }
      if (who == "reply") reply_seen = body["reply"];
      from.push_back(who);
      // The frame's own script runs after any init script of that frame would have.
      done = std::count(from.begin(), from.end(), "reply") &&
             std::count(from.begin(), from.end(), "frame-page");
    }
    // Answer from another thread, as the dispatcher does.
    answers.emplace_back([reply] { reply(R"({"ok":true,"value":"1.0.0"})"); });
    if (done) host->exit(0);
  });

  auto code = host->run([&]() -> HostStatus {
    WindowOptions w;
    w.label = "main";
    w.title = "QUENLARK";
    w.inner_size = {375, 740};
    w.url = std::string(kPageOrigin) + "/quenlark/index.html";
    w.init_scripts = {kInitScript};
    w.bridge = true;
    w.data_dir = ::testing::TempDir() + "gtk_host_test_data";
    w.response_filter = [&](const SchemeRequest& req, SchemeResponse&) {
      filtered.push_back(req.window_label + " " + req.path);
    };
    return host->create_window(std::move(w));
  });
  // Replies reach the host, so their threads end before it goes.
  for (auto& t : answers) t.join();
  ASSERT_TRUE(code) << code.error();
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(from.begin(), from.end(), "init-top"), 1);
  EXPECT_EQ(std::count(from.begin(), from.end(), "init-frame"), 0) << "init script ran in a frame";
  // The page gets the reply as the JSON text the shell wrote.
  EXPECT_EQ(reply_seen, nlohmann::json(R"({"ok":true,"value":"1.0.0"})"));
  EXPECT_NE(std::find(filtered.begin(), filtered.end(), "main /quenlark/index.html"),
            filtered.end());
}

// The top frame asks to leave for about:blank once; inner frames load about:srcdoc and
// about:blank. Every script reports who it is and where.
constexpr char kLeavingPage[] = R"(<!doctype html><title>t</title>
<iframe srcdoc="<script>parent.webkit.messageHandlers.quenlark.postMessage({from: 'srcdoc'})</script>"></iframe>
<iframe src="about:blank"></iframe>
<script>
const post = (m) => window.webkit.messageHandlers.quenlark.postMessage(m).catch(() => {});
window.addEventListener('load', () => {
  if (sessionStorage.getItem('tried')) {
    post({from: 'back'});
    return;
  }
  sessionStorage.setItem('tried', '1');
  location.href = 'about:blank';
});
</script>)";

// WebKitGTK cannot tell which frame an empty document is for: inner frames load them, and a
// top frame that went there is brought back to its page.
TEST(GtkHost, OnlyInnerFramesStayOnEmptyDocuments) {
  auto host = new_host();
  ASSERT_TRUE(host);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::vector<std::string> seen;
  host->set_scheme_handler([](const SchemeRequest&) {
    SchemeResponse res;
    res.mime_type = "text/html";
    res.body = kLeavingPage;
    return res;
  });
  host->set_message_handler([&](PageMessage msg, PageReply reply) {
    auto body = nlohmann::json::parse(msg.body);
    const std::string who = body.value("from", "") + " " + body.value("href", "");
    bool done = false;
    {
      std::lock_guard lock(mu);
      seen.push_back(who);
      done = who == "back ";
    }
    reply("null");
    if (done) host->exit(0);
  });
  // A limit for a failing run, which would stay on about:blank for good.
  std::thread limit([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) host->exit(1);
  });
  auto code = host->run([&]() -> HostStatus {
    WindowOptions w;
    w.label = "main";
    w.url = std::string(kPageOrigin) + "/quenlark/index.html";
    w.bridge = true;
    w.data_dir = ::testing::TempDir() + "gtk_host_test_leave";
    w.init_scripts = {
        "window.webkit.messageHandlers.quenlark.postMessage("
        "{from: 'init', href: location.href}).catch(() => {});"};
    w.navigation_filter = [](std::string_view u) { return u.starts_with(kPageScheme); };
    return host->create_window(std::move(w));
  });
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  limit.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "the top frame stayed on about:blank";
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.back(), "back ");
  // The page before and after its try, each with its inner document.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "srcdoc "), 2) << "an inner frame did not load";
}

}  // namespace
}  // namespace shell::ui::gtk
