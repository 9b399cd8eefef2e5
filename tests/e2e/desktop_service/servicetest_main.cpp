// quenlark_desktop_servicetest: the shell of the normal build, serving the real page built for the
// desktop service test's loopback service origin in place of the built-in one.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/src/bridge/context.h"
#include "shell/src/frontend/frontend_assets.h"
#include "shell/src/window/startup.h"

namespace shell::generated {
std::span<const Asset> service_test_pages();
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parts = shell::built_startup_parts();
  parts.make_host = [](const shell::ui::HostIdentity& id) { return shell::ui::make_host(id); };
  parts.build_context = [] {
    auto context = shell::build_context();
    context.assets = std::make_shared<shell::EmbeddedAssets>(shell::generated::service_test_pages());
    return context;
  };
  return shell::run_shell_main(args, parts);
}
