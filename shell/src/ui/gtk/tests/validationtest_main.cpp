// quenlark_desktop_validationtest: the real shell and page on the GTK host as a source build,
// whatever flavour this build has, for the renderer validation test.
#include <string>
#include <vector>

#include "shell/src/bridge/context.h"
#include "shell/src/window/flavour.h"
#include "shell/src/base/generated.h"
#include "shell/src/window/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parts = shell::built_startup_parts();
  parts.make_host = [](const shell::ui::HostIdentity& id) { return shell::ui::make_host(id); };
  parts.build_context = [] {
    auto built = shell::build_context();
    return shell::make_context(shell::kSourceIdentifier, shell::generated::pages(), built.icon_png);
  };
  return shell::run_shell_main(args, parts);
}
