/*
 * Gives tests a DomainFilter with a fixed host list, to be published through SetDomainFilter
 * without fetching a whitelist.
 */
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "engine/proxy/domainfilter.h"
#include "engine/proxy/filter/errors.h"

namespace zorv::proxy::testing {

// Allows exactly the listed hosts.
class AllowListFilter : public DomainFilter {
 public:
  explicit AllowListFilter(std::set<std::string> hosts) : hosts_(std::move(hosts)) {}
  Status CheckTarget(std::string_view target) const override {
    auto host = ExtractHost(target);
    if (hosts_.contains(host)) return {};
    // Wrapping keeps the error recognisable to is() and IsBlocked while its text also names the
    // refused host.
    return fail(wrapAs(fmt::format("{}: {}", filter::ErrDomainNotInWhitelist.text, host),
                       filter::ErrDomainNotInWhitelist));
  }

 private:
  std::set<std::string> hosts_;
};

}  // namespace zorv::proxy::testing
