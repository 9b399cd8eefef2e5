#pragma once

#include <string_view>

namespace shell {

// The content type of a page file, by its extension; "application/octet-stream" when unknown.
// The build's embedded pages and installed releases share it, so a file is typed alike in both.
std::string_view mime_type_of(std::string_view path);

}  // namespace shell
