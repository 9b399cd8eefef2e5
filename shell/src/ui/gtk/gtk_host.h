#pragma once

// The GTK 3 + WebKitGTK 4.1 backend of ui::Host.
//
// One GtkApplication whose id is the bundle identifier gives the single instance: a second start
// hands its arguments over D-Bus to the first and ends with status 0. The main thread runs the
// GLib loop and is the UI thread; other threads reach it through `post`.

#include <memory>

#include "shell/src/ui/host.h"

namespace shell::ui::gtk {

// Fails when GTK cannot open a display.
HostResult<std::unique_ptr<Host>> make_gtk_host(const HostIdentity& identity);

}  // namespace shell::ui::gtk
