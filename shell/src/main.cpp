/*
 * Runs the shell with the built start-up parts, after plugging in the factory for the UI host.
 */
#include <string>
#include <vector>

#include "shell/src/window/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parts = shell::built_startup_parts();
  parts.make_host = [](const shell::ui::HostIdentity& id) { return shell::ui::make_host(id); };
  return shell::run_shell_main(args, parts);
}
