/*
 * Converts between UTF-8 and UTF-16 by calling the Windows function twice, first to learn the size
 * and then to fill a string of that size.
 */
#include <windows.h>

#include "engine/common/wintext.h"

namespace zorv {

std::string narrowText(std::wstring_view w) {
  // Windows treats a zero length as an error, so empty text is answered here.
  if (w.empty()) return {};
  // Passing the length instead of -1 means that no terminator is counted in n.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string narrowText(const wchar_t* w) {
  return w == nullptr ? std::string() : narrowText(std::wstring_view(w));
}

std::wstring widenText(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace zorv
