/*
 * Table-driven checks of the proxy record: masking, protocol tests, address splitting and joining,
 * identity and JSON. Most tests walk an array of cases and compare exact text, so error wording
 * and key order are pinned as well. Records are built by position as address, user name, password,
 * protocol; all four are strings, so reordering the struct's members would still compile and
 * quietly change what the cases mean.
 */
#include "engine/proxy/config/proxyconfig.h"

#include <gtest/gtest.h>

namespace zorv::config {
namespace {

// Folds success and failure into one string so that a single table column can expect either. The
// bar keeps empty parts visible: "h:" gives "h|" and ":80" gives "|80".
std::string render(const Result<HostPort>& r) {
  if (!r) return "error: " + r.error().text();
  return r->host + "|" + r->port;
}

TEST(ProxyConfig, StringMasksCredentials) {
  struct Case {
    ProxyConfig in;
    std::string_view want;
  };
  // The second and third rows set only one credential each and still expect the mask. "HTTP" stays
  // in capitals because the protocol is printed as stored.
  const Case cases[] = {
      {{"1.2.3.4:1080", "", "", "socks5"}, "socks5://1.2.3.4:1080"},
      {{"1.2.3.4:1080", "", "s3cret", "socks5"}, "socks5://***@1.2.3.4:1080"},
      {{"1.2.3.4:1080", "alice", "", "http"}, "http://***@1.2.3.4:1080"},
      {{"[::1]:80", "alice", "s3cret", "HTTP"}, "HTTP://***@[::1]:80"},
      {{"", "", "", "noproxy"}, "noproxy://"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since the expectations in the loop share one
    // source line.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.in.String(), c.want);
  }
}

TEST(ProxyConfig, ProtocolTests) {
  struct Case {
    std::string_view protocol;
    bool noProxy, http, socks5;
  };
  // "NoProxy" and " noproxy" match nothing at all, because that test neither trims nor folds case
  // as the other two do. "https" and "socks" guard against prefix matching.
  constexpr Case cases[] = {
      {"noproxy", true, false, false},   {"NoProxy", false, false, false},
      {" noproxy", false, false, false}, {"http", false, true, false},
      {" HTTP \t", false, true, false},  {"Socks5\n", false, false, true},
      {"socks", false, false, false},    {"https", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    ProxyConfig p{"", "", "", std::string(c.protocol)};
    EXPECT_EQ(p.IsNoProxy(), c.noProxy);
    EXPECT_EQ(p.IsHTTP(), c.http);
    EXPECT_EQ(p.IsSOCKS5(), c.socks5);
    EXPECT_EQ(p.IsSupportedTargetProtocol(), c.http || c.socks5);
  }
}

TEST(ProxyConfig, NeedAuthOnlyWithBothParts) {
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_TRUE((ProxyConfig{"h:1", "u", "p", "http"}).NeedAuth());
  EXPECT_FALSE((ProxyConfig{"h:1", "u", "", "http"}).NeedAuth());
  EXPECT_FALSE((ProxyConfig{"h:1", "", "p", "http"}).NeedAuth());
}

TEST(ProxyConfig, SplitAddr) {
  struct Case {
    std::string_view in, want;
  };
  // The first six rows succeed, including a port that is a word. The rest fail, each with the
  // offending address in its message; "::1:80" is refused because an unbracketed host may not
  // contain colons.
  constexpr Case cases[] = {
      {"", "|"},
      {"1.2.3.4:1080", "1.2.3.4|1080"},
      {"[::1]:1080", "::1|1080"},
      {"h:", "h|"},
      {":80", "|80"},
      {"example.com:http", "example.com|http"},
      {"1.2.3.4", "error: address 1.2.3.4: missing port in address"},
      {"::1:80", "error: address ::1:80: too many colons in address"},
      {"[::1]", "error: address [::1]: missing port in address"},
      {"[::1]x:80", "error: address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "error: address [::1]:80:90: too many colons in address"},
      {"[::1:80", "error: address [::1:80: missing ']' in address"},
      {"a[b:80", "error: address a[b:80: unexpected '[' in address"},
      {"ab]:80", "error: address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(render(SplitAddr(c.in)), c.want);
  }
}

TEST(ProxyConfig, JoinAddr) {
  struct Case {
    std::string_view host, port, want;
  };
  // Brackets appear only together with a port, so "::1" alone stays bare.
  constexpr Case cases[] = {
      {"example.com", "", "example.com"}, {"", "", ""},      {"1.2.3.4", "80", "1.2.3.4:80"},
      {"::1", "1080", "[::1]:1080"},      {"", "80", ":80"}, {"::1", "", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinAddr(c.host, c.port), c.want);
  }
}

TEST(ProxyConfig, DedupKeyIdentifiesUpstream) {
  ProxyConfig v6{"[::1]:80", "u", "p", "http"};
  // The length must be given, as a plain literal would end at its first NUL: eight characters of
  // address, two separators, "u" and "p" make 12.
  EXPECT_EQ(v6.DedupKey(), std::string("[::1]:80\0u\0p", 12));
  EXPECT_NE(v6.DedupKey(), (ProxyConfig{"localhost:80", "u", "p", "http"}).DedupKey());
  // Without a port the raw text stays in the key.
  EXPECT_EQ((ProxyConfig{"1.2.3.4", "", "", "http"}).DedupKey(), std::string("1.2.3.4\0\0", 9));
  // Letter case is not normalised.
  EXPECT_NE((ProxyConfig{"Host:80", "", "", ""}).DedupKey(),
            (ProxyConfig{"host:80", "", "", ""}).DedupKey());
  // The separators keep "ab"+"c" apart from "a"+"bc".
  EXPECT_NE((ProxyConfig{"h:1", "ab", "c", ""}).DedupKey(),
            (ProxyConfig{"h:1", "a", "bc", ""}).DedupKey());
}

TEST(ProxyConfig, SameTargetIgnoresProtocol) {
  ProxyConfig http{"1.2.3.4:1080", "u", "p", "http"};
  ProxyConfig socks{"1.2.3.4:1080", "u", "p", "socks5"};
  // Differs from the first record in the password alone, which is enough to make it another
  // upstream.
  ProxyConfig otherPassword{"1.2.3.4:1080", "u", "q", "http"};
  EXPECT_TRUE(http.SameTarget(&socks));
  EXPECT_FALSE(http.SameTarget(&otherPassword));
  EXPECT_FALSE(http.SameTarget(nullptr));
}

TEST(ProxyConfig, JsonKeysMatchWithoutCase) {
  struct Case {
    std::string_view json;
    ProxyConfig want;
  };
  // "extra" holds a number yet passes, since types are checked only for known keys. "username"
  // lacks the underscore and so counts as unknown.
  const Case cases[] = {
      {R"({"addr":"h:1","user_name":"u","password":"p","protocol":"http"})",
       {"h:1", "u", "p", "http"}},
      {R"({"ADDR":"h:1","User_Name":"u","PassWord":"p","Protocol":"socks5","extra":1})",
       {"h:1", "u", "p", "socks5"}},
      {R"({"addr":"h:1"})", {"h:1", "", "", ""}},
      {R"({"addr":"a:1","Addr":"b:2"})", {"b:2", "", "", ""}},
      {R"({"password":null,"username":"ignored"})", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseProxyConfig(c.json);
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Addr, c.want.Addr);
    EXPECT_EQ(got->UserName, c.want.UserName);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->Protocol, c.want.Protocol);
  }
  // Three separate refusals: a known key of the wrong type, valid JSON that is not an object, and
  // text that does not parse.
  EXPECT_FALSE(ParseProxyConfig(R"({"addr":1})"));
  EXPECT_FALSE(ParseProxyConfig(R"(["addr"])"));
  EXPECT_FALSE(ParseProxyConfig("{"));
  // Covers the overload for the key-sorting JSON type, which ParseProxyConfig does not use.
  auto sorted = ProxyConfigFromJson(nlohmann::json::parse(R"({"Protocol":"http"})"));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->Protocol, "http");
}

TEST(ProxyConfig, JsonWritesAllKeysInTableOrder) {
  // Comparing the dumped text checks the key order too, and shows that empty fields are written
  // rather than left out.
  EXPECT_EQ(ToJson(ProxyConfig{"[::1]:80", "", "", "http"}).dump(),
            R"({"addr":"[::1]:80","user_name":"","password":"","protocol":"http"})");
  nlohmann::ordered_json j;
  // The assignment compiles because the library finds to_json through the record's namespace;
  // renaming or moving that function would break it.
  j["proxy"] = ProxyConfig{"h:1", "u", "p", "socks5"};
  EXPECT_EQ(j.dump(),
            R"({"proxy":{"addr":"h:1","user_name":"u","password":"p","protocol":"socks5"}})");
}

}  // namespace
}  // namespace zorv::config
