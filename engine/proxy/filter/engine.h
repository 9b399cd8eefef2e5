#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/clock.h"
#include "engine/common/error.h"
#include "engine/proxy/filter/config.h"
#include "engine/proxy/filter/errors.h"

namespace zorv::filter {

// Fetches the service's domain whitelist (the remote-configuration manager's
// FetchAppDomainWhitelist). Answers the entries, nullopt when the service reports that the
// version already held is current, or an error.
using WhitelistFetch = std::function<Result<std::optional<std::vector<std::string>>>()>;

// A WhitelistFetch over a fetch that answers "the version held is current" as an error
// carrying `unchanged` (the remote-configuration manager's ErrWhitelistUnchanged).
WhitelistFetch unchangedAsNoUpdate(std::function<Result<std::vector<std::string>>()> fetch,
                                   const ErrorId& unchanged);

// Waits `period` or until `stop` is requested; answers false when stopped. Tests pass one that
// ticks on demand.
using Waiter = std::function<bool(std::stop_token stop, std::chrono::seconds period)>;

struct Options {
  WhitelistFetch fetch;
  Clock* clock = nullptr;  // systemClock() when null
  Waiter wait;             // a real timed wait when empty
};

// One sliding window per key (the rule's pattern, "|", the host).
class rateLimiter {
 public:
  explicit rateLimiter(Clock& clock) : clock_(clock) {}
  bool allow(const std::string& key, int limit, int windowSec);
  // Drops keys whose recorded times have all left their window.
  void evictIdle();
  size_t keyCountForTest() const;

 private:
  struct window {
    std::deque<Clock::time_point> times;  // oldest first
    std::chrono::seconds length{};
  };
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, window, std::less<>> keys_;
};

struct hostCheckCacheEntry {
  bool matched = false;
  std::string pattern;
  int rateLimit = 0;
  int rateWindowSec = 0;
  Clock::time_point expiresAt;
};

class hostCheckCache {
 public:
  std::optional<hostCheckCacheEntry> get(const std::string& host, Clock::time_point now) const;
  void put(const std::string& host, hostCheckCacheEntry entry);
  void evictExpired(Clock::time_point now);
  void clear();
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, hostCheckCacheEntry, std::less<>> entries_;
};

class Engine {
 public:
  explicit Engine(Options opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One whitelist fetch and compile; on any failure the rules in force stay.
  Status refresh();
  // Starts the periodic refresh task (period in seconds; 0 or less means 120) and returns.
  void Run(int periodSec);
  size_t RuleCount() const;
  // No error when the target (a host with or without a port) may use the upstream.
  Status CheckTarget(std::string_view target);

  // One pass of the cache eviction task.
  void evictExpired();
  size_t cachedHostsForTest() const { return hostCache_.size(); }
  size_t rateKeysForTest() const { return limiter_.keyCountForTest(); }

 private:
  friend std::shared_ptr<Engine> Start(Options opts);
  Status checkHost(std::string_view host);
  Status rateTest(const std::string& pattern, const std::string& host, int limit, int windowSec);
  void startCacheCleanup();
  std::jthread loop(std::chrono::seconds period, std::function<void()> tick);

  WhitelistFetch fetch_;
  Clock& clock_;
  Waiter wait_;
  mutable std::shared_mutex mu_;
  std::vector<compiledRule> rules_;
  rateLimiter limiter_;
  hostCheckCache hostCache_;
  // Last, so the tasks stop before the state they use goes away.
  std::jthread cleanupTask_;
  std::jthread refreshTask_;
};

// Builds an engine, publishes it in currentEngine, refreshes once (a failure is only logged)
// and starts the 60 s cache eviction. Never fails.
std::shared_ptr<Engine> Start(Options opts);
// The same on the system clock and real timers.
std::shared_ptr<Engine> Start(WhitelistFetch fetch);

// CheckTarget and RuleCount for a reference that may hold no engine.
Status CheckTarget(const std::shared_ptr<Engine>& engine, std::string_view target);
size_t RuleCount(const std::shared_ptr<Engine>& engine);

// CheckTarget on the published engine; ErrDomainNotInWhitelist before Start.
Status Check(std::string_view target);

// Whether the error wraps one of the four filter outcomes.
bool IsBlocked(const Error& err);

// The normalised host of a target with or without a port.
std::string ExtractHost(std::string_view target);

std::shared_ptr<Engine> currentEngine();
void setCurrentEngineForTest(std::shared_ptr<Engine> engine);

}  // namespace zorv::filter
