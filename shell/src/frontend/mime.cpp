/*
 * Looks up a file's content type by comparing its last extension, case included, with a fixed
 * table.
 */
#include "shell/src/frontend/mime.h"

#include <array>
#include <utility>

namespace shell {

std::string_view mime_type_of(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Only the last path segment counts, so the dot in "a.b/readme" is not taken for an extension.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot alone marks no extension: ".html" is unknown, while "app.min.js" matches ".js".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const auto ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace shell
