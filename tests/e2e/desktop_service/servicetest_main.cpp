// quenlark_desktop_servicetest: the shell of the normal build, serving the real page built for the
// desktop service test's loopback service origin in place of the built-in one.
// With QUENLARK_SERVICETEST_FLAVOUR=dev it runs as the dev flavour, which has the diagnostics
// window, and still starts the native host beside it. QUENLARK_SERVICETEST_ROUTE ("/applications")
// opens the main window on that route of the page, for routes that a signed-in user reaches only
// through dialogs the test cannot bring about.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/bridge/commands.h"
#include "shell/src/bridge/context.h"
#include "shell/src/frontend/frontend_assets.h"
#include "shell/src/window/app.h"
#include "shell/src/window/flavour.h"
#include "shell/src/window/setup.h"
#include "shell/src/window/startup.h"

namespace shell::generated {
std::span<const Asset> service_test_pages();
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const char* flavour = std::getenv("QUENLARK_SERVICETEST_FLAVOUR");
  const bool dev = flavour != nullptr && std::string_view(flavour) == "dev";
  auto parts = shell::built_startup_parts();
  parts.make_host = [](const shell::ui::HostIdentity& id) { return shell::ui::make_host(id); };
  parts.build_context = [dev] {
    auto context = shell::build_context();
    context.assets = std::make_shared<shell::EmbeddedAssets>(shell::generated::service_test_pages());
    if (dev) {
      context.identifier = shell::kDevIdentifier;
      context.deep_link_schemes = {std::string(shell::deep_link_scheme(shell::kDevIdentifier))};
    }
    return context;
  };
  if (const char* route = std::getenv("QUENLARK_SERVICETEST_ROUTE")) {
    parts.setup = [route = std::string(route)](shell::App& app, shell::SetupOptions options) {
      auto made = shell::setup_shell(app, std::move(options));
      if (!made) return made;
      return app.host.navigate("main",
                               std::string(shell::kPageOrigin) + "/quenlark/index.html#" + route);
    };
  }
  return shell::run_shell_main(args, parts);
}
