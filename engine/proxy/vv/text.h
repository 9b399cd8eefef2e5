#pragma once

#include <string>
#include <string_view>

namespace zorv::vv {

// Owning forms of the common text helpers, for the parsers that keep what they trim.
// `s` without leading and trailing white space.
std::string trimSpace(std::string_view s);
// ASCII lower case.
std::string toLower(std::string s);

}  // namespace zorv::vv
