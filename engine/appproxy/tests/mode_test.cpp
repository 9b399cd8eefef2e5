/*
 * Checks how user spellings map to the two mode names, and that ParseMode reports an error where
 * CoerceMode falls back to a default.
 */
#include "engine/appproxy/mode.h"

#include <gtest/gtest.h>

namespace zorv::appproxy {
namespace {

TEST(Mode, ParseAcceptsEverySpelling) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: invalid
  };
  // Case and surrounding spaces do not matter, but the whole word must match: "ISOLATION" passes
  // and "isolated" fails. Of the digits tried, 1 and 3 are modes and 2 is not.
  constexpr Case kCases[] = {
      {" 隔离模式 ", "isolate"}, {"ISOLATION", "isolate"}, {"3", "isolate"}, {"隔离", "isolate"},
      {"Split", "app"},         {"1", "app"},             {"应用分流", "app"}, {"", ""},
      {"2", ""},                {"  ", ""},               {"isolated", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseMode(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), ErrInvalidProxyMode));
      EXPECT_EQ(got.error().text(), "invalid proxy mode");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  // The same kind of unknown text that ParseMode rejects becomes "app" here.
  EXPECT_EQ(CoerceMode("bogus"), "app");
  EXPECT_EQ(ModeLabel("isolate"), "隔离模式");
  EXPECT_EQ(ModeLabel("app"), "应用分流");
}

}  // namespace
}  // namespace zorv::appproxy
