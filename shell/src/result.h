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

}  // namespace shell
