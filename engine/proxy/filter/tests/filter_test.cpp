#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/proxy/filter/config.h"
#include "engine/proxy/filter/engine.h"

namespace zorv::filter {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

// A whitelist source the test can change between refreshes.
struct FakeSource {
  std::mutex mu;
  Result<std::optional<Entries>> next = std::optional<Entries>{Entries{}};
  int calls = 0;

  void set(Result<std::optional<Entries>> r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  }
  WhitelistFetch fetch() {
    return [this]() -> Result<std::optional<Entries>> {
      std::lock_guard lock(mu);
      ++calls;
      return next;
    };
  }
};

// Periodic tasks wait here until the test releases a tick of their period.
struct FakeTicker {
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::chrono::seconds, int> pending;
  std::map<std::chrono::seconds, int> entered;  // waits begun, per period

  Waiter waiter() {
    return [this](std::stop_token stop, std::chrono::seconds period) {
      std::unique_lock lock(mu);
      ++entered[period];
      cv.notify_all();
      if (!cv.wait(lock, stop, [&] { return pending[period] > 0; })) return false;
      --pending[period];
      return true;
    };
  }
  // Releases one tick and waits until the task has done its work and waits again.
  bool tickAndWait(std::chrono::seconds period) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return entered[period] > 0; })) return false;
    int seen = entered[period];
    ++pending[period];
    cv.notify_all();
    return cv.wait_for(lock, 10s, [&] { return entered[period] > seen; });
  }
};

struct Env {
  FakeSource source;
  FakeClock clock;
  FakeTicker ticker;
  std::shared_ptr<Engine> engine;

  explicit Env(Entries entries) {
    source.set(std::optional<Entries>{std::move(entries)});
    engine = Start({.fetch = source.fetch(), .clock = &clock, .wait = ticker.waiter()});
  }
  ~Env() { setCurrentEngineForTest(nullptr); }
};

std::string verdict(const Status& s) {
  if (s) return "ok";
  for (const ErrorId* id :
       {&ErrDomainBlocked, &ErrIPAddressBlocked, &ErrDomainNotInWhitelist, &ErrRateLimitExceeded}) {
    if (is(s.error(), *id)) return std::string(id->text);
  }
  return "other: " + s.error().text();
}

TEST(Filter, PatternTable) {
  struct Case {
    const char* entry;
    const char* host;
    bool match;
  };
  constexpr Case kCases[] = {
      {"*.example.com", "mail.example.com", true},
      {"*.example.com", "example.com", false},
      {".example.com", "a.b.example.com", true},
      {".example.com", "example.com", false},
      {"domain:example.com", "example.com", true},
      {"domain:example.com", "www.example.com", false},
      {"suffix:example.com", "example.com", true},
      {"suffix:example.com", "www.example.com", false},
      {"EXAMPLE.COM", "example.com", true},
      {"example.com", "exampleXcom", false},
      {"chat?.example.com", "chat1.example.com", true},
      {"chat?.example.com", "chat.example.com", false},
      {"a+b.com", "a+b.com", true},
      {"a+b.com", "aab.com", false},
      {"x(1).com", "x(1).com", true},
      {"example.com", "example.com.evil.net", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.entry) + " / " + c.host);
    auto rules = compileWhitelist({c.entry});
    ASSERT_TRUE(rules.has_value());
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ(matches(rules->front(), c.host), c.match);
  }
}

TEST(Filter, RegexpAndNormalisation) {
  EXPECT_EQ(wildcardRegexp("*.a?b$()+.[\\]^{|}"), R"(^.*\.a.b\$\(\)\+\.\[\\\]\^\{\|\}$)");
  EXPECT_EQ(normalizeRule("  Domain:Suffix:.Example.com "), "*.example.com");
  EXPECT_EQ(normalizeRule("domain:"), "");
}

