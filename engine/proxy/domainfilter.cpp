/*
 * Decides whether a local port may connect to a destination, by asking one filter shared by the
 * whole process. Start-up builds an engine on a whitelist fetch, runs it and publishes it; each
 * check copies the shared pointer out under the mutex and queries the filter after releasing it.
 * Until a filter is published checks are refused, except under the overseas policy, which bypasses
 * the filter. HTTP requests take the same path once reduced to their host.
 */
#include "engine/proxy/domainfilter.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/filter/errors.h"
#include "engine/proxy/httpproxy.h"
#include "engine/proxy/vv/configmgr.h"
#include "engine/proxy/vv/region.h"

namespace zorv::proxy {
namespace {

struct Published {
  std::mutex mu;
  std::shared_ptr<const DomainFilter> filter;
};

Published& published() {
  static Published p;
  return p;
}

// The first fetch holds up the control port's announcement, which the parent awaits for 30 s
// in all, the region lookups' 5 s among them: a service that stalls must not use them up.
constexpr auto kFirstFetchLimit = std::chrono::seconds(15);

std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

void SetDomainFilter(std::shared_ptr<const DomainFilter> f) {
  auto& p = published();
  std::lock_guard lock(p.mu);
  p.filter = std::move(f);
}

std::shared_ptr<const DomainFilter> domainFilter() {
  auto& p = published();
  std::lock_guard lock(p.mu);
  return p.filter;
}

bool IsBlocked(const Error& err) {
  return is(err, filter::ErrDomainBlocked) || is(err, filter::ErrIPAddressBlocked) ||
         is(err, filter::ErrDomainNotInWhitelist) || is(err, filter::ErrRateLimitExceeded);
}

// Text that does not split into host and port is kept whole as the host, so "Example.COM:443" and
// "[example.com]" both end as "example.com".
std::string ExtractHost(std::string_view target) {
  std::string_view t = trimmed(target);
  std::string host(t);
  if (auto hp = config::SplitAddr(t)) host = hp->host;
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 may be as plain char.
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view h = trimmed(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

Status checkDestination(std::string_view target) {
  if (vv::IsOverseas()) return {};
  auto f = domainFilter();
  if (!f) {
    // Wraps a filter outcome so that IsBlocked counts this refusal as a block too.
    return fail(wrapAs(fmt::format("{}: filter not ready", filter::ErrDomainNotInWhitelist.text),
                       filter::ErrDomainNotInWhitelist));
  }
  return f->CheckTarget(target);
}

size_t StartDomainFilter(filter::WhitelistFetch fetch) {
  auto engine = filter::Start(std::move(fetch));
  // Runs before publishing, so no check meets an engine that has not been run.
  engine->Run(0);
  SetDomainFilter(std::make_shared<filterEngineAdapter>(engine));
  return filter::RuleCount(engine);
}

size_t StartDomainFilter() {
  vv::InitConfigMgr();
  // Shared by copies of the callback; exchange yields true once, so just the first fetch gets the
  // limit.
  auto first = std::make_shared<std::atomic<bool>>(true);
  return StartDomainFilter(filter::unchangedAsNoUpdate(
      [first] {
        auto ctx = vv::Context::background();
        if (first->exchange(false)) ctx = vv::Context::withTimeout(ctx, kFirstFetchLimit);
        return vv::GetConfigMgr().FetchAppDomainWhitelist(ctx);
      },
      vv::ErrWhitelistUnchanged));
}

std::string httpRequestHost(const HttpRequest& req) { return ExtractHost(req.Host()); }

Status checkHTTPRequestHost(const HttpRequest& req) {
  return checkDestination(httpRequestHost(req));
}

}  // namespace zorv::proxy
