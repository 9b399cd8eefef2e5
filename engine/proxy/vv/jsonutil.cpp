/*
 * Parses JSON and reads typed values from it, turning faults into Result errors that never contain
 * the input's text.
 */
#include "engine/proxy/vv/jsonutil.h"

#include "engine/common/jsondepth.h"

namespace zorv::vv {

Result<nlohmann::ordered_json> parseJSON(std::string_view text) {
  if (!jsonNestingWithin(text)) return fail(Error("JSON nested too deeply"));
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts bytes from 1 and places the end of input at size + 1: for the single byte
    // "{" it reports 2, which is past 1.
    if (e.byte > text.size()) return fail(Error("unexpected end of JSON input"));
    return fail(errorf("invalid JSON at byte {}", e.byte));
  }
}

Result<std::string> jsonString(const nlohmann::ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  // find also gives end() when obj is not an object, so that case yields the empty text too.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("json: field {:?} is not a string", key));
  return it->get<std::string>();
}

Result<int64_t> jsonInt(const nlohmann::ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  // A number written as 1.0 is a float to the parser and is refused.
  if (!it->is_number_integer()) return fail(errorf("json: field {:?} is not an integer", key));
  return it->get<int64_t>();
}

Result<std::vector<std::string>> jsonStringArray(const nlohmann::ordered_json& v) {
  if (!v.is_array()) return fail(Error("json: value is not an array of strings"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(Error("json: array element is not a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace zorv::vv
