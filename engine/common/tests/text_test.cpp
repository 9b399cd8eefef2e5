#include "engine/common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

TEST(SplitHostPort, SplitsAsGoDoesAndNamesWhatIsWrong) {
  struct Case {
    std::string in;
    std::string host, port;  // empty host and port with an error
    std::string error;
  };
  const Case cases[] = {
      {"example.test:80", "example.test", "80", ""},
      {"[::1]:1080", "::1", "1080", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b]:80", "", "", "unexpected '[' in address"},
      {"ab]:80", "", "", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(hp) << hp.error().text();
      EXPECT_EQ(hp->first, c.host);
      EXPECT_EQ(hp->second, c.port);
    } else {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().text(), "address " + c.in + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace zorv
