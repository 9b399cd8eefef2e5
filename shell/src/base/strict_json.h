#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace shell {

// One JSON value with only whitespace around it; nothing when the text is not that, or when
// any object in it repeats a key (the JSON reader would silently keep the last one).
inline std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  using json = nlohmann::json;
  // The JSON reader skips a byte-order mark; our formats allow whitespace only.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::vector<std::unordered_set<std::string>> open_objects;
  bool repeated = false;
  auto watch_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

}  // namespace shell
