#include "engine/common/error.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

inline constexpr ErrorId kErrTest{"test failure"};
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

}  // namespace
}  // namespace zorv
