#pragma once

// The engine's control API over loopback HTTP: every answer is an envelope
// {"code", "message", "data"}; code 0 carries the data, anything else the engine's message.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nativehost::engine {

using ControlResult = std::expected<nlohmann::json, std::string>;

// The data of an envelope answered with `http_status`, or why it is not a success. Proxy
// passwords never appear in the engine's messages, so the text is safe to pass on.
ControlResult parse_envelope(long http_status, std::string_view body);

class ControlClient {
 public:
  explicit ControlClient(int port) : port_(port) {}
  int port() const { return port_; }
  // Sends `target` (path and query) as a GET, or as a POST with `body` as JSON. Errors read
  // "<path>: <reason>".
  ControlResult call(std::string_view target, const std::optional<nlohmann::json>& body = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  int port_;
};

// `value` percent-encoded for a query parameter.
std::string query_escape(std::string_view value);

}  // namespace nativehost::engine
