/*
 * Checks jsonNestingWithin against a limit of two open brackets, counting objects and arrays
 * alike.
 */
#include "engine/common/jsondepth.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool within;
  };
  // An escaped quote keeps the string open, so its brackets do not count; an escaped backslash
  // lets the next quote close it, and [[]] then reaches depth 3. Siblings do not add up.
  const Case cases[] = {
      {"[[1]]", true},
      {"[[[1]]]", false},
      {R"({"a":{"b":1}})", true},
      {R"({"a":{"b":{}}})", false},
      {R"(["[[[[{{{{"])", true},
      {R"(["\"[[[[", {}])", true},
      {R"(["\\", [[]]])", false},
      {"[][][][][][]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonNestingWithin(c.text, 2), c.within);
  }
}

}  // namespace
}  // namespace zorv