TEST(Filter, EntryGrammar) {
  struct Case {
    const char* entry;
    const char* want;  // "pattern limit window" or the error text
  };
  constexpr Case kCases[] = {
      {" api.example.com , 3 / 10 ", "api.example.com 3 10"},
      {"api.example.com,", "api.example.com 0 0"},
      {"api.example.com", "api.example.com 0 0"},
      {"api.example.com,3", "invalid rate spec \"3\", want limit/window"},
      {"api.example.com,0/10", "invalid rate limit in \"0/10\""},
      {"api.example.com,x/10", "invalid rate limit in \"x/10\""},
      {"api.example.com,3/0", "invalid rate window in \"3/0\""},
      {"   ", "empty entry"},
      {" ,3/10", "empty pattern"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    auto e = parseWhitelistEntry(c.entry);
    std::string got =
        e ? fmt::format("{} {} {}", e->pattern, e->rateLimit, e->rateWindowSec) : e.error().text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Filter, OneBadEntryRejectsTheWholeList) {
  auto rules = compileWhitelist({"good.com", "api.example.com,3", "other.com"});
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().text(),
            "invalid whitelist entry \"api.example.com,3\": invalid rate spec \"3\", want "
            "limit/window");

  Env env({"kept.com"});
  env.source.set(std::optional<Entries>{Entries{"new.com", "api.example.com,3"}});
  auto s = env.engine->refresh();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(verdict(env.engine->CheckTarget("kept.com")), "ok");
  EXPECT_EQ(verdict(env.engine->CheckTarget("new.com")), "domain not in whitelist");

  // A list past any real one would cost gigabytes of compiled rules.
  Entries huge(kMaxWhitelistRules + 1, "new.com");
  EXPECT_EQ(compileWhitelist(huge).error().text(),
            "whitelist of 20001 entries is over the limit of 20000");
  env.source.set(std::optional<Entries>{huge});
  ASSERT_FALSE(env.engine->refresh().has_value());
  EXPECT_EQ(verdict(env.engine->CheckTarget("kept.com")), "ok");
}

// Each compiled rule costs in proportion to its pattern's length, not by the entry: as many
// entries as a real list has, each long, must be refused before any is compiled.
TEST(Filter, ListOfLongPatternsIsRefusedAndTheRulesInForceStay) {
  Env env({"kept.com"});
  Entries longOnes;
  for (size_t i = 0; i < kMaxWhitelistRules; ++i) {
    std::string p = fmt::format("*{}", i);
    while (p.size() < 200) p += "*a";
    p.resize(200);
    longOnes.push_back(p + ".com");
  }
  env.source.set(std::optional<Entries>{longOnes});
  auto refused = env.engine->refresh();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "whitelist of 4080000 bytes is over the limit of 1048576");
  EXPECT_EQ(verdict(env.engine->CheckTarget("kept.com")), "ok");

  // A list as long as the entry limit, of names as long as real ones, still loads.
  Entries real;
  for (size_t i = 0; i < kMaxWhitelistRules; ++i) {
    real.push_back(fmt::format("*.service-{:05}.cdn.example-provider.com,10/60", i));
  }
  env.source.set(std::optional<Entries>{real});
  ASSERT_TRUE(env.engine->refresh().has_value());
  EXPECT_EQ(env.engine->RuleCount(), kMaxWhitelistRules);
  EXPECT_EQ(verdict(env.engine->CheckTarget("a.service-19999.cdn.example-provider.com")), "ok");
}

TEST(Filter, TargetsAndTheirOutcomes) {
  Env env({"example.com", "*.example.org"});
  struct Case {
    const char* target;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"Example.COM:443", "ok"},
      {"example.com", "ok"},
      {"[example.com]", "ok"},
      {" www.example.org:80 ", "ok"},
      {"example.net", "domain not in whitelist"},
      {"[2001:db8::1]:443", "ip address blocked"},
      {"2001:db8::1", "ip address blocked"},
      {"10.0.0.1:80", "ip address blocked"},
      {"", "domain blocked"},
      {":443", "domain blocked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(verdict(env.engine->CheckTarget(c.target)), c.want);
  }
  EXPECT_EQ(env.engine->CheckTarget(":443").error().text(), "domain blocked: empty target");
  EXPECT_EQ(env.engine->CheckTarget("10.0.0.1:80").error().text(), "ip address blocked: 10.0.0.1");
  EXPECT_EQ(env.engine->CheckTarget("Example.NET").error().text(),
            "domain not in whitelist: example.net");
  EXPECT_EQ(ExtractHost(" Example.COM:443"), "example.com");
  EXPECT_EQ(ExtractHost("[::1]:80"), "::1");
  EXPECT_TRUE(IsBlocked(wrap(env.engine->CheckTarget("x.net").error(), "check")));
  EXPECT_FALSE(IsBlocked(errorf("domain blocked")));
}

