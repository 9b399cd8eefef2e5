/*
 * Decides whether the process counts as overseas, from two process-wide flags: one for another
 * tunnel being active, one for the exit country. DetectOverseas runs the tunnel check first and
 * does the country lookup unless a tunnel was found; IsOverseas then just reads the flags. The
 * tunnel check tries adapter names, then the interface behind the routes to fixed probe addresses.
 * The country lookup races several endpoints on threads that share a queue and may outlive the
 * call.
 */
#include "engine/proxy/vv/region.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "engine/common/settings.h"
#include "engine/log/logger.h"
#include "engine/proxy/vv/controlhttp.h"
#include "engine/proxy/vv/jsonutil.h"
#include "engine/proxy/vv/text.h"

namespace zorv::vv {
namespace {

// Both flags start at 0, so IsOverseas answers false until detection has run. They are atomic
// because readers take no lock.
std::atomic<uint32_t> otherTunActive{0};
std::atomic<uint32_t> overseasNetwork{0};

// Tested before kIncludingWords, so a name holding words from both lists, such as "microsoft
// wintun", is not taken for a tunnel.
constexpr std::array<std::string_view, 10> kExcludingWords = {
    "teredo",    "isatap", "6to4",       "microsoft", "wan miniport",
    "bluetooth", "vmware", "virtualbox", "hyper-v",   "loopback"};
constexpr std::array<std::string_view, 10> kIncludingWords = {
    "wintun",  "wireguard", "clash",     "mihomo",  "sing-box",
    "singbox", "nekoray",   "tun2socks", "outline", "hysteria"};
// Virtual adapters that belong to the host or a hypervisor. capturesTraffic rules them out even
// when both of their hardware flags are off.
constexpr std::array<std::string_view, 17> kHostVirtualWords = {"vethernet",
                                                                "hyper-v",
                                                                "vmware",
                                                                "virtualbox",
                                                                "vbox",
                                                                "bluetooth",
                                                                "wi-fi direct",
                                                                "wifi direct",
                                                                "loopback",
                                                                "teredo",
                                                                "isatap",
                                                                "6to4",
                                                                "ip-https",
                                                                "iphttps",
                                                                "ip https",
                                                                "pseudo-interface",
                                                                "pseudo interface"};
// These serve as route lookup targets for bestInterface; routeTunEnabled doesn't connect to them.
// Both address families are covered, as a tunnel may carry just one.
constexpr std::array<std::string_view, 3> kRouteProbes = {"1.1.1.1", "8.8.8.8",
                                                          "2001:4860:4860::8888"};

struct CountryName {
  std::string_view location;
  std::string_view code;
};
// Location names are compared whole, so "中国香港" gives HK and is not caught by the "中国" entry.
constexpr std::array<CountryName, 7> kCountryNames = {{{"中国", "CN"},
                                                       {"台湾", "TW"},
                                                       {"澳门", "MO"},
                                                       {"香港", "HK"},
                                                       {"中国台湾", "TW"},
                                                       {"中国澳门", "MO"},
                                                       {"中国香港", "HK"}}};

std::string lowerTrimmed(std::string_view s) { return toLower(trimSpace(s)); }

bool containsAny(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != text.npos; });
}

// Guards the pointer alone; calls on the inventory run after the lock is released.
std::mutex gInventoryMu;
std::shared_ptr<NetInventory> gInventory;

std::shared_ptr<NetInventory> inventory() {
  std::lock_guard lock(gInventoryMu);
  if (!gInventory) gInventory = newSystemNetInventory();
  return gInventory;
}

// err decides the outcome: when it is unset code holds the country, otherwise code is empty.
struct lookupResult {
  std::string endpoint;
  std::string code;
  std::optional<Error> err;
};

Result<std::string> fetchCountryCode(const Ctx& ctx, const std::string& url) {
  auto resp = controlHTTPClient().Do(ctx, HttpRequest::Get(url));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(errorf("ip lookup status {}", resp->status));
  return countryCodeFromBody(resp->body);
}

}  // namespace

bool IsOverseas() {
  // An active tunnel overrides the country flag, since the exit country would then describe the
  // tunnel's exit.
  if (otherTunActive.load() != 0) return false;
  return overseasNetwork.load() != 0;
}

void setRegionFlagsForTest(bool overseas, bool otherTun) {
  overseasNetwork = overseas ? 1 : 0;
  otherTunActive = otherTun ? 1 : 0;
}

