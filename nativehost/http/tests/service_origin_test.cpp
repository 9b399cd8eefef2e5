/*
 * Checks url_origin against a table of URLs and the exact origin text each must give.
 */
#include "nativehost/http/service_origin.h"

#include <gtest/gtest.h>

namespace nativehost {
namespace {

TEST(ServiceOrigin, NamesSchemeHostAndPortOrNothing) {
  struct Case {
    std::string_view url;
    std::string_view want;  // empty: no origin
  };
  // The first three spell one origin differently, and all must give the same text with port 443
  // written out.
  constexpr Case kCases[] = {
      {"https://www.quenlark.com", "https://www.quenlark.com:443"},
      {"HTTPS://WWW.Quenlark.com/api/x?y=1", "https://www.quenlark.com:443"},
      {"https://www.quenlark.com:443/api", "https://www.quenlark.com:443"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/api", "http://[::1]:8080"},
      {"http://u:p@127.0.0.1/api", ""},
      {"http://u@127.0.0.1/api", ""},
      {"file:///etc/passwd", ""},
      {"ftp://127.0.0.1/", ""},
      {"/api/x", ""},
      {"", ""},
      {"http://127.0.0.1/a b", ""},
      {"http://127.0.0.1/\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = url_origin(c.url);
    // A missing origin turns into "", which is how the table writes a refusal.
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

}  // namespace
}  // namespace nativehost
