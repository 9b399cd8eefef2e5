/*
 * Checks that BuildQuery encodes a host name into an exact DNS message or refuses it, and that
 * SkipName finds where an encoded name ends without leaving the message. RandomID is checked only
 * for spread.
 */
#include "engine/common/dnswire.h"

#include <gtest/gtest.h>

#include <set>

namespace zorv::dns {
namespace {

std::string render(const std::optional<size_t>& off) { return off ? std::to_string(*off) : "fail"; }

// Builds n two-byte labels without the closing root byte; 127 of them plus that byte make 255.
std::string labels(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string("\x01x", 2);
  return s;
}

TEST(DnsQuery, IsTheExactWireMessage) {
  auto q = BuildQuery(".Example.com.", 0xbeef);
  ASSERT_TRUE(q);
  // The length is explicit because the message holds zero bytes: 12 of header, 13 of name, 4 of
  // type and class. The literal is split after \x07 and \x03, or the E and c that follow would be
  // read as hex digits.
  EXPECT_EQ(*q, std::string("\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                            "\x07"
                            "Example\x03"
                            "com\x00"
                            "\x00\x01\x00\x01",
                            29));
}

TEST(DnsQuery, RefusesWhatIsNoName) {
  std::string label63(63, 'a');
  // Three labels of 63, one of 61 and three dots give 253 characters, 255 bytes on the wire. One
  // more letter breaks only the total, as its label is then just 62 long.
  std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  ASSERT_EQ(longest.size(), 253u);
  for (const std::string& good : {label63 + ".com", longest, std::string("a")}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(BuildQuery(good, 1));
  }
  for (const std::string& bad : {std::string(64, 'a') + ".com", longest + "a", std::string("a..b"),
                                 std::string("..a..bc."), std::string("."), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BuildQuery(bad, 1));
  }
}

TEST(DnsQuery, IdsComeFromTheRandomSource) {
  std::set<uint16_t> ids;
  // A failed draw counts as 0, so a source that keeps failing yields one distinct id and fails the
  // test; a few chance repeats do not.
  for (int i = 0; i < 16; ++i) ids.insert(RandomID().value_or(0));
  EXPECT_GT(ids.size(), 8u);
}

TEST(DnsName, SkipStopsAtPointersAndBounds) {
  struct Case {
    const char* what;
    std::string msg;
    size_t off;
    std::string want;
  };
  const Case cases[] = {
      {"plain name", std::string("\x01x\x04test\x00", 8), 0, "8"},
      {"root", std::string(1, '\0'), 0, "1"},
      {"pointer ends the name", std::string("\x01x\xc0\x00", 4), 0, "4"},
      {"pointer to itself is not followed", std::string("\xc0\x00", 2), 0, "2"},
      {"pointer without its second byte", std::string("\x01x\xc0", 3), 0, "fail"},
      {"127 labels, the most a name holds", labels(127) + std::string(1, '\0'), 0, "255"},
      {"128 labels", labels(128) + std::string(1, '\0'), 0, "fail"},
      {"reserved 0x40", std::string("\x40", 1), 0, "fail"},
      {"reserved 0x80", std::string("\x80\x00", 2), 0, "fail"},
      {"label past the end", std::string("\x05xy", 3), 0, "fail"},
      {"no end", std::string("\x01x", 2), 0, "fail"},
      {"offset past the end", std::string("\x01x\x00", 3), 9, "fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(SkipName(c.msg, c.off)), c.want);
  }
}

}  // namespace
}  // namespace zorv::dns
