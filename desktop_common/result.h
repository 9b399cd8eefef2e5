#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace shell {

// Every failure that reaches the page is one code string ("INVALID_ARGUMENT"); a few channels
// pass a webview failure text instead.
using ErrorCode = std::string;

// A command's answer: one JSON value, or an error code.
using CommandResult = std::expected<nlohmann::json, ErrorCode>;

inline std::unexpected<ErrorCode> refuse(std::string code) {
  return std::unexpected<ErrorCode>(std::move(code));
}

// A JSON number holding a non-negative integer (not a fraction), whichever way it was stored.
inline std::optional<std::uint64_t> json_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace shell
