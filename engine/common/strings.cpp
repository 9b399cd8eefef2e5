/*
 * Trims, lowercases, compares and searches text byte by byte without the locale, so bytes outside
 * ASCII are left as they are.
 */
#include "engine/common/strings.h"

#include <algorithm>

namespace zorv {
namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  // Still a view of the caller's characters, valid only as long as they are; all-space input gives
  // an empty one.
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool containsText(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in any haystack.
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace zorv
