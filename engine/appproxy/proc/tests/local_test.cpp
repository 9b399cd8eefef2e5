/*
 * Checks that LocalOnly judges a name by its last path element, whatever its case or surrounding
 * blanks.
 */
#include "engine/appproxy/proc/local.h"

#include <gtest/gtest.h>

namespace zorv::appproxy::proc {
namespace {

TEST(LocalOnly, MatchesLastPathElementOnly) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // The whole element must fit: mstsc.exe.bak only begins with a local-only name.
  constexpr Case kCases[] = {
      {"mstsc.exe", true},
      {"  MSTSC.EXE ", true},
      {"C:\\Windows\\System32\\mstsc.exe", true},
      {"/usr/sbin/launchd", true},
      {"mstsc.exe.bak", false},
      {"chrome.exe", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalOnly(c.name), c.want);
  }
}

}  // namespace
}  // namespace zorv::appproxy::proc
