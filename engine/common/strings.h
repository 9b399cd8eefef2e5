#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Trims ASCII white space (blank, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool containsText(std::string_view haystack, std::string_view needle);

}  // namespace zorv
