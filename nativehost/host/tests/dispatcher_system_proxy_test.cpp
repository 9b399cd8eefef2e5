// The dispatcher hands "systemProxy:enable" without a port the engine's local port of the open
// connection, and nothing while there is none. GSettings runs on its keyfile backend in the
// test process's own configuration folder.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "nativehost/host/dispatcher.h"
#include "nativehost/sysproxy/system_proxy.h"
#include "tests/support/peers.h"

namespace nativehost {
namespace {

using nlohmann::json;
using zorv::testsupport::TempDir;

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

class StubEngine final : public EngineChannels {
 public:
  explicit StubEngine(json state) : state_(std::move(state)) {}
  Reply handle(std::string_view channel, const json&) override {
    if (channel == "appProxy:getState") return state_;
    return std::unexpected<std::string>("UNEXPECTED");
  }
  Reply shutdown() override { return json(nullptr); }

 private:
  json state_;
};

// GLib reads these once per process, at the first settings made: the tests of one process share
// one configuration folder, which lasts as long as the process.
const TempDir& settings_folder() {
  static const TempDir dir;
  static const bool set = [] {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    // Never the session's own settings service.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return true;
  }();
  (void)set;
  return dir;
}

TEST(DispatcherSystemProxy, EnableWithoutAPortTakesTheOpenConnectionsPort) {
  TempDir dir;
  const TempDir& settings = settings_folder();
  struct Case {
    json engine_state;
    json answer;  // the port set, or the error code
  };
  const Case cases[] = {
      {{{"status", "connected"}, {"relayPort", 7891}}, 7891},
      {{{"status", "connecting"}, {"relayPort", nullptr}}, "SYSTEM_PROXY_PORT_REQUIRED"},
      {{{"status", "idle"}, {"relayPort", nullptr}}, "SYSTEM_PROXY_PORT_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_state.dump());
    NullSink sink;
    DispatcherSetup setup;
    setup.context.data_dir = dir.file("data");
    Dispatcher dispatcher(std::move(setup), sink, [&](EventSink&, const HostContext&) {
      return std::make_unique<StubEngine>(c.engine_state);
    });
    auto reply = dispatcher.dispatch("systemProxy:enable", json::array());
    if (c.answer.is_number()) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["port"], c.answer);
      EXPECT_TRUE(std::filesystem::exists(settings.file("config/glib-2.0/settings/keyfile")));
      GSettings* socks = g_settings_new("org.gnome.system.proxy.socks");
      EXPECT_EQ(g_settings_get_int(socks, "port"), c.answer.get<int>());
      g_object_unref(socks);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.answer.get<std::string>());
    }
    // Quitting puts the user's settings back.
    ASSERT_TRUE(dispatcher.stop());
    GSettings* root = g_settings_new("org.gnome.system.proxy");
    gchar* mode = g_settings_get_string(root, "mode");
    EXPECT_STREQ(mode, "none");
    g_free(mode);
    g_object_unref(root);
  }
}

// The watch's thread may not be in its loop yet when its owner goes at once; the stop must end
// it all the same (a quit asked before the loop ran was lost, and the join waited for ever).
TEST(DispatcherSystemProxy, AWatchStoppedAtOnceStillEnds) {
  TempDir dir;
  settings_folder();
  NullSink sink;
  for (int i = 0; i < 300; ++i) SystemProxy(sink, dir.file("data/system-proxy.json"));
}

}  // namespace
}  // namespace nativehost
