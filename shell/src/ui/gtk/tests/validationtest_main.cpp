// quenlark_desktop_validationtest: the real shell and page on the GTK host as a source build,
// whatever flavour this build has, for the renderer validation test. A test that runs it on a
// loaded machine may give the page more time: QUENLARK_VALIDATIONTEST_SLOWDOWN (a whole number)
// multiplies the moments at which the validation script looks at it.
#include <cstdlib>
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
  if (const char* slowdown = std::getenv("QUENLARK_VALIDATIONTEST_SLOWDOWN")) {
    const long n = std::strtol(slowdown, nullptr, 10);
    if (n >= 1 && n <= 100) parts.renderer_validation_slowdown = static_cast<unsigned>(n);
  }
  return shell::run_shell_main(args, parts);
}
