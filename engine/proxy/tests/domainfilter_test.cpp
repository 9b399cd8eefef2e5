/*
 * Feeds StartDomainFilter canned fetch results, then asks checkDestination, which consults the
 * filter published for the whole process. A fetched whitelist must admit, refuse and rate-limit; a
 * failed fetch must still leave a filter that refuses. Because that filter is shared state, the
 * fixture removes it after each test.
 */
#include "engine/proxy/domainfilter.h"

#include <gtest/gtest.h>

#include "engine/proxy/filter/errors.h"
#include "engine/proxy/vv/region.h"

namespace zorv::proxy {
namespace {

inline constexpr ErrorId ErrUnchanged{"whitelist unchanged"};

class StartDomainFilterTest : public ::testing::Test {
 protected:
  // The first flag must be false: when it is true, checkDestination passes even targets the filter
  // would refuse.
  void SetUp() override { vv::setRegionFlagsForTest(false, false); }
  void TearDown() override {
    SetDomainFilter(nullptr);
    vv::setRegionFlagsForTest(true, false);
  }
};

TEST_F(StartDomainFilterTest, PublishesTheFetchedWhitelistForThePorts) {
  auto fetch = filter::unchangedAsNoUpdate(
      []() -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"localhost,3/10", "*.example.com"};
      },
      ErrUnchanged);
  EXPECT_EQ(StartDomainFilter(fetch), 2u);
  ASSERT_TRUE(domainFilter());
  EXPECT_TRUE(checkDestination("mail.example.com:443"));
  // The wildcard covers names below example.com, not example.com itself.
  auto other = checkDestination("example.com:443");
  ASSERT_FALSE(other);
  EXPECT_TRUE(is(other.error(), filter::ErrDomainNotInWhitelist));
  auto ip = checkDestination("127.0.0.1:80");
  ASSERT_FALSE(ip);
  EXPECT_TRUE(is(ip.error(), filter::ErrIPAddressBlocked));
  // Each check spends one use: "3/10" admits three, and the fourth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(checkDestination("localhost:8080")) << i;
  auto fourth = checkDestination("localhost:8080");
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(is(fourth.error(), filter::ErrRateLimitExceeded));
}

TEST_F(StartDomainFilterTest, FailedFirstFetchStillPublishesAFilterThatRefuses) {
  auto fetch = filter::unchangedAsNoUpdate(
      []() -> Result<std::vector<std::string>> { return fail(Error("connection refused")); },
      ErrUnchanged);
  EXPECT_EQ(StartDomainFilter(fetch), 0u);
  auto r = checkDestination("mail.example.com:443");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsBlocked(r.error()));
}

}  // namespace
}  // namespace zorv::proxy
