/*
 * Filters a second start's arguments down to URLs of the given schemes, hands them as JSON text to
 * the listener for deep-link announcements, and brings the main window forward. The listener
 * parses the whole payload before acting, so a malformed element leaves the windows untouched.
 * Both entry points call the host directly, so they rely on already being on the UI thread.
 */
#include "shell/src/window/deep_link.h"

#include <nlohmann/json.hpp>

#include "shell/src/base/url.h"
#include "shell/src/base/utf8.h"
#include "shell/src/bridge/events.h"
#include "shell/src/window/app.h"

namespace shell {

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : argv) {
    // Another start may pass any bytes; only text can become a JSON announcement.
    if (!is_valid_utf8(a)) continue;
    auto url = parse_url(a);
    if (!url) continue;
    for (const auto& s : schemes) {
      if (url->scheme == s) {
        // The original text is kept, and the break stops a scheme listed twice from adding the
        // link twice.
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

void on_second_instance(App& app, const std::vector<std::string>& argv) {
  auto links = deep_link_arguments(argv, app.context.deep_link_schemes);
  if (!links.empty()) handle_deep_link_urls(app, nlohmann::json(links).dump());
  if (app.host.has_window("main")) {
    (void)app.host.show("main");
    (void)app.host.focus("main");
  }
}

void handle_deep_link_urls(App& app, std::string_view payload) {
  // With exceptions off, bad JSON gives a discarded value, which is not an array.
  auto list = nlohmann::json::parse(payload, nullptr, false);
  if (!list.is_array()) return;
  std::vector<Url> urls;
  for (const auto& item : list) {
    if (!item.is_string()) return;
    auto url = parse_url(item.get_ref<const std::string&>());
    // One bad element drops the whole announcement.
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  const std::string_view scheme = deep_link_scheme(app.context.identifier);
  for (const auto& url : urls) {
    // This scheme comes from the identifier, not from the context's list, so a link that passed
    // the argument filter can still be skipped.
    if (url.scheme != scheme || url.has_credentials()) continue;
    if (!app.host.has_window("main")) continue;
    if (url.host == "oauth2-callback") {
      (void)emit_event(app.host, "oauth2:google-callback",
                       nlohmann::json::array({url.query.value_or("")}).dump());
    }
    (void)app.host.show("main");
    (void)app.host.focus("main");
  }
}

}  // namespace shell
