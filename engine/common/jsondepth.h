#pragma once

// A bound on how deeply outside JSON may nest, checked before it is parsed.

#include <string_view>

namespace zorv {

// Parsing is iterative, but copying and printing a value recurse once per level: a value nested
// deep enough overflows the thread's stack. Nothing the engine reads needs more than a few.
inline constexpr int kMaxJsonDepth = 64;

// Whether no array or object in `text` lies deeper than `limit`; brackets inside strings do not
// count.
inline bool jsonNestingWithin(std::string_view text, int limit = kMaxJsonDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace zorv
