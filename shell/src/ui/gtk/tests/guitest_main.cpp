// quenlark_desktop_guitest: the real shell on the GTK host, serving the gui test's own page
// (tests/e2e/desktop_gui/page) under /quenlark/ in place of the built-in one.
// With QUENLARK_GUITEST_RELEASE naming a release package, the run has signed updates on (a
// stand-in key) and that package installed before the main window opens, as a release that
// passed its checks would be.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "shell/src/bridge/context.h"
#include "shell/src/frontend/frontend_assets.h"
#include "shell/src/frontend/frontend_package.h"
#include "shell/src/window/setup.h"
#include "shell/src/window/startup.h"

namespace shell::generated {
std::span<const Asset> gui_test_pages();
}

namespace {

// 384 bytes; only its length matters, since nothing here checks a signature.
std::string stand_in_release_key() {
  std::string key;
  for (int i = 0; i < 128; ++i) key += "QUJD";
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parts = shell::built_startup_parts();
  parts.make_host = [](const shell::ui::HostIdentity& id) { return shell::ui::make_host(id); };
  parts.build_context = [] {
    auto context = shell::build_context();
    context.assets = std::make_shared<shell::EmbeddedAssets>(shell::generated::gui_test_pages());
    return context;
  };
  static const std::string key = stand_in_release_key();
  if (const char* release = std::getenv("QUENLARK_GUITEST_RELEASE")) {
    parts.release_key_base64 = key;
    parts.setup = [path = std::string(release)](shell::App& app, shell::SetupOptions options) {
      if (!options.frontend_update) return shell::ui::HostStatus(std::unexpected("no updates"));
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      auto bundle = shell::read_release_package(bytes.str());
      if (!bundle) return shell::ui::HostStatus(std::unexpected(bundle.error()));
      options.frontend_update->installed->replace(std::move(*bundle));
      return shell::setup_shell(app, std::move(options));
    };
  }
  return shell::run_shell_main(args, parts);
}
