// quenlark_desktop_guitest: the real shell on the GTK host, serving the gui test's own page
// (tests/e2e/desktop_gui/page) under /quenlark/ in place of the built-in one.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/src/context.h"
#include "shell/src/startup.h"

namespace shell::generated {
std::span<const Asset> gui_test_pages();
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parts = shell::built_startup_parts();
  parts.make_host = [](const shell::ui::HostIdentity& id) { return shell::ui::make_host(id); };
  parts.build_context = [] {
    auto context = shell::build_context();
    context.assets = std::make_shared<shell::EmbeddedAssets>(shell::generated::gui_test_pages());
    return context;
  };
  return shell::run_shell_main(args, parts);
}
