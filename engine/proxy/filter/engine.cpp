#include "engine/proxy/filter/engine.h"

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>

#include "engine/common/text.h"
#include "engine/log/logger.h"

namespace zorv::filter {
namespace {

using namespace std::chrono_literals;

constexpr auto kHostCacheTTL = 300s;
constexpr auto kCacheCleanupPeriod = 60s;
constexpr int kDefaultRefreshSec = 120;
constexpr int kDefaultWindowSec = 60;

// Never destroyed: at exit a refresh may still be waiting on the network, and the process
// should not wait for it.
std::atomic<std::shared_ptr<Engine>>& gCurrentEngine = *new std::atomic<std::shared_ptr<Engine>>;

bool timedWait(std::stop_token stop, std::chrono::seconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

std::string normalizeHost(std::string_view target) {
  std::string h = toLower(trimSpace(target));
  if (h.starts_with('[')) {
    if (auto hp = splitHostPort(h)) h = hp->first;
  }
  size_t first = h.find_first_not_of("[]");
  if (first == std::string::npos) return {};
  return h.substr(first, h.find_last_not_of("[]") - first + 1);
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  // inet_aton also reads the classic forms (127.1, 0x7f.0.0.1, 2130706433), which the
  // upstream's resolver takes as addresses too.
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_aton(host.c_str(), &v4) != 0 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "<value>: <detail>", testable for the value.
Error outcome(const ErrorId& id, std::string_view detail) {
  return wrapAs(fmt::format("{}: {}", id.text, detail), Error(id));
}

}  // namespace

WhitelistFetch unchangedAsNoUpdate(std::function<Result<std::vector<std::string>>()> fetch,
                                   const ErrorId& unchanged) {
  return
      [fetch = std::move(fetch), &unchanged]() -> Result<std::optional<std::vector<std::string>>> {
        auto entries = fetch();
        if (entries) return std::optional{std::move(*entries)};
        if (is(entries.error(), unchanged)) return std::nullopt;
        return fail(entries.error());
      };
}

bool rateLimiter::allow(const std::string& key, int limit, int windowSec) {
  if (limit <= 0) return true;
  std::chrono::seconds length{windowSec > 0 ? windowSec : kDefaultWindowSec};
  auto now = clock_.now();
  std::lock_guard lock(mu_);
  auto& w = keys_[key];
  w.length = length;
  while (!w.times.empty() && w.times.front() <= now - length) w.times.pop_front();
  if (w.times.size() >= static_cast<size_t>(limit)) return false;
  w.times.push_back(now);
  return true;
}

void rateLimiter::evictIdle() {
  auto now = clock_.now();
  std::lock_guard lock(mu_);
  std::erase_if(keys_, [&](const auto& kv) {
    const window& w = kv.second;
    return w.times.empty() || w.times.back() <= now - w.length;
  });
}

size_t rateLimiter::keyCountForTest() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

std::optional<hostCheckCacheEntry> hostCheckCache::get(const std::string& host,
                                                       Clock::time_point now) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end() || it->second.expiresAt <= now) return std::nullopt;
  return it->second;
}

void hostCheckCache::put(const std::string& host, hostCheckCacheEntry entry) {
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(host, std::move(entry));
}

void hostCheckCache::evictExpired(Clock::time_point now) {
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiresAt <= now; });
}

void hostCheckCache::clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

size_t hostCheckCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

Engine::Engine(Options opts)
    : fetch_(std::move(opts.fetch)),
      clock_(opts.clock ? *opts.clock : systemClock()),
      wait_(opts.wait ? std::move(opts.wait) : Waiter(timedWait)),
      limiter_(clock_) {}

Engine::~Engine() {
  // Stop both tasks before either joins, so neither waits out the other's period.
  refreshTask_.request_stop();
  cleanupTask_.request_stop();
}

Status Engine::refresh() {
  if (!fetch_) return fail(Error("fetch app domain whitelist: no whitelist source"));
  auto entries = fetch_();
  if (!entries) return fail(wrap(entries.error(), "fetch app domain whitelist"));
  if (!*entries) return {};  // the service still publishes the version we hold
  auto rules = compileWhitelist(**entries);
  if (!rules) return fail(rules.error());
  if (rules->empty()) return fail(Error("no rules found in whitelist"));
  size_t count = rules->size();
  {
    std::unique_lock lock(mu_);
    rules_ = std::move(*rules);
  }
  hostCache_.clear();
  log::Infof("[filter] app domain whitelist refreshed, rules={}", count);
  return {};
}

