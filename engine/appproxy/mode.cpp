/*
 * Turns the accepted spellings of the proxy mode into "app" or "isolate", and either of those into
 * a label for the log.
 */
#include "engine/appproxy/mode.h"

#include <algorithm>
#include <array>

#include "engine/common/text.h"

namespace zorv::appproxy {

Result<std::string> ParseMode(std::string_view text) {
  std::string m = toLower(trimSpace(text));
  constexpr std::array<std::string_view, 4> kApp{"1", "app", "split", "应用分流"};
  constexpr std::array<std::string_view, 5> kIsolate{"3", "isolate", "isolation", "隔离", "隔离模式"};
  // The whole text must equal an entry: "app" matches, "apps" ends in the error.
  if (std::ranges::find(kApp, m) != kApp.end()) return "app";
  if (std::ranges::find(kIsolate, m) != kIsolate.end()) return "isolate";
  return fail(Error(ErrInvalidProxyMode));
}

std::string CoerceMode(std::string_view text) { return ParseMode(text).value_or("app"); }

std::string_view ModeLabel(std::string_view mode) {
  // Any text other than exactly "isolate" gets the app label, even the spelling "3", so pass a
  // parsed mode.
  return mode == "isolate" ? "隔离模式" : "应用分流";
}

}  // namespace zorv::appproxy
