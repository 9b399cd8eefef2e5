#include "engine/proxy/filter/config.h"

#include <re2/re2.h>

#include <climits>

#include "engine/common/text.h"

namespace zorv::filter {
namespace {

constexpr int kDefaultWindowSec = 60;

Result<int> positive(std::string_view text) {
  auto v = parseDecimal(trimSpace(text));
  if (!v || *v <= 0 || *v > INT_MAX) return fail(Error("not a positive integer"));
  return static_cast<int>(*v);
}

Status parseRateSpec(std::string_view rate, WhitelistEntry& out) {
  size_t slash = rate.find('/');
  if (slash == std::string_view::npos) {
    return fail(errorf("invalid rate spec {}, want limit/window", quote(rate)));
  }
  auto limit = positive(rate.substr(0, slash));
  if (!limit) return fail(errorf("invalid rate limit in {}", quote(rate)));
  auto window = positive(rate.substr(slash + 1));
  if (!window) return fail(errorf("invalid rate window in {}", quote(rate)));
  out.rateLimit = *limit;
  out.rateWindowSec = *window;
  return {};
}

std::shared_ptr<const re2::RE2> compile(const std::string& expr) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, opts);
  if (re->ok()) return re;
  // A pattern that does not compile matches no host rather than failing the list.
  return std::make_shared<const re2::RE2>("^$", opts);
}

}  // namespace

Result<WhitelistEntry> parseWhitelistEntry(std::string_view entry) {
  entry = trimSpace(entry);
  if (entry.empty()) return fail(Error("empty entry"));
  size_t comma = entry.find(',');
  WhitelistEntry out;
  out.pattern = std::string(trimSpace(entry.substr(0, comma)));
  if (out.pattern.empty()) return fail(Error("empty pattern"));
  if (comma != std::string_view::npos) {
    std::string_view rate = trimSpace(entry.substr(comma + 1));
    if (!rate.empty()) {
      if (auto s = parseRateSpec(rate, out); !s) return fail(s.error());
    }
  }
  return out;
}

std::string normalizeRule(std::string_view rule) {
  std::string r = toLower(trimSpace(rule));
  for (std::string_view prefix : {"domain:", "suffix:"}) {
    if (r.starts_with(prefix)) r.erase(0, prefix.size());
  }
  if (r.starts_with('.')) r = "*" + r;
  return r;
}

std::string wildcardRegexp(std::string_view pattern) {
  constexpr std::string_view kSpecial = "$()+.[\\]^{|}";
  std::string out = "^";
  for (char c : pattern) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      if (kSpecial.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  out += '$';
  return out;
}

Result<std::vector<compiledRule>> compileWhitelist(const std::vector<std::string>& entries) {
  // Each rule holds a compiled expression of about a kilobyte, and every new host is matched
  // against all of them: a list past any real one is refused, and the rules in force stay.
  if (entries.size() > kMaxWhitelistRules)
    return fail(errorf("whitelist of {} entries is over the limit of {}", entries.size(),
                       kMaxWhitelistRules));
  // A rule's cost grows with its pattern's length too: long patterns within the entry limit
  // would take minutes to compile and gigabytes to hold.
  size_t bytes = 0;
  for (const auto& entry : entries) bytes += entry.size();
  if (bytes > kMaxWhitelistBytes)
    return fail(errorf("whitelist of {} bytes is over the limit of {}", bytes, kMaxWhitelistBytes));
  std::vector<compiledRule> rules;
  for (const auto& entry : entries) {
    auto parsed = parseWhitelistEntry(entry);
    if (!parsed) return fail(wrapf(parsed.error(), "invalid whitelist entry {}", quote(entry)));
    std::string pattern = normalizeRule(parsed->pattern);
    if (pattern.empty()) continue;
    compiledRule rule;
    rule.matcher = compile(wildcardRegexp(pattern));
    rule.pattern = std::move(pattern);
    rule.rateLimit = parsed->rateLimit;
    rule.rateWindowSec = parsed->rateWindowSec > 0 ? parsed->rateWindowSec : kDefaultWindowSec;
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool matches(const compiledRule& rule, std::string_view host) {
  return re2::RE2::FullMatch(host, *rule.matcher);
}

}  // namespace zorv::filter
