/*
 * Decides from the parsed URL whether a page is one of the shell's own and whether its host is
 * loopback; text that does not parse fails both tests.
 */
#include "shell/src/window/pages.h"

#include <algorithm>

#include "shell/src/bridge/commands.h"
#include "shell/src/base/url.h"

namespace shell {

bool is_trusted_page_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  const std::string origin = url->origin();
  bool known = origin == kPageOrigin ||
               std::ranges::find(kLoopbackOrigins, origin) != std::end(kLoopbackOrigins);
  return known && url->path.size() >= kPagePathPrefix.size() &&
         url->path.starts_with(kPagePathPrefix) && !url->has_credentials();
}

bool is_loopback_page(std::string_view text) {
  auto url = parse_url(text);
  // Exact text: the name localhost does not count.
  return url && url->host == "127.0.0.1";
}

}  // namespace shell
