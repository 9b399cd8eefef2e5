#pragma once

#include <cstdio>
#include <exception>

namespace shell::ui::gtk {

// Runs a shell handler from a GLib callback. An exception must not unwind through GLib's C
// frames (that ends the process): it is reported on standard error and the event is dropped.
template <class F>
void guarded(const char* where, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenlark: %s failed: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "quenlark: %s failed\n", where);
  }
}

}  // namespace shell::ui::gtk
