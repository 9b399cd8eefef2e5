#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/common/error.h"

namespace zorv::vv {

// Parses JSON without ever quoting the input back: a fault is reported by its kind and byte
// position only, since bodies may hold decrypted configuration.
Result<nlohmann::ordered_json> parseJSON(std::string_view text);

// The text at `key` of `obj`: empty when absent or null, an error when of another type.
Result<std::string> jsonString(const nlohmann::ordered_json& obj, std::string_view key);

// The integer at `key` of `obj`: 0 when absent or null, an error when of another type.
Result<int64_t> jsonInt(const nlohmann::ordered_json& obj, std::string_view key);

// The value as an array of texts, or an error naming the wrong element type.
Result<std::vector<std::string>> jsonStringArray(const nlohmann::ordered_json& v);

}  // namespace zorv::vv
