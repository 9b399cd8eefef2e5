#pragma once

#include <string_view>

#include "shell/src/ui/host.h"

namespace shell {

// Emits a page event to every page: each bridge window whose current address is one of the
// shell's own pages (UI thread). Answers the first delivery failure, after trying every window.
ui::HostStatus emit_event(ui::Host& host, std::string_view event, std::string_view payload_json);

// The same from any thread; false when the UI thread did not take the work.
ui::HostStatus emit_event_from_any_thread(ui::Host& host, std::string_view event,
                                          std::string_view payload_json);

}  // namespace shell
