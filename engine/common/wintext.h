#pragma once

// Text between UTF-8 and the UTF-16 of the Windows wide-character calls, for the Windows
// backends (wintext_windows.cpp).

#include <string>
#include <string_view>

namespace zorv {

std::string narrowText(std::wstring_view w);
// A null pointer is empty text; otherwise up to the terminator.
std::string narrowText(const wchar_t* w);
std::wstring widenText(std::string_view s);

}  // namespace zorv
