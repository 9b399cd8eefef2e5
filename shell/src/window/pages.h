#pragma once

#include <string_view>

namespace shell {

// One of the shell's own pages: origin of the built-in pages or of a loopback development
// server, a path under "/quenlark/", no user name or password.
bool is_trusted_page_url(std::string_view url);

// Whether the page's host is the loopback address the development servers use.
bool is_loopback_page(std::string_view url);

}  // namespace shell
