/*
 * Settles whether a process's traffic goes through the upstream, straight to its target, or
 * nowhere. The region is asked first, then the process name against the application whitelist, and
 * the domain filter last, only for programs treated as browsers. The first step that settles the
 * matter logs its reason and returns, so the later ones are not consulted.
 */
#include "engine/appproxy/route.h"

#include "engine/common/text.h"
#include "engine/log/logger.h"
#include "engine/proxy/filter/engine.h"
#include "engine/proxy/filter/errors.h"
#include "engine/proxy/vv/configmgr.h"
#include "engine/proxy/vv/region.h"

namespace zorv::appproxy {
namespace {

std::string_view orUnknown(std::string_view s) { return s.empty() ? "?" : s; }

void logRoute(std::string_view name, std::string_view target, std::string_view reason) {
  log::Infof("[appproxy] 分流 {} -> {}: {}", orUnknown(trimSpace(name)),
             orUnknown(trimSpace(target)), reason);
}

// `look` says whether the domain filter is to be asked; `reason` goes into the log line whichever
// way that falls.
struct domainView {
  bool look = false;
  std::string reason;
};

// Browsers reach sites of both kinds, so only they are split by the target's domain.
domainView browserWhitelist(const RoutePolicy& p, std::string_view name) {
  // A name missing from the loaded whitelist counts as a browser, so its traffic can still go
  // direct or be refused; a listed kind other than "browser" goes upstream unfiltered.
  if (!name.empty() && p.appNamesLoaded()) {
    auto [kind, listed] = p.appKind(name);
    if (!listed) return {true, "进程不在应用名白名单，按浏览器看域名"};
    if (kind == "browser") return {true, "应用白名单类型为浏览器，看域名"};
    return {false, "应用白名单类型为 " + kind + "，不看域名"};
  }
  if (name.empty()) return {false, "没有进程名，不按浏览器分流"};
  return {false, "应用名白名单未加载，不按浏览器分流"};
}

}  // namespace

const RoutePolicy& systemRoutePolicy() {
  // Built once and kept until exit, so references to it stay valid; the callbacks ask their
  // sources anew at each decision.
  static const RoutePolicy policy{
      .overseas = [] { return vv::IsOverseas(); },
      .appNamesLoaded = [] { return vv::GetConfigMgr().AppNamesLoaded(); },
      .appKind = [](std::string_view n) { return vv::GetConfigMgr().AppKind(n); },
      .check = [](std::string_view t) { return filter::Check(t); },
  };
  return policy;
}

Result<Route> routeRelay(std::string_view name, std::string_view target,
                         const RoutePolicy& policy) {
  if (policy.overseas()) {
    logRoute(name, target, "走代理: 海外网络，全部走代理");
    return Route::Upstream;
  }
  auto view = browserWhitelist(policy, name);
  if (!view.look) {
    logRoute(name, target, "走代理: " + view.reason);
    return Route::Upstream;
  }
  auto st = policy.check(target);
  if (st) {
    logRoute(name, target, "走代理: " + view.reason + "；域名在白名单");
    return Route::Upstream;
  }
  // This error and the next choose the direct route instead of refusing.
  if (is(st.error(), filter::ErrDomainNotInWhitelist)) {
    logRoute(name, target, "走直连: " + view.reason + "；域名不在白名单");
    return Route::Direct;
  }
  if (is(st.error(), filter::ErrIPAddressBlocked)) {
    logRoute(name, target, "走直连: " + view.reason + "；目标是 IP");
    return Route::Direct;
  }
  // Any other filter error refuses the target, since falling back to a route would send traffic
  // the filter gave no verdict on.
  logRoute(name, target, "拒绝: " + view.reason + "；" + st.error().text());
  return fail(wrapAs(fmt::format("{}: {}", target, st.error().text()), st.error()));
}

}  // namespace zorv::appproxy
