#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace re2 {
class RE2;
}

namespace zorv::filter {

// One whitelist entry, "pattern[,limit/window]"; limit and window are 0 when absent.
struct WhitelistEntry {
  std::string pattern;
  int rateLimit = 0;
  int rateWindowSec = 0;
};

struct compiledRule {
  std::string pattern;
  std::shared_ptr<const re2::RE2> matcher;
  int rateLimit = 0;  // 0: no limit
  int rateWindowSec = 60;
};

Result<WhitelistEntry> parseWhitelistEntry(std::string_view entry);

// Lower-cases, drops "domain:" and "suffix:" prefixes and turns a leading "." into "*.".
// Empty when the rule is to be skipped.
std::string normalizeRule(std::string_view rule);

// The anchored expression of a wildcard pattern: "*" any run, "?" one character, all else
// literal.
std::string wildcardRegexp(std::string_view pattern);

// Compiles the entries in order; one bad entry fails the whole list.
inline constexpr size_t kMaxWhitelistRules = 20000;
inline constexpr size_t kMaxWhitelistBytes = 1 << 20;
Result<std::vector<compiledRule>> compileWhitelist(const std::vector<std::string>& entries);

// Whether the rule's expression matches the whole host.
bool matches(const compiledRule& rule, std::string_view host);

}  // namespace zorv::filter
