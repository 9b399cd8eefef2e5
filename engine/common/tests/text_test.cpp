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

// Outside text in a log line: nothing in it may break the line or reorder what the line shows
// in a viewer, while ordinary text in any script stays readable.
TEST(Quote, EscapesWhatCouldForgeOrHideALine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a.example", R"("a.example")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\rc\td\x01\x7f", R"("a\nb\rc\td\x01\x7f")"},
      {"\xe4\xb8\xad\xe6\x96\x87.example", "\"\xe4\xb8\xad\xe6\x96\x87.example\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // C1 controls: NEL, the first and the last.
      {"a\xc2\x85"
       "b",
       R"("a\u0085b")"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u0080\\u009f\xc2\xa0\""},
      // Line and paragraph separators.
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", R"("x\u2028y\u2029z")"},
      // Bidirectional marks, embeddings and overrides, isolates.
      {"\xe2\x80\x8e\xe2\x80\x8f", R"("\u200e\u200f")"},
      {"\xe2\x80\xaa\xe2\x80\xae"
       "cod.exe",
       R"("\u202a\u202ecod.exe")"},
      {"\xe2\x81\xa6\xe2\x81\xa9", R"("\u2066\u2069")"},
      // The Arabic letter mark, in Arabic text.
      {"\xd9\x85\xd8\x9c"
       "1.exe",
       "\"\xd9\x85\\u061c1.exe\""},
      // Every bidirectional control and separator, one after another.
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xab\xe2\x80"
       "\xac"
       "\xe2\x80\xad\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       R"("\u061c\u200e\u200f\u2028\u2029\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")"},
      // Neighbours that are ordinary text.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa", "\"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa\""},
      {"\xd8\x9b\xd8\x9d\xe2\x80\xa7", "\"\xd8\x9b\xd8\x9d\xe2\x80\xa7\""},
      // Bytes that are not UTF-8: stray, cut short, overlong, surrogate, above U+10FFFF.
      {"a\x85"
       "b\xff",
       R"("a\x85b\xff")"},
      {"\xe2\x80", R"("\xe2\x80")"},
      {"\xe2\x80"
       "a",
       R"("\xe2\x80a")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace zorv