// Resolvers and upstreams take the classic numeric forms as addresses: a rule that covers
// every name must not let an address through in one of them.
TEST(Filter, AddressesInEveryNumericFormAreBlocked) {
  Env env({"*"});
  for (const char* target :
       {"127.0.0.1", "127.1:80", "2130706433", "0x7f.0.0.1", "0x7F000001:443", "017700000001",
        "0177.1", "127.000.000.001", "[::ffff:127.0.0.1]:80"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(verdict(env.engine->CheckTarget(target)), "ip address blocked");
  }
  for (const char* target : {"127.0.0.1.example", "1.2.3.4.5", "0x7f.example", "a1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(verdict(env.engine->CheckTarget(target)), "ok");
  }
}

TEST(Filter, RateLimitSlidesWithTheWindow) {
  Env env({"api.example.com,3/10", "free.example.com"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(verdict(env.engine->CheckTarget("api.example.com")), "ok") << i;
    env.clock.advance(1s);
  }
  auto refused = env.engine->CheckTarget("api.example.com:443");
  EXPECT_EQ(verdict(refused), "rate limit exceeded");
  EXPECT_EQ(refused.error().text(), "rate limit exceeded: api.example.com");
  // 10 s after the first admitted check its slot is free again; the refusal was not recorded.
  env.clock.advance(7s);
  EXPECT_EQ(verdict(env.engine->CheckTarget("api.example.com")), "ok");
  EXPECT_EQ(verdict(env.engine->CheckTarget("api.example.com")), "rate limit exceeded");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(verdict(env.engine->CheckTarget("free.example.com")), "ok");
}

TEST(Filter, WildcardRuleLimitsEachHostApart) {
  Env env({"*.example.com,1/60"});
  EXPECT_EQ(verdict(env.engine->CheckTarget("a.example.com")), "ok");
  EXPECT_EQ(verdict(env.engine->CheckTarget("b.example.com")), "ok");
  EXPECT_EQ(verdict(env.engine->CheckTarget("a.example.com")), "rate limit exceeded");
  EXPECT_EQ(env.engine->rateKeysForTest(), 2u);
  // Eviction drops the keys once their times have left the window, and the hosts' cache
  // entries once 300 s have passed.
  env.clock.advance(59s);
  env.engine->evictExpired();
  EXPECT_EQ(env.engine->rateKeysForTest(), 2u);
  env.clock.advance(1s);
  env.engine->evictExpired();
  EXPECT_EQ(env.engine->rateKeysForTest(), 0u);
  EXPECT_EQ(env.engine->cachedHostsForTest(), 2u);
  EXPECT_EQ(verdict(env.engine->CheckTarget("a.example.com")), "ok");
  env.clock.advance(300s);
  env.engine->evictExpired();
  EXPECT_EQ(env.engine->cachedHostsForTest(), 0u);
}

TEST(Filter, CachedVerdictHoldsUntilRefreshOrExpiry) {
  Env env({"example.com"});
  EXPECT_EQ(verdict(env.engine->CheckTarget("new.example.com")), "domain not in whitelist");
  EXPECT_EQ(env.engine->cachedHostsForTest(), 1u);
  // Neither a failed nor an unchanged refresh touches rules or cache.
  env.source.set(fail(Error("connection refused")));
  EXPECT_EQ(verdict(env.engine->refresh()),
            "other: fetch app domain whitelist: connection refused");
  env.source.set(std::optional<Entries>{});
  EXPECT_TRUE(env.engine->refresh().has_value());
  env.source.set(std::optional<Entries>{Entries{"domain:", " suffix: "}});
  EXPECT_EQ(verdict(env.engine->refresh()), "other: no rules found in whitelist");
  EXPECT_EQ(env.engine->cachedHostsForTest(), 1u);
  EXPECT_EQ(env.engine->RuleCount(), 1u);

  env.source.set(std::optional<Entries>{Entries{"*.example.com", "example.com"}});
  ASSERT_TRUE(env.engine->refresh().has_value());
  EXPECT_EQ(env.engine->cachedHostsForTest(), 0u);
  EXPECT_EQ(env.engine->RuleCount(), 2u);
  EXPECT_EQ(verdict(env.engine->CheckTarget("new.example.com")), "ok");
}

TEST(Filter, UnchangedErrorOfTheSourceKeepsRules) {
  static constexpr ErrorId kUnchanged{"whitelist unchanged"};
  Result<Entries> answer = Entries{"example.com"};
  auto fetch = unchangedAsNoUpdate([&]() { return answer; }, kUnchanged);
  FakeClock clock;
  FakeTicker ticker;
  auto engine = Start({.fetch = fetch, .clock = &clock, .wait = ticker.waiter()});
  EXPECT_EQ(engine->RuleCount(), 1u);
  answer = fail(wrap(Error(kUnchanged), "fetch"));
  EXPECT_TRUE(engine->refresh().has_value());
  EXPECT_EQ(engine->RuleCount(), 1u);
  answer = fail(Error("whitelist unchanged"));  // same text, another value
  EXPECT_EQ(verdict(engine->refresh()), "other: fetch app domain whitelist: whitelist unchanged");
  setCurrentEngineForTest(nullptr);
}

TEST(Filter, ReferencesBeforeStartAndWithoutEngine) {
  setCurrentEngineForTest(nullptr);
  auto s = Check("example.com");
  EXPECT_EQ(verdict(s), "domain not in whitelist");
  EXPECT_EQ(s.error().text(), "domain not in whitelist: filter not ready");
  auto t = CheckTarget(nullptr, "example.com");
  EXPECT_EQ(verdict(t), "domain blocked");
  EXPECT_EQ(t.error().text(), "domain blocked: filter not configured");
  EXPECT_EQ(RuleCount(nullptr), 0u);
}

TEST(Filter, StartPublishesEvenWhenTheFirstRefreshFails) {
  FakeSource source;
  source.set(fail(Error("status 500")));
  FakeClock clock;
  FakeTicker ticker;
  auto engine = Start({.fetch = source.fetch(), .clock = &clock, .wait = ticker.waiter()});
  EXPECT_EQ(currentEngine(), engine);
  EXPECT_EQ(RuleCount(engine), 0u);
  EXPECT_EQ(verdict(Check("example.com")), "domain not in whitelist");
  EXPECT_EQ(verdict(Check("10.0.0.1")), "ip address blocked");
  setCurrentEngineForTest(nullptr);
}

TEST(Filter, RunRefreshesOnEveryTick) {
  Env env({"example.com"});
  ASSERT_EQ(env.source.calls, 1);
  env.engine->Run(0);
  env.source.set(std::optional<Entries>{Entries{"example.com", "example.org"}});
  ASSERT_TRUE(env.ticker.tickAndWait(120s));
  EXPECT_EQ(env.source.calls, 2);
  EXPECT_EQ(env.engine->RuleCount(), 2u);

  // The eviction task runs on its own 60 s period.
  EXPECT_EQ(verdict(env.engine->CheckTarget("a.net")), "domain not in whitelist");
  env.clock.advance(301s);
  ASSERT_TRUE(env.ticker.tickAndWait(60s));
  EXPECT_EQ(env.engine->cachedHostsForTest(), 0u);
}

}  // namespace
}  // namespace zorv::filter
