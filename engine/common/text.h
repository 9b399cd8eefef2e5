#pragma once

// Small text helpers shared by the packages that parse addresses and lists from outside.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/error.h"

namespace zorv {

inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

inline std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// ASCII case-insensitive equality, as header names and JSON keys are compared.
inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

inline bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The code point at the start of `s` and its length in bytes; none when `s` does not start with
// well-formed UTF-8 (a stray or missing continuation byte, an overlong form, a surrogate,
// anything above U+10FFFF).
struct CodePoint {
  char32_t cp;
  size_t len;
};
inline std::optional<CodePoint> decodeCodePoint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80             ? 1
               : (b & 0xe0) == 0xc0 ? 2
               : (b & 0xf0) == 0xe0 ? 3
               : (b & 0xf8) == 0xf0 ? 4
                                    : 0;
  if (len == 0 || len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[k]);
    if ((cb & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cb & 0x3f);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return CodePoint{cp, len};
}

// Whether `s` is well-formed UTF-8. `visit` sees each code point.
template <class Visit>
bool forEachCodePoint(std::string_view s, Visit visit) {
  while (!s.empty()) {
    auto c = decodeCodePoint(s);
    if (!c) return false;
    visit(c->cp);
    s.remove_prefix(c->len);
  }
  return true;
}

// Code points a log viewer may take for a line break or use to reorder what a line shows: C1
// controls, the line and paragraph separators, the bidirectional marks (the Arabic letter mark
// among them), embeddings, overrides and isolates.
inline bool isHiddenControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Outside text with Go-style escapes, as quote writes it between its double quotes: ASCII
// controls, hidden controls and bytes that are not UTF-8 are escaped, other UTF-8 text is kept.
inline std::string escapeText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto c = decodeCodePoint(s);
    if (!c) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (c->cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c->cp < 0x20 || c->cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c->cp));
        } else if (isHiddenControl(c->cp)) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c->cp));
        } else {
          out += s.substr(0, c->len);
        }
    }
    s.remove_prefix(c->len);
  }
  return out;
}

// The text in double quotes with escapes, for "%q" in error texts and log lines.
inline std::string quote(std::string_view s) { return "\"" + escapeText(s) + "\""; }

// The value of a hexadecimal digit; -1 for any other character.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool isValidUTF8(std::string_view s) {
  return forEachCodePoint(s, [](char32_t) {});
}

// Outside text as a log line or an error text may show it: escaped as by quote, and cut to its
// first `max` bytes so that a long name cannot flood the log.
inline std::string clipText(std::string_view s, size_t max = 64) {
  if (s.size() <= max) return quote(s);
  return fmt::format("{}... ({} bytes)", quote(s.substr(0, max)), s.size());
}

// Splits "host:port", "[v6]:port" or ":port" the way Go's net.SplitHostPort does; the brackets
// of an IPv6 host are removed. Errors read "address <addr>: <why>".
inline Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) { return fail(errorf("address {}: {}", hp, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return bad(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad(kMissingPort);
    if (end + 1 != i) return bad(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return bad(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

// A decimal integer with an optional sign, like Go's strconv.Atoi; errors read
// `strconv.Atoi: parsing "<s>": <why>`.
inline Result<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto bad = [&](std::string_view why) {
    return fail(errorf("strconv.Atoi: parsing {}: {}", quote(s), why));
  };
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("invalid syntax");
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
    return bad("value out of range");
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace zorv
