#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::api {

// One answer of the control API: an HTTP status and its body.
struct Answer {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
};

// Data keeps its key order: records list their fields in declaration order, map-shaped data
// ({"port": N} and the like) is built with its keys in alphabetical order.
using Data = nlohmann::ordered_json;

// The envelope {"code","message","data"} as compact JSON and a newline, with <, > and & (and the
// line separators U+2028, U+2029) inside texts written as \u escapes, so a page that embeds an
// answer cannot be tricked into markup.
std::string renderEnvelope(int code, std::string_view message, const Data& data);

Answer respond(int status, int code, std::string_view message, const Data& data);
Answer respondOK(const Data& data);
Answer respondErr(int status, int code, std::string_view message);

}  // namespace zorv::api
