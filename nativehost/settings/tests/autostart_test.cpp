/*
 * Checks desktop_exec_quote() against a table of paths, including one with a newline, which gives
 * no result.
 */
#include "nativehost/settings/autostart.h"

#include <gtest/gtest.h>

namespace nativehost {
namespace {

TEST(Autostart, QuotesTheProgramForTheExecKey) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // A dollar sign gains two backslashes: one for the quoted argument, doubled by the desktop
  // file's own string escaping.
  const Case cases[] = {
      {"/opt/q/quenlark_desktop", "\"/opt/q/quenlark_desktop\""},
      {"/home/a b/q", "\"/home/a b/q\""},
      {"/x/100%/q", "\"/x/100%%/q\""},
      {"/x/$HOME/q", "\"/x/\\\\$HOME/q\""},
      {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
      {"/x/a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_quote(c.path), c.want);
  }
}

}  // namespace
}  // namespace nativehost
