/*
 * Checks that a configured app list becomes lower-case match rules and that the set of collected
 * processes is replaced as a whole.
 */
#include "engine/appproxy/proc/apps.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorv::appproxy::proc {
namespace {

TEST(ParseApps, KeepsFirstOfEachLowerCaseNameAndMarksPaths) {
  auto rules =
      ParseApps({"  Chrome.EXE ", "chrome.exe", "", "   ", "mstsc.exe",
                 "C:\\Program Files\\Tool\\Tool.exe", "D:\\Remote\\MSRDC.exe", "/opt/App/bin/app"});
  // Eight entries leave three: the repeat and both blanks go, and so do mstsc.exe and msrdc.exe,
  // the latter although given as a path.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].Match, "chrome.exe");
  EXPECT_FALSE(rules[0].FullPath);
  EXPECT_EQ(rules[1].Match, "c:\\program files\\tool\\tool.exe");
  EXPECT_TRUE(rules[1].FullPath);
  EXPECT_EQ(rules[2].Match, "/opt/app/bin/app");
  EXPECT_TRUE(rules[2].FullPath);
}

TEST(ProcessSet, ReplaceSwapsTheWholeMap) {
  Set s;
  s.Replace({{10, "chrome.exe"}, {11, "chrome.exe"}});
  EXPECT_EQ(s.Name(10), "chrome.exe");
  s.Replace({{12, "code.exe"}});
  EXPECT_EQ(s.Name(10), std::nullopt);
  EXPECT_EQ(s.Name(12), "code.exe");
  EXPECT_EQ(s.PIDs(), std::vector<uint32_t>{12});
}

}  // namespace
}  // namespace zorv::appproxy::proc
