// quenlark_desktop_updatetest: the shell of the normal build and its built-in page, with signed
// page updates trusting a key made for the test at build time (linked in from a generated unit
// of its own), so the shipped shell never carries a test key. A release gets longer than the
// shipped 10 s to report ready, so that a loaded test machine does not roll back a good one.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/window/setup.h"
#include "shell/src/window/startup.h"

namespace shell::testing {
std::string_view test_release_key();
}

// The test waits this long, and a little more, for a broken release to be rolled back.
constexpr auto kAttemptWatch = std::chrono::seconds(30);

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parts = shell::built_startup_parts();
  parts.make_host = [](const shell::ui::HostIdentity& id) { return shell::ui::make_host(id); };
  parts.release_key_base64 = shell::testing::test_release_key();
  parts.setup = [](shell::App& app, shell::SetupOptions options) {
    if (options.frontend_update) options.frontend_update->attempt_watch = kAttemptWatch;
    return shell::setup_shell(app, std::move(options));
  };
  return shell::run_shell_main(args, parts);
}
