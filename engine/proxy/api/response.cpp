/*
 * Builds the control API's JSON answers: the respond helpers pair an HTTP status with a separate
 * envelope code, and each body is rendered by renderEnvelope.
 */
#include "engine/proxy/api/response.h"

namespace zorv::api {

std::string renderEnvelope(int code, std::string_view message, const Data& data) {
  Data env;
  env["code"] = code;
  env["message"] = message;
  env["data"] = data;
  // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw out of
  // dump().
  std::string raw = env.dump(-1, ' ', false, Data::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 8);
  // Outside strings JSON has none of these characters, so escaping the whole text is safe.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 is the three bytes E2 80 A8: two are skipped here, the third by the loop's own
      // step.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

Answer respond(int status, int code, std::string_view message, const Data& data) {
  return Answer{status, "application/json; charset=utf-8", renderEnvelope(code, message, data)};
}

Answer respondOK(const Data& data) { return respond(200, 0, "success", data); }

Answer respondErr(int status, int code, std::string_view message) {
  return respond(status, code, message, nullptr);
}

}  // namespace zorv::api