std::jthread Engine::loop(std::chrono::seconds period, std::function<void()> tick) {
  return std::jthread([this, period, tick = std::move(tick)](std::stop_token stop) {
    while (wait_(stop, period)) tick();
  });
}

void Engine::Run(int periodSec) {
  if (periodSec <= 0) periodSec = kDefaultRefreshSec;
  refreshTask_ = loop(std::chrono::seconds{periodSec}, [this] {
    if (auto s = refresh(); !s) log::Errorf("[filter] refresh app domain whitelist: {}", s.error());
  });
}

void Engine::startCacheCleanup() {
  cleanupTask_ = loop(kCacheCleanupPeriod, [this] { evictExpired(); });
}

void Engine::evictExpired() {
  hostCache_.evictExpired(clock_.now());
  limiter_.evictIdle();
}

size_t Engine::RuleCount() const {
  std::shared_lock lock(mu_);
  return rules_.size();
}

Status Engine::CheckTarget(std::string_view target) { return checkHost(ExtractHost(target)); }

Status Engine::rateTest(const std::string& pattern, const std::string& host, int limit,
                        int windowSec) {
  if (!limiter_.allow(pattern + "|" + host, limit, windowSec)) {
    return fail(outcome(ErrRateLimitExceeded, host));
  }
  return {};
}

Status Engine::checkHost(std::string_view target) {
  std::string host = normalizeHost(target);
  if (host.empty()) return fail(outcome(ErrDomainBlocked, "empty target"));
  if (isIPLiteral(host)) return fail(outcome(ErrIPAddressBlocked, host));

  auto now = clock_.now();
  if (auto cached = hostCache_.get(host, now)) {
    if (!cached->matched) return fail(outcome(ErrDomainNotInWhitelist, host));
    if (cached->rateLimit <= 0) return {};
    return rateTest(cached->pattern, host, cached->rateLimit, cached->rateWindowSec);
  }

  // Held from the match through the cache update and the rate test, so a refresh cannot
  // slip in between and leave a verdict of the old rules in the emptied cache.
  std::shared_lock lock(mu_);
  hostCheckCacheEntry entry;
  entry.expiresAt = now + kHostCacheTTL;
  for (const auto& rule : rules_) {
    if (!matches(rule, host)) continue;
    log::Debugf("[filter] {} matched {}", host, rule.pattern);
    entry.matched = true;
    entry.pattern = rule.pattern;
    entry.rateLimit = rule.rateLimit;
    entry.rateWindowSec = rule.rateWindowSec;
    break;
  }
  hostCache_.put(host, entry);
  if (!entry.matched) return fail(outcome(ErrDomainNotInWhitelist, host));
  if (entry.rateLimit <= 0) return {};
  return rateTest(entry.pattern, host, entry.rateLimit, entry.rateWindowSec);
}

std::shared_ptr<Engine> Start(Options opts) {
  auto engine = std::make_shared<Engine>(std::move(opts));
  gCurrentEngine.store(engine);
  if (auto s = engine->refresh(); !s) {
    log::Errorf("[filter] refresh app domain whitelist: {} when start", s.error());
  }
  engine->startCacheCleanup();
  return engine;
}

std::shared_ptr<Engine> Start(WhitelistFetch fetch) {
  Options opts;
  opts.fetch = std::move(fetch);
  return Start(std::move(opts));
}

Status CheckTarget(const std::shared_ptr<Engine>& engine, std::string_view target) {
  if (!engine) return fail(outcome(ErrDomainBlocked, "filter not configured"));
  return engine->CheckTarget(target);
}

size_t RuleCount(const std::shared_ptr<Engine>& engine) { return engine ? engine->RuleCount() : 0; }

Status Check(std::string_view target) {
  auto engine = gCurrentEngine.load();
  if (!engine) return fail(outcome(ErrDomainNotInWhitelist, "filter not ready"));
  return engine->CheckTarget(target);
}

bool IsBlocked(const Error& err) {
  return is(err, ErrDomainBlocked) || is(err, ErrIPAddressBlocked) ||
         is(err, ErrDomainNotInWhitelist) || is(err, ErrRateLimitExceeded);
}

std::string ExtractHost(std::string_view target) {
  target = trimSpace(target);
  if (auto hp = splitHostPort(target)) return normalizeHost(hp->first);
  return normalizeHost(target);
}

std::shared_ptr<Engine> currentEngine() { return gCurrentEngine.load(); }

void setCurrentEngineForTest(std::shared_ptr<Engine> engine) {
  gCurrentEngine.store(std::move(engine));
}

}  // namespace zorv::filter
