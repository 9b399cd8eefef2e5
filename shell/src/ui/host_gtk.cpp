// The host of this build: GTK 3 + WebKitGTK 4.1 (shell/src/ui/gtk).
#include "shell/src/ui/gtk/gtk_host.h"
#include "shell/src/ui/host.h"

namespace shell::ui {

HostResult<std::unique_ptr<Host>> make_host(const HostIdentity& identity) {
  return gtk::make_gtk_host(identity);
}

}  // namespace shell::ui