void setNetInventoryForTest(std::shared_ptr<NetInventory> inv) {
  std::lock_guard lock(gInventoryMu);
  gInventory = std::move(inv);
}

bool looksLikeTunAdapter(std::string_view text) {
  std::string t = lowerTrimmed(text);
  if (t.empty()) return false;
  if (containsAny(t, kExcludingWords)) return false;
  if (containsAny(t, kIncludingWords)) return true;
  // Splits the name at spaces, brackets, hyphens and underscores, and looks for "tun" alone or
  // "tun" plus a digit. "my-tun0" matches through its token "tun0"; "tunnel" and "utun3" do not.
  size_t start = 0;
  while (start < t.size()) {
    size_t end = t.find_first_of(" ()-_", start);
    if (end == t.npos) end = t.size();
    std::string_view tok(t.data() + start, end - start);
    if (tok == "tun") return true;
    if (tok.size() >= 4 && tok.starts_with("tun") &&
        std::isdigit(static_cast<unsigned char>(tok[3]))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool isHostVirtualAdapter(std::string_view text) {
  std::string t = lowerTrimmed(text);
  return !t.empty() && containsAny(t, kHostVirtualWords);
}

// A row counts as a tunnel when it is neither loopback nor a host virtual adapter and has neither
// hardware nor a connector.
bool capturesTraffic(const InterfaceRow& row) {
  if (row.type == kIfTypeSoftwareLoopback) return false;
  if (isHostVirtualAdapter(row.alias) || isHostVirtualAdapter(row.description)) return false;
  return !row.hardwareInterface && !row.connectorPresent;
}

// Returns the first matching adapter that is up, or an empty string when none matches; an error
// means the list could not be read. The friendly name is preferred even if the description
// matched.
Result<std::string> namedTunAdapter(NetInventory& inv) {
  auto list = inv.adapters();
  if (!list) return fail(list.error());
  for (const auto& a : *list) {
    if (!a.up) continue;
    if (looksLikeTunAdapter(a.friendlyName)) return a.friendlyName;
    if (looksLikeTunAdapter(a.description)) {
      return a.friendlyName.empty() ? a.description : a.friendlyName;
    }
  }
  return std::string();
}

Result<TunStatus> routeTunEnabled(NetInventory& inv) {
  std::optional<Error> last;
  // Set once a probe yields an interface row. A later failure, such as a missing IPv6 route, then
  // no longer turns the result into an error.
  bool anyRow = false;
  for (auto probe : kRouteProbes) {
    auto index = inv.bestInterface(boost::asio::ip::make_address(std::string(probe)));
    if (!index) {
      last = index.error();
      continue;
    }
    auto row = inv.interfaceRow(*index);
    if (!row) {
      last = row.error();
      continue;
    }
    anyRow = true;
    if (!capturesTraffic(*row)) continue;
    // The name falls back from alias to description to the index, so a status with enabled set
    // carries a name.
    std::string name = !row->alias.empty()         ? row->alias
                       : !row->description.empty() ? row->description
                                                   : fmt::format("ifindex {}", row->index);
    return TunStatus{true, name};
  }
  if (anyRow || !last) return TunStatus{};
  return fail(*last);
}

Result<TunStatus> otherTunEnabled(NetInventory& inv) {
  auto named = namedTunAdapter(inv);
  // A failed name check is not final: the route check can still answer. If both fail, the name
  // check's error is the one returned.
  if (named && !named->empty()) return TunStatus{true, *named};
  auto route = routeTunEnabled(inv);
  if (route) return route;
  if (!named) return fail(named.error());
  return fail(route.error());
}

Result<TunStatus> TunEnabled() {
  // This copy of the shared pointer keeps the inventory alive if setNetInventoryForTest swaps it
  // during the check.
  auto inv = inventory();
  auto st = otherTunEnabled(*inv);
  if (!st) return fail(st.error());
  otherTunActive = st->enabled ? 1 : 0;
  return st;
}

bool isMainland(std::string_view code) { return lowerTrimmed(code) == "cn"; }

// Takes the first usable source: country_code, then country, then the first location entry. A
// field of the wrong shape fails the whole answer, even if another field would have been enough.
Result<std::string> countryCodeFromBody(std::string_view body) {
  auto doc = parseJSON(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(Error("json: answer is not an object"));
  auto code = jsonString(*doc, "country_code");
  if (!code) return fail(code.error());
  auto country = jsonString(*doc, "country");
  if (!country) return fail(country.error());
  std::vector<std::string> location;
  if (auto data = doc->find("data"); data != doc->end() && !data->is_null()) {
    if (!data->is_object()) return fail(Error("json: field \"data\" is not an object"));
    if (auto loc = data->find("location"); loc != data->end() && !loc->is_null()) {
      auto arr = jsonStringArray(*loc);
      if (!arr) return fail(arr.error());
      location = std::move(*arr);
    }
  }
  // Size counts bytes, so "HK" passes while "中国", six bytes in UTF-8, falls through. The letter
  // case is left as received; isMainland ignores it.
  if (auto c = trimSpace(*code); c.size() == 2) return c;
  if (auto c = trimSpace(*country); c.size() == 2) return c;
  if (!location.empty()) {
    std::string first = trimSpace(location.front());
    for (const auto& n : kCountryNames) {
      if (n.location == first) return std::string(n.code);
    }
  }
  return fail(Error("invalid country code"));
}

Result<std::string> lookupCountryCode(const Ctx& ctx, const std::vector<std::string>& endpoints,
                                      std::chrono::milliseconds limit) {
  if (endpoints.empty()) return fail(Error("没有可用的国家查询地址"));
  auto lookupCtx = Context::withTimeout(ctx, limit);
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<lookupResult> items;
    bool closed = false;
  };
  // Shared by the caller, the workers and the closer, because the caller may return while the
  // others still use the queue.
  auto q = std::make_shared<Queue>();
  std::vector<std::thread> workers;
  for (const auto& url : endpoints) {
    workers.emplace_back([q, lookupCtx, url] {
      auto r = fetchCountryCode(lookupCtx, url);
      lookupResult res{url, r ? *r : std::string(), r ? std::nullopt : std::optional(r.error())};
      std::lock_guard lock(q->mu);
      q->items.push_back(std::move(res));
      q->cv.notify_all();
    });
  }
  // The closer owns the lookups, so neither they nor it wait on the caller once it has an answer.
  std::thread([q, ws = std::move(workers)]() mutable {
    // closed is set after every worker has been joined, hence after the last result was queued.
    for (auto& w : ws) w.join();
    std::lock_guard lock(q->mu);
    q->closed = true;
    q->cv.notify_all();
  }).detach();

  std::vector<std::string> failures;
  while (true) {
    std::unique_lock lock(q->mu);
    q->cv.wait(lock, [&] { return !q->items.empty() || q->closed; });
    // An empty queue here means closed is set and nothing is left to read. Results still queued at
    // closing are drained first, so a late success is not lost.
    if (q->items.empty()) break;
    lookupResult r = std::move(q->items.front());
    q->items.pop_front();
    // Released before logging and cancelling so that workers can go on queueing their results.
    lock.unlock();
    if (!r.err) {
      // The first success ends the race. With one failed endpoint and one answering "HK", the
      // failure is just kept in the list and "HK" is returned.
      lookupCtx->cancel();
      log::Infof("[zorv] 出口国家 {}，来自 {}", r.code, r.endpoint);
      return r.code;
    }
    failures.push_back(fmt::format("{}: {}", r.endpoint, r.err->text()));
  }
  lookupCtx->cancel();
  return fail(errorf("国家查询都失败: {}", fmt::join(failures, "; ")));
}

Status DetectOverseas(const Ctx& ctx) {
  auto tun = TunEnabled();
  if (!tun) {
    // A failed tunnel check does not stop detection; the tunnel flag keeps its earlier value and
    // the country lookup goes ahead.
    log::Warnf("[zorv] check other tun: {}", tun.error());
  } else if (tun->enabled) {
    log::Infof("[zorv] other software tun is on ({}), keep mainland policy", tun->name);
    // Returns without touching overseasNetwork: TunEnabled has just set the tunnel flag, and that
    // alone makes IsOverseas false.
    return {};
  }
  auto code = lookupCountryCode(ctx, settings().countryLookupEndpoints);
  if (!code) {
    // Drops a result from an earlier run, so a failed lookup falls back to the mainland policy.
    overseasNetwork = 0;
    return fail(code.error());
  }
  overseasNetwork = isMainland(*code) ? 0 : 1;
  return {};
}

}  // namespace zorv::vv
