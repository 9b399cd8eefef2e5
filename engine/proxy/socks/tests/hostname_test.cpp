/*
 * Runs CheckTarget over a table of accepted and refused targets, and checks that each refusal
 * carries ErrInvalidTarget and a short, escaped text.
 */
#include "engine/proxy/socks/hostname.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::socks {
namespace {

using namespace std::string_literals;

TEST(HostNameTest, OnlyDnsNamesAndAddressLiteralsPass) {
  struct Case {
    std::string target;
    bool ok;
  };
  const std::string label63(63, 'a');
  // The s suffix keeps the bytes after an embedded NUL; without it "localhost\0.allowed.test:80"
  // would shrink to "localhost" and the case would test something else. The two long names sit on
  // either side of the limit: 63 + 63 + 63 + 61 and three dots make 253, one more byte is refused.
  const Case cases[] = {
      {"example.com:443", true},
      {"Mail-1.example_x.com:80", true},
      {"example.com.:80", true},
      {"localhost:0", true},
      {"10.0.0.1:65535", true},
      {"[::1]:80", true},
      {"[2001:db8::1]:8080", true},
      {label63 + ".com:1", true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ":1",
       true},  // 253 bytes
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd') + ":1",
       false},  // 254 bytes
      {std::string(64, 'a') + ".com:1", false},
      {"localhost\0.allowed.test:80"s, false},
      {"127.0.0.1\0.allowed.test:80"s, false},
      {"a.test\r\nX: y:80", false},
      {"a..test:80", false},
      {".a.test:80", false},
      {"a.test..:80", false},
      {":80", false},
      {"a b.test:80", false},
      {"a/b.test:80", false},
      {"a%2e.test:80", false},
      {"[fe80::1%eth0]:80", false},
      {"localhost:80:.allowed.test", false},
      {"a.test", false},
      {"a.test:", false},
      {"a.test:http", false},
      {"a.test:65536", false},
      {"a.test:+80", false},
      {"a.test:0080x", false},
      {"", false},
      {std::string(70'000, 'a') + ".test:80", false},
      {"\xe4\xbe\x8b.test:80", false},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes because one target is over 70,000 bytes long and would flood the failure
    // output.
    SCOPED_TRACE(c.target.substr(0, 80));
    auto st = CheckTarget(c.target);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_TRUE(is(st.error(), ErrInvalidTarget));
      // A refused target shows only a short escaped prefix of itself.
      EXPECT_LT(st.error().text().size(), 120u) << st.error().text();
      // A raw line break or NUL in the text could split or cut a log line. The set is built as a
      // std::string so that NUL is among the bytes searched for.
      EXPECT_EQ(st.error().text().find_first_of("\r\n"s + '\0'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zorv::socks
