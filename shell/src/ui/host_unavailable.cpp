// The host of a build without a webview backend: the shell's self-test modes still run, a
// normal start stops with this text.
#include "shell/src/ui/host.h"

namespace shell::ui {

HostResult<std::unique_ptr<Host>> make_host(const HostIdentity&) {
  return std::unexpected("this build has no webview host");
}

}  // namespace shell::ui
