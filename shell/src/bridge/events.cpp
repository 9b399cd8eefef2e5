/*
 * Delivers an event to each bridge window whose current address passes is_trusted_page_url, and
 * offers a second entry point that runs the same delivery on the UI thread and waits for its
 * result.
 */
#include "shell/src/bridge/events.h"

#include <string>

#include "shell/src/window/pages.h"
#include "shell/src/ui/ui_call.h"

namespace shell {

ui::HostStatus emit_event(ui::Host& host, std::string_view event, std::string_view payload_json) {
  ui::HostStatus result;
  for (const auto& label : host.window_labels()) {
    if (!host.is_bridge_window(label)) continue;
    auto url = host.window_url(label);
    // A window whose address cannot be read is skipped without counting as a failure.
    if (!url || !is_trusted_page_url(*url)) continue;
    auto sent = host.emit_to(label, event, payload_json);
    if (!sent && result) result = sent;
  }
  return result;
}

ui::HostStatus emit_event_from_any_thread(ui::Host& host, std::string_view event,
                                          std::string_view payload_json) {
  auto result = ui::call_on_ui(host, [&] { return emit_event(host, event, payload_json); });
  if (!result) return std::unexpected("the event loop is not running");
  return *result;
}

}  // namespace shell
