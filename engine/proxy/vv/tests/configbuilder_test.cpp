/*
 * Checks BuildChainedConfig, which turns a node's config and an optional upstream proxy into the
 * document the core loads. Most tests compare exact text through build() and doc(), so key order
 * and spacing count as well; one loads the result into the core and inspects the hops. The
 * remaining tables cover the choice of the node's outbound tag and the error messages.
 */
#include "engine/proxy/vv/configbuilder.h"

#include <gtest/gtest.h>

#include "engine/pkg/core/config.h"

namespace zorv::vv {
namespace {

// "direct" stands before "proxy" so that taking simply the first outbound would give the wrong
// tag. The log and routing parts must not show up in the result.
constexpr std::string_view kNode = R"({
  "log": {"loglevel": "warning"},
  "outbounds": [
    {"tag": "direct", "protocol": "freedom", "settings": {}},
    {"protocol": "socks", "tag": "proxy",
     "settings": {"servers": [{"address": "198.51.100.7", "port": 1080}]}}
  ],
  "routing": {"ignored": true}
})";

// The outbounds of kNode in compact form, without the closing bracket, so a test can append the
// target outbound or close the list with "]".
constexpr std::string_view kNodeOutbounds =
    R"([{"tag":"direct","protocol":"freedom","settings":{}},)"
    R"({"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"198.51.100.7","port":1080}]}})";

// The expected document: fixed log and routing parts, one rule sending TCP and UDP to tag, and the
// outbounds as given. Doubled braces are literal ones for fmt::format.
std::string doc(std::string_view tag, std::string_view outbounds) {
  return fmt::format(
      R"({{"log":{{"loglevel":"none"}},"routing":{{"domainStrategy":"AsIs","rules":[)"
      R"({{"type":"field","network":"tcp,udp","outboundTag":"{}"}}]}},"outbounds":{}}})",
      tag, outbounds);
}

ChainUpstream upstream(std::string addr, std::string protocol, std::string user = "",
                       std::string pass = "") {
  return {.addr = addr, .userName = user, .password = pass, .protocol = protocol};
}

// Puts errors into the same string as results, so one comparison covers both outcomes.
std::string build(std::string_view base, std::optional<ChainUpstream> up) {
  auto r = BuildChainedConfig(base, up);
  return r ? *r : "error: " + r.error().text();
}

TEST(ConfigBuilder, ChainsSocksUpstreamBehindTheNode) {
  // The brackets around the IPv6 address go, the protocol is trimmed and lower-cased, and with an
  // empty password no users entry is written.
  auto up = upstream("[2001:db8::5]:1081", " SOCKS5 ", "u", "");
  EXPECT_EQ(build(kNode, up),
            doc("target", std::string(kNodeOutbounds) +
                              R"(,{"protocol":"socks","proxySettings":{"tag":"proxy"},)"
                              R"("settings":{"servers":[{"address":"2001:db8::5","port":1081}]},)"
                              R"("tag":"target"}])"));

  // The quote in the password must come out escaped, or the document would no longer be valid
  // JSON.
  up = upstream("proxy.test:8080", "http", "alice", "s3cr\"t");
  EXPECT_EQ(
      build(kNode, up),
      doc("target", std::string(kNodeOutbounds) +
                        R"(,{"protocol":"http","proxySettings":{"tag":"proxy"},)"
                        R"("settings":{"servers":[{"address":"proxy.test","port":8080,)"
                        R"("users":[{"pass":"s3cr\"t","user":"alice"}]}]},"tag":"target"}])"));
}

// The document is what the core loads: the upstream is reached through the node's proxy.
TEST(ConfigBuilder, CoreLoadsTheChain) {
  auto text = BuildChainedConfig(kNode, upstream("127.0.0.1:1081", "socks5", "u", "p"));
  ASSERT_TRUE(text.has_value());
  auto cfg = core::LoadConfig(*text);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  // The single rule covers both networks, so each must resolve to the same two hops: the node's
  // proxy first, then the upstream.
  for (auto n : {core::Network::TCP, core::Network::UDP}) {
    auto hops = cfg->chain(n);
    ASSERT_TRUE(hops.has_value());
    ASSERT_EQ(hops->size(), 2u);
    EXPECT_EQ((*hops)[0]->tag, "proxy");
    EXPECT_EQ((*hops)[1]->tag, "target");
    EXPECT_EQ((*hops)[1]->servers.at(0).users.at(0).pass, "p");
  }
}

TEST(ConfigBuilder, WithoutUpstreamRoutesToTheNodesProxy) {
  EXPECT_EQ(build(kNode, std::nullopt), doc("proxy", std::string(kNodeOutbounds) + "]"));
  // "noproxy" counts as no upstream, and its address is not parsed: "ignored" has no port and
  // would otherwise fail.
  auto none = upstream("ignored", "noproxy");
  EXPECT_EQ(build(kNode, none), doc("proxy", std::string(kNodeOutbounds) + "]"));
}

// Freedom and blackhole outbounds are passed over, as are empty tags, tags that aren't strings and
// entries that aren't objects. The protocol match is case-sensitive, so "Freedom" is not skipped
// and its tag "direct" is chosen.
TEST(ConfigBuilder, UpstreamTagChoice) {
  struct Case {
    std::string_view outbounds;
    std::string_view want;  // the rule's tag, or the error
  };
  const Case kCases[] = {
      {R"([{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}])",
       "error: no upstream outbound tag found in base config"},
      {R"([{"protocol":"Freedom","tag":"direct"},{"protocol":"vmess","tag":"proxy"}])", "direct"},
      {R"([{"protocol":"vmess","tag":""},{"protocol":"trojan","tag":"t2"}])", "t2"},
      {R"([7,{"protocol":"vmess","tag":3},{"protocol":"vless","tag":"v"}])", "v"},
      {R"(null)", "error: no upstream outbound tag found in base config"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outbounds);
    // The inner braces are doubled for fmt::format; the outbounds land in an otherwise empty
    // config.
    std::string got = build(fmt::format(R"({{"outbounds":{}}})", c.outbounds), std::nullopt);
    if (c.want.starts_with("error: ")) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got, doc(c.want, c.outbounds == "null" ? "[]" : c.outbounds));
    }
  }
}

TEST(ConfigBuilder, Failures) {
  struct Case {
    std::string_view base;
    std::optional<ChainUpstream> up;
    std::string_view wantPrefix;
  };
  // Apart from the field under test the inputs are valid, so the expected error is the first one
  // met: the "https" case, for instance, has a good address and port.
  const Case kCases[] = {
      {"{", std::nullopt, "parse base config: "},
      {R"({"outbounds":{}})", std::nullopt, "parse outbounds: "},
      {R"({"log":{}})", std::nullopt, "parse outbounds: "},
      {kNode, upstream("proxy.test", "http"),
       "invalid target proxy address \"proxy.test\": address proxy.test: missing port in "
       "address"},
      {kNode, upstream("proxy.test:http", "http"), "invalid target proxy port \"http\": "},
      {kNode, upstream("proxy.test:80", "https"),
       "unsupported target proxy protocol \"https\" for chaining"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base);
    // Just the start is compared, because some messages go on with the detail of an underlying
    // parser.
    EXPECT_TRUE(build(c.base, c.up).starts_with("error: " + std::string(c.wantPrefix)))
        << build(c.base, c.up);
  }
}

}  // namespace
}  // namespace zorv::vv
