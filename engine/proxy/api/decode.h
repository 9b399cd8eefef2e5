#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/proxy/config/proxyconfig.h"

// Decoding of the control API's inputs: query values and request bodies, all from outside.
namespace zorv::api {

// The first value of `name` in the query, unescaped; empty when absent.
std::string queryValue(std::string_view query, std::string_view name);

// Reads the first JSON value of the body; what follows it is not looked at. Errors name the
// fault and its position only: bodies carry upstream passwords.
Result<nlohmann::json> decodeFirstValue(const std::string& body);

// An object member matched without regard to case; an exact match wins.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);

Result<config::ProxyConfig> decodeProxy(const std::string& body);
Result<std::vector<std::string>> decodeApps(const std::string& body);
// The "mode" member as raw JSON text without its surrounding double quotes, so a JSON string
// and a JSON number are both accepted.
Result<std::string> decodeMode(const std::string& body);

// A user id that is valid UTF-8 and holds no control character.
bool validUserID(std::string_view id);

}  // namespace zorv::api
