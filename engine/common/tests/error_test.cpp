/*
 * Checks that wrapping an error adds context in front of its text while the ErrorId and system
 * code beneath stay reachable through is and codeOf.
 */
#include "engine/common/error.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

inline constexpr ErrorId kErrTest{"test failure"};
// Same text as kErrTest on purpose, so that a comparison by text would be caught.
inline constexpr ErrorId kErrOther{"test failure"};

TEST(Error, WrapPrefixesContextAndKeepsIdentity) {
  Error e = wrapf(wrap(Error(kErrTest), "inner"), "outer id={}", 7);
  EXPECT_EQ(e.text(), "outer id=7: inner: test failure");
  EXPECT_TRUE(is(e, kErrTest));
  // Identity is the value, not its text.
  EXPECT_FALSE(is(e, kErrOther));
  EXPECT_FALSE(is(errorf("test failure"), kErrTest));
}

TEST(Error, FormatsThroughFmt) {
  EXPECT_EQ(fmt::format("err={}", wrap(errorf("x {}", 1), "ctx")), "err=ctx: x 1");
}

TEST(Error, SystemCodeSurvivesWrapping) {
  // The message is given explicitly, so the expected text does not depend on how the platform
  // words code 5.
  Error sys("Access is denied.", std::error_code(5, std::system_category()));
  Error e = wrap(wrap(sys, "open"), "start");
  EXPECT_EQ(e.text(), "start: open: Access is denied.");
  EXPECT_EQ(codeOf(e).value(), 5);
  EXPECT_EQ(codeOf(errnoError(ENOENT)).value(), ENOENT);
  EXPECT_FALSE(codeOf(errorf("plain")));
}

}  // namespace
}  // namespace zorv
