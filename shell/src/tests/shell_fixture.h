/*
 * Test support that wires an application object to fake hosts, so a desktop command can be
 * dispatched without a real window system. Building a ShellFixture connects the app to the fake
 * host and to a scripted native host; a test then adds its windows and sends commands under a
 * window's label.
 */
#pragma once

// An App over a FakeHost with a main window on the built-in page, for dispatcher tests.

#include <memory>
#include <string>
#include <vector>

#include "shell/src/window/app.h"
#include "shell/src/bridge/commands.h"
#include "shell/src/bridge/dispatcher.h"
#include "shell/src/tests/fake_host.h"
#include "shell/src/tests/fake_native_host.h"

namespace shell::testing {

inline std::string own_page(std::string_view path = "/quenlark/index.html#/login") {
  return std::string(kPageOrigin) + std::string(path);
}

struct ShellFixture {
  explicit ShellFixture(std::string_view identifier = kProductionIdentifier,
                        std::vector<std::string> extra_args = {})
      : app(host, make_context(identifier, {}, "png"), args_with(std::move(extra_args))) {
    native = std::make_shared<ScriptedNativeHost>(
        [](const std::string& channel, const nlohmann::json&) -> CommandResult {
          return nlohmann::json("relayed " + channel);
        });
    app.native = native;
  }

  // Static because the constructor's initializer list calls it before any member exists. The
  // program path takes slot 0, so args_with({"--x"}) gives two entries with "--x" at index 1.
  static std::vector<std::string> args_with(std::vector<std::string> extra) {
    std::vector<std::string> argv{"/opt/quenlark/quenlark_desktop"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  void add_window(const std::string& label, const std::string& url, bool bridge = true) {
    ui::WindowOptions w;
    w.label = label;
    w.url = url;
    w.bridge = bridge;
    w.inner_size = {375, 740};
    host.add_window(std::move(w));
  }

  CommandResult call(const std::string& label, std::string_view channel,
                     nlohmann::json args = nlohmann::json::array(), std::uint64_t version = 1) {
    return dispatch_desktop_command(app, label, version, channel, args);
  }

  // The answer as one text for table tests: the value's JSON or "!CODE".
  std::string render(const CommandResult& r) { return r ? r->dump() : "!" + r.error(); }

  // Declared before app because app is constructed over it; reverse destruction then also ends app
  // first.
  FakeHost host;
  App app;
  std::shared_ptr<ScriptedNativeHost> native;
};

}  // namespace shell::testing
