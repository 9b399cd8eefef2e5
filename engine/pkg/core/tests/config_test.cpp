/*
 * Checks that LoadConfig turns a JSON document into outbounds with derived keys, transports and
 * chains, and refuses a document whole when it asks for something the core does not carry out. The
 * larger tests run tables: a row supplies an outbound or a rule, a helper or format string wraps
 * it into a full document, and the loop compares the parsed fields or the error text. Two helpers,
 * `route` and `render`, flatten chains and transports into strings, so that one comparison covers
 * several fields.
 */
#include "engine/pkg/core/config.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/pkg/core/core.h"
#include "engine/pkg/core/shadowsocks.h"
#include "engine/pkg/core/vmess.h"

namespace zorv::core {
namespace {

// A node's outbounds with an HTTP upstream chained behind its socks outbound.
constexpr std::string_view kChained = R"({"log":{"loglevel":"none"},
  "routing":{"domainStrategy":"AsIs","rules":[
    {"type":"field","network":"tcp,udp","outboundTag":"target"}]},
  "outbounds":[
    {"tag":"direct","protocol":"freedom","settings":{}},
    {"tag":"block","protocol":"blackhole","settings":{"response":{"type":"http"}}},
    {"tag":"proxy","protocol":"socks","streamSettings":{"network":"tcp","security":"none"},
     "mux":{"enabled":false},
     "settings":{"servers":[{"address":"127.0.0.1","port":1080,
                             "users":[{"user":"node","pass":"pw","level":0}]}]}},
    {"protocol":"http","proxySettings":{"tag":"proxy"},"tag":"target",
     "settings":{"servers":[{"address":"::1","port":3128}]}}]})";

// Joins the tags of a route in dialling order, so a chain reads "proxy>target". A failed lookup
// comes back as text beginning with "error: ", which lets one comparison cover both outcomes.
std::string route(const Config& cfg, Network n) {
  auto hops = cfg.chain(n);
  if (!hops) return "error: " + hops.error().text();
  std::string out;
  for (const Outbound* o : *hops) out += (out.empty() ? "" : ">") + o->tag;
  return out;
}

TEST(CoreConfig, LoadsChainAndResolvesRoute) {
  auto cfg = LoadConfig(kChained);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->logLevel, LogLevel::None);
  ASSERT_EQ(cfg->outbounds.size(), 4u);
  EXPECT_TRUE(cfg->outbounds[1].httpResponse);
  const Outbound& proxy = cfg->outbounds[2];
  ASSERT_EQ(proxy.servers.size(), 1u);
  EXPECT_EQ(proxy.servers[0].port, 1080);
  ASSERT_EQ(proxy.servers[0].users.size(), 1u);
  EXPECT_EQ(proxy.servers[0].users[0].user, "node");
  EXPECT_EQ(proxy.servers[0].users[0].pass, "pw");
  // `via` is a position in `outbounds`, not a tag: "proxy" is the third entry, so 2.
  EXPECT_EQ(cfg->outbounds[3].via, 2u);
  // The rule names only "target"; "proxy" comes in front because the connection to the target's
  // server is made through it.
  EXPECT_EQ(route(*cfg, Network::TCP), "proxy>target");
  EXPECT_EQ(route(*cfg, Network::UDP), "proxy>target");
}

// Each case replaces one piece of an otherwise valid document.
TEST(CoreConfig, RefusesWhatItDoesNotImplement) {
  struct Case {
    std::string_view outbound;  // the second outbound, tagged "p"
    // Spliced into the rules array as raw JSON, so one string may hold two rules, as the last case
    // does.
    std::string_view rule;
    std::string_view want;
  };
  // Valid in itself, so a case that uses it fails for its outbound.
  constexpr std::string_view kRule = R"({"type":"field","network":"tcp,udp","outboundTag":"p"})";
  // Valid in itself, so the cases that pair it with another rule fail for that rule.
  constexpr std::string_view kSocks =
      R"({"tag":"p","protocol":"socks","settings":{"servers":[{"address":"h","port":1}]}})";
  // A password of 256 bytes, one over the limit of 255 that a one-byte length can express. It is
  // built before the table because the cases hold views and do not own their text.
  const std::string longLogin = fmt::format(
      R"({{"tag":"p","protocol":"socks","settings":{{"servers":[{{"address":"h","port":1,)"
      R"("users":[{{"user":"u","pass":"{}"}}]}}]}}}})",
      std::string(256, 'x'));
  // Numbers sit at the edge where there is one: ports 0 and 65536 lie just outside 1-65535, and a
  // port given as the string "80" is refused for its type. The literals are raw, so escapes such
  // as \r\n are left to the JSON parser, and the expected message shows them escaped again. In the
  // duplicate case the outbound takes the tag "direct" that the surrounding document already uses;
  // the rule then names a missing "p" as well, but the duplicate is what gets reported.
  const Case kCases[] = {
      {R"({"tag":"p","protocol":"wireguard","settings":{}})", kRule,
       R"(outbound "p": unsupported protocol "wireguard")"},
      {R"({"tag":"p","protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":1,
           "method":"aes-256-cfb","password":"x"}]}})",
       kRule, R"(outbound "p" server 0: unsupported shadowsocks method "aes-256-cfb")"},
      {R"({"tag":"p","protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":1,
           "method":"aes-128-gcm"}]}})",
       kRule, R"(outbound "p" server 0: no password)"},
      {R"({"tag":"p","protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":1,
           "method":"aes-128-gcm","password":"x","uot":true}]}})",
       kRule, R"(outbound "p" server 0: unsupported key "uot")"},
      {R"({"tag":"p","protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":1,
           "method":"aes-128-gcm","password":"x"}]},"mux":{"enabled":true}})",
       kRule, R"(outbound "p": unsupported mux true)"},
      {R"({"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":"h","port":1,"users":[
           {"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":64}]}]}})",
       kRule, R"(outbound "p" server 0 user: unsupported alterId 64)"},
      {R"({"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":"h","port":1,"users":[
           {"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"zero"}]}]}})",
       kRule, R"(outbound "p" server 0 user: unsupported vmess security "zero")"},
      {R"({"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":"h","port":1,"users":[]}]}})",
       kRule, R"(outbound "p" server 0: no users)"},
      {R"({"tag":"p","protocol":"vmess","settings":{"servers":[{"address":"h","port":1}]}})", kRule,
       R"(outbound "p": unsupported key "servers")"},
      {R"({"tag":"p","protocol":"Freedom"})", kRule,
       R"(outbound "p": unsupported protocol "Freedom")"},
      {R"({"tag":"p","protocol":"socks","streamSettings":{"security":"tls"},
           "settings":{"servers":[{"address":"h","port":1}]}})",
       kRule, R"(outbound "p": unsupported security "tls")"},
      {R"({"tag":"p","protocol":"http","streamSettings":{"network":"ws"},
           "settings":{"servers":[{"address":"h","port":1}]}})",
       kRule, R"(outbound "p": unsupported transport "ws")"},
      {R"({"tag":"p","protocol":"socks","streamSettings":{"tlsSettings":{}},
           "settings":{"servers":[{"address":"h","port":1}]}})",
       kRule, R"(outbound "p": unsupported key "tlsSettings")"},
      {R"({"tag":"p","protocol":"socks","settings":{"servers":[{"address":"h","port":0}]}})", kRule,
       R"(outbound "p" server 0: port 0 out of range 1-65535)"},
      {R"({"tag":"p","protocol":"http","settings":{"servers":[{"address":"h","port":65536}]}})",
       kRule, R"(outbound "p" server 0: port 65536 out of range 1-65535)"},
      {R"({"tag":"p","protocol":"http","settings":{"servers":[{"address":"h","port":"80"}]}})",
       kRule, R"(outbound "p" server 0: port must be an integer)"},
      {R"({"tag":"p","protocol":"socks","settings":{"servers":[]}})", kRule,
       R"(outbound "p": no servers)"},
      // A server address is a name or an IP address: in an HTTP hop's CONNECT line a line
      // break would add headers.
      {R"({"tag":"p","protocol":"socks","settings":{"servers":[
           {"address":"evil\r\nX-Injected: 1","port":1}]}})",
       kRule, R"(outbound "p" server 0: invalid address "evil\r\nX-Injected: 1")"},
      {R"({"tag":"p","protocol":"http","settings":{"servers":[{"address":"h\u0000x","port":1}]}})",
       kRule, R"(outbound "p" server 0: invalid address "h\x00x")"},
      {R"({"tag":"p","protocol":"http","settings":{"servers":[{"address":"a b","port":1}]}})",
       kRule, R"(outbound "p" server 0: invalid address "a b")"},
      {R"({"tag":"p","protocol":"http","settings":{"servers":[{"address":"u@h","port":1}]}})",
       kRule, R"(outbound "p" server 0: invalid address "u@h")"},
      {R"({"tag":"p","protocol":"socks","settings":{"servers":[{"address":"h:80","port":1}]}})",
       kRule, R"(outbound "p" server 0: invalid address "h:80")"},
      {R"({"tag":"p","protocol":"socks","settings":{"version":"4",
           "servers":[{"address":"h","port":1}]}})",
       kRule, R"(outbound "p": unsupported socks version "4")"},
      {R"({"tag":"p","protocol":"http","settings":{"headers":{"X":"y"},
           "servers":[{"address":"h","port":1}]}})",
       kRule, R"(outbound "p": unsupported key "headers")"},
      {R"({"tag":"p","protocol":"socks","mux":{"enabled":true},
           "settings":{"servers":[{"address":"h","port":1}]}})",
       kRule, R"(outbound "p": unsupported mux true)"},
      {R"({"tag":"p","protocol":"freedom","settings":{"redirect":"127.0.0.1:1"}})", kRule,
       R"(outbound "p": unsupported key "redirect")"},
      {R"({"tag":"p","protocol":"socks","proxySettings":{"tag":"nowhere"},
           "settings":{"servers":[{"address":"h","port":1}]}})",
       kRule, R"(outbound "p": proxySettings names unknown outbound "nowhere")"},
      {R"({"tag":"p","protocol":"socks","proxySettings":{"tag":"p"},
           "settings":{"servers":[{"address":"h","port":1}]}})",
       kRule, R"(outbound "p": proxySettings cycle)"},
      {R"({"tag":"direct","protocol":"freedom"})", kRule, R"(outbounds: duplicate tag "direct")"},
      {longLogin, kRule, R"(outbound "p": socks user or password longer than 255 bytes)"},
      {kSocks, R"({"type":"field","network":"tcp","outboundTag":"q"})",
       R"(routing rule: unknown outbound "q")"},
      {kSocks, R"({"type":"field","network":"tcp","domain":["x"],"outboundTag":"p"})",
       R"(routing rule: unsupported key "domain")"},
      {kSocks, R"({"type":"field","network":"sctp","outboundTag":"p"})",
       R"(routing rule: unsupported network "sctp")"},
      {kSocks, R"({"type":"field","network":"tcp","outboundTag":"p"},{"type":"field"})",
       "routing: want exactly one rule"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outbound);
    // Doubled braces print as one; the two single pairs take the case's outbound and rule.
    // "direct" comes first, so the case's outbound is the second entry.
    std::string doc = fmt::format(
        R"({{"log":{{"loglevel":"none"}},"outbounds":[{{"tag":"direct","protocol":"freedom"}},{}],)"
        R"("routing":{{"rules":[{}]}}}})",
        c.outbound, c.rule);
    auto cfg = LoadConfig(doc);
    // ASSERT leaves the test at once, so a document that loads by mistake does not reach error(),
    // and the later cases do not run.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.want);
  }
}

TEST(CoreConfig, EncryptedOutboundsKeepDerivedKeysAndNoSecretInErrors) {
  auto cfg = LoadConfig(R"({"outbounds":[
    {"tag":"ss","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1",
      "port":8388,"method":"chacha20-ietf-poly1305","password":"ss-secret","level":0}]}},
    {"tag":"vm","protocol":"vmess","proxySettings":{"tag":"ss"},"settings":{"vnext":[{
      "address":"v.test","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",
      "alterId":0,"security":"none"}]}]}}],
    "routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"vm"}]}})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const Account& ss = cfg->outbounds[0].servers[0].users[0];
  EXPECT_EQ(ss.cipher, AeadKind::Chacha20Poly1305);
  // The password itself is not kept: the field holds the master key made by the MD5 chain, ready
  // for a session.
  EXPECT_EQ(ss.pass, shadowsocksKey("ss-secret", AeadKind::Chacha20Poly1305));
  const Account& vm = cfg->outbounds[1].servers[0].users[0];
  // The id's 32 hex digits are packed into 16 raw bytes before the key is derived. The literal has
  // no zero byte, so its length comes out right without being given.
  EXPECT_EQ(vm.user,
            vmessCmdKey("\xb8\x31\x38\x1d\x63\x24\x4d\x53\xad\x4f\x8c\xda\x48\xb3\x08\x11"));
  // Security "none" leaves the cipher unset instead of naming one.
  EXPECT_FALSE(vm.cipher);
  EXPECT_EQ(route(*cfg, Network::UDP), "ss>vm");

  // The first document breaks on its id and the second on its method, with a password beside it.
  // The method name is no secret and is not searched for; the id and the password must not show
  // up.
  for (std::string_view doc : {
           R"({"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":"h","port":1,
               "users":[{"id":"secret-id-not-a-uuid"}]}]}})",
           R"({"tag":"p","protocol":"shadowsocks","settings":{"servers":[{"address":"h",
               "port":1,"method":"secret-method","password":"secret-password"}]}})",
       }) {
    auto bad = LoadConfig(fmt::format(R"({{"outbounds":[{}],)"
                                      R"("routing":{{"rules":[{{"type":"field","network":"tcp",)"
                                      R"("outboundTag":"p"}}]}}}})",
                                      doc));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().find("secret-id"), std::string::npos) << bad.error().text();
    EXPECT_EQ(bad.error().text().find("secret-password"), std::string::npos) << bad.error().text();
  }
}

TEST(CoreConfig, RefusesLongerCyclesAndForeignTopLevelKeys) {
  // "a" goes through "b" and "b" back through "a", so following either would not end; the message
  // names "a".
  auto cycle = LoadConfig(R"({"outbounds":[
      {"tag":"a","protocol":"socks","proxySettings":{"tag":"b"},
       "settings":{"servers":[{"address":"h","port":1}]}},
      {"tag":"b","protocol":"http","proxySettings":{"tag":"a"},
       "settings":{"servers":[{"address":"h","port":2}]}}],
    "routing":{"rules":[{"type":"field","network":"tcp","outboundTag":"a"}]}})");
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().text(), R"(outbound "a": proxySettings cycle)");

  // In turn: a foreign top-level key, a foreign key inside "log", a root that is not an object,
  // and an empty outbound list. Only the refusal is checked, not its wording.
  for (std::string_view doc : {
           R"({"inbounds":[],"outbounds":[{"tag":"d","protocol":"freedom"}]})",
           R"({"log":{"access":"/tmp/x"},"outbounds":[{"tag":"d","protocol":"freedom"}]})",
           R"([1])",
           R"({"outbounds":[]})",
       }) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(LoadConfig(doc).has_value());
  }
}

// Chains are checked for loops in one walk over all outbounds, however they branch and join;
// a document may hold tens of thousands of outbounds.
TEST(CoreConfig, ChainsOfEveryShapeAreWalkedForLoops) {
  // Long enough to tell walks apart: one that started afresh at each outbound of a single chain
  // would take about 60000 * 60000 / 2 = 1.8 billion steps, and one that recursed per hop would go
  // 60000 calls deep.
  constexpr int kLong = 60000;
  // Outbound `i` is dialled through the one `via(i)` names (none below 0).
  auto document = [](int count, auto via, int routed) {
    std::string doc = R"({"outbounds":[)";
    for (int i = 0; i < count; ++i) {
      // Leaves the object open so that "proxySettings" can still be added; the closing brace comes
      // after it. The comma goes before each entry but the first, as JSON allows none after the
      // last.
      doc += fmt::format(R"({}{{"tag":"a{}","protocol":"freedom")", i ? "," : "", i);
      if (int v = via(i); v >= 0) doc += fmt::format(R"(,"proxySettings":{{"tag":"a{}"}})", v);
      doc += "}";
    }
    // The single rule covers tcp alone, which is why the loop below asks for Network::TCP.
    return doc + fmt::format(R"(],"routing":{{"rules":[{{"type":"field","network":"tcp",)"
                             R"("outboundTag":"a{}"}}]}}}})",
                             routed);
  };
  struct Case {
    std::string name;
    std::string doc;
    // The route's length, or 0 when the document is refused for a loop through `a0`.
    size_t hops;
  };
  // The tree gives 10 hops: a999 is dialled through a499, then a249, a124, a61, a30, a14, a6, a2
  // and a0. The closed chain sends a0 back through a30000, so a0 to a30000 form a loop and the
  // routed a9 lies on it. In the last case a0 goes through a3, a3 through a4 and a4 through a3
  // again: a0 leads into the loop without being part of it, and is still the outbound the error
  // names.
  const Case cases[] = {
      {"one long chain",
       document(
           kLong, [](int i) { return i - 1; }, kLong - 1),
       kLong},
      {"all from the first",
       document(
           kLong, [](int i) { return i ? 0 : -1; }, kLong - 1),
       2},
      {"a tree whose branches join",
       document(
           1000, [](int i) { return i ? (i - 1) / 2 : -1; }, 999),
       10},
      {"a long chain closed into a loop at its far end",
       document(
           kLong, [=](int i) { return i ? i - 1 : kLong / 2; }, 9),
       0},
      {"a chain that runs into a loop",
       document(
           5, [](int i) { return i == 0   ? 3
                                 : i == 3 ? 4
                                 : i == 4 ? 3
                                          : -1; }, 0),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadConfig(c.doc);
    if (c.hops == 0) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().text(), R"(outbound "a0": proxySettings cycle)");
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    auto hops = cfg->chain(Network::TCP);
    ASSERT_TRUE(hops.has_value());
    EXPECT_EQ(hops->size(), c.hops);
    // The accepted shapes all end at a0, their one outbound without "proxySettings", so it is
    // dialled first.
    EXPECT_EQ(hops->front()->tag, "a0");
  }
}

TEST(CoreConfig, UnroutedNetworkHasNoRoute) {
  // The rule covers tcp alone and names the second outbound. Udp must then be an error and not
  // fall back to "d", the first one.
  auto cfg = LoadConfig(R"({"outbounds":[{"tag":"d","protocol":"freedom"},
      {"tag":"b","protocol":"blackhole"}],
    "routing":{"rules":[{"type":"field","network":"tcp","outboundTag":"b"}]}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(route(*cfg, Network::TCP), "b");
  EXPECT_EQ(route(*cfg, Network::UDP), "error: no route for udp");
}

}  // namespace
}  // namespace zorv::core

namespace zorv::core {
namespace {

// A document whose routed outbound is `outbound`, tagged "p".
std::string withOutbound(std::string_view outbound) {
  // "direct" goes ahead of the given outbound, so the tests find theirs at index 1. The braces
  // inside `outbound` need no doubling, as it goes in as an argument.
  return fmt::format(
      R"({{"log":{{"loglevel":"none"}},"outbounds":[{{"tag":"direct","protocol":"freedom"}},{}],)"
      R"("routing":{{"rules":[{{"type":"field","network":"tcp,udp","outboundTag":"p"}}]}}}})",
      outbound);
}

// Its 16 bytes are the escaped literal that the vless check expects, and its first eight
// characters are what the refusal test looks for in messages.
constexpr std::string_view kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Prints each field by name even when empty, so defaults take part in the comparison: an outbound
// without transport settings gives "tcp tls=false sni= alpn= path=/ host=".
std::string render(const StreamSettings& s) {
  std::string alpn;
  for (const auto& a : s.alpn) alpn += (alpn.empty() ? "" : ",") + a;
  return fmt::format("{} tls={} sni={} alpn={} path={} host={}",
                     s.transport == StreamSettings::Transport::Ws ? "ws" : "tcp", s.tls,
                     s.serverName, alpn, s.wsPath, s.wsHost);
}

// The node list's outbound forms of the encrypted protocols and their transports.
TEST(CoreConfig, ReadsEncryptedOutboundsAndTheirTransports) {
  struct Case {
    std::string outbound;
    std::string_view stream;  // render() of the parsed transport
  };
  // Object members without the enclosing braces, so each case can put a tag, a transport and mux
  // around them. This text is a format string and doubles its own braces; the trojan text after it
  // is not, and writes them once.
  const std::string vless = fmt::format(
      R"("protocol":"vless","settings":{{"vnext":[{{"address":"node.test","port":443,
         "users":[{{"id":"{}","encryption":"none","flow":"","level":0}}]}}]}})",
      kId);
  const std::string trojan =
      R"("protocol":"trojan","settings":{"servers":[{"address":"node.test","port":443,
         "password":"pw","level":0}]})";
  // The path is "/" when absent and also when given as ""; "websocket" is read as ws; an absent
  // serverName stays empty here instead of taking the server's address. Options switched off, such
  // as allowInsecure false, maxEarlyData 0 or a disabled mux, are accepted, though the same keys
  // are refused when set.
  const Case kCases[] = {
      {fmt::format(R"({{"tag":"p",{}}})", vless), "tcp tls=false sni= alpn= path=/ host="},
      {fmt::format(R"({{"tag":"p",{},"streamSettings":{{"network":"ws","security":"tls",
          "tlsSettings":{{"serverName":"cdn.test","alpn":["http/1.1"],"allowInsecure":false}},
          "wsSettings":{{"path":"/v","headers":{{"Host":"front.test"}}}}}},
          "mux":{{"enabled":false,"concurrency":8}}}})",
                   vless),
       "ws tls=true sni=cdn.test alpn=http/1.1 path=/v host=front.test"},
      {fmt::format(R"({{"tag":"p",{},"streamSettings":{{"network":"tcp","security":"tls",
          "tlsSettings":{{"alpn":["h2","http/1.1"]}}}}}})",
                   trojan),
       "tls=true sni= alpn=h2,http/1.1 path=/ host="},
      {fmt::format(R"({{"tag":"p",{},"streamSettings":{{"network":"websocket","security":"tls",
          "wsSettings":{{"path":"","maxEarlyData":0}}}}}})",
                   trojan),
       "ws tls=true sni= alpn= path=/ host="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outbound);
    auto cfg = LoadConfig(withOutbound(c.outbound));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    const Outbound& o = cfg->outbounds[1];
    ASSERT_EQ(o.servers.size(), 1u);
    EXPECT_EQ(o.servers[0].address, "node.test");
    EXPECT_EQ(o.servers[0].port, 443);
    ASSERT_EQ(o.servers[0].users.size(), 1u);
    std::string got = render(o.stream);
    // A substring search, so a case may give only part of the line, as the third one does by
    // starting at "tls=true".
    EXPECT_NE(got.find(c.stream), std::string::npos) << got;
    if (o.protocol == Protocol::Vless) {
      // Vless keeps the id's raw bytes, where vmess keeps a key derived from them. The length is
      // given, so the comparison covers exactly 16 bytes.
      EXPECT_EQ(
          o.servers[0].users[0].user,
          std::string("\xb8\x31\x38\x1d\x63\x24\x4d\x53\xad\x4f\x8c\xda\x48\xb3\x08\x11", 16));
    } else {
      ASSERT_EQ(o.protocol, Protocol::Trojan);
      // SHA-224 of "pw", as openssl dgst -sha224 writes it.
      EXPECT_EQ(o.servers[0].users[0].pass,
                "bebeef056d2fc0c96fbdd3372c8b766a0d3b5bac45cc56a4f15235cd");
    }
  }
}

// A node with an option the core does not speak is refused whole, with the reason, and the
// reason never repeats a secret.
TEST(CoreConfig, RefusesEncryptedOutboundOptionsItDoesNotSpeak) {
  struct Case {
    std::string outbound;
    std::string_view want;
  };
  // `user` is the inside of the user object: of the three braces on each side, two print the
  // literal one and the third marks the argument. `stream` goes after "settings" and brings its
  // own leading comma, so an empty one adds nothing.
  auto vlessWith = [](std::string_view user, std::string_view stream = "") {
    return fmt::format(
        R"({{"tag":"p","protocol":"vless","settings":{{"vnext":[{{"address":"h","port":1,)"
        R"("users":[{{{}}}]}}]}}{}}})",
        user, stream);
  };
  // The password contains "secret" so that the search in the loop would catch it in a message.
  auto trojanWith = [](std::string_view stream) {
    return fmt::format(
        R"({{"tag":"p","protocol":"trojan","settings":{{"servers":[{{"address":"h","port":1,)"
        R"("password":"secret-pw"}}]}}{}}})",
        stream);
  };
  const std::string id = fmt::format(R"("id":"{}")", kId);
  // Trojan is refused both without a transport and with security "none", since it requires TLS;
  // the cases for its networks, ws options and mux therefore switch TLS on, so that the option
  // under test is what fails. Vless has no such need and its cases leave TLS out. Its second
  // malformed id is one hex digit short, with 11 in the last group where 12 are due.
  const Case kCases[] = {
      {trojanWith(""), R"(outbound "p": trojan needs security "tls")"},
      {trojanWith(R"(,"streamSettings":{"security":"none"})"),
       R"(outbound "p": trojan needs security "tls")"},
      {trojanWith(R"(,"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}})"),
       R"(outbound "p": unsupported allowInsecure true)"},
      {trojanWith(R"(,"streamSettings":{"security":"xtls"})"),
       R"(outbound "p": unsupported security "xtls")"},
      {trojanWith(R"(,"streamSettings":{"security":"tls","tlsSettings":{"fingerprint":"x"}})"),
       R"(outbound "p": unsupported key "fingerprint")"},
      {trojanWith(R"(,"streamSettings":{"security":"tls","network":"kcp"})"),
       R"(outbound "p": unsupported transport "kcp")"},
      {trojanWith(R"(,"streamSettings":{"security":"tls","network":"grpc"})"),
       R"(outbound "p": unsupported transport "grpc")"},
      {trojanWith(R"(,"streamSettings":{"security":"tls","network":"ws",
          "wsSettings":{"maxEarlyData":2048}})"),
       R"(outbound "p": unsupported early data 2048)"},
      {trojanWith(R"(,"streamSettings":{"security":"tls","network":"ws",
          "wsSettings":{"path":"/ws?ed=2048"}})"),
       R"(outbound "p": unsupported ws path "/ws?ed=2048")"},
      {trojanWith(R"(,"streamSettings":{"security":"tls","network":"ws",
          "wsSettings":{"path":"/a\r\nX: y"}})"),
       R"(outbound "p": unsupported ws path "/a\r\nX: y")"},
      {trojanWith(R"(,"streamSettings":{"security":"tls","network":"ws",
          "wsSettings":{"headers":{"Host":"h","User-Agent":"x"}}})"),
       R"(outbound "p": unsupported key "User-Agent")"},
      {trojanWith(R"(,"streamSettings":{"security":"tls"},"mux":{"enabled":true})"),
       R"(outbound "p": unsupported mux true)"},
      {R"({"tag":"p","protocol":"trojan","settings":{"servers":[{"address":"h","port":1}]},
          "streamSettings":{"security":"tls"}})",
       R"(outbound "p" server 0: no password)"},
      {vlessWith(id + R"(,"encryption":"none","flow":"xtls-rprx-vision")"),
       R"(outbound "p" server 0 user: unsupported flow "xtls-rprx-vision")"},
      {vlessWith(id + R"(,"encryption":"aes-128-gcm")"),
       R"(outbound "p" server 0 user: unsupported encryption "aes-128-gcm")"},
      {vlessWith(R"("id":"not-a-secret-uuid")"), R"(outbound "p" server 0 user: invalid id)"},
      {vlessWith(R"("id":"b831381d-6324-4d53-ad4f-8cda48b3081")"),
       R"(outbound "p" server 0 user: invalid id)"},
      {vlessWith(id, R"(,"streamSettings":{"network":"quic"})"),
       R"(outbound "p": unsupported transport "quic")"},
      {vlessWith(id, R"(,"streamSettings":{"sockopt":{"mark":1}})"),
       R"(outbound "p": unsupported key "sockopt")"},
      {vlessWith(id, R"(,"mux":{"enabled":true,"concurrency":8})"),
       R"(outbound "p": unsupported mux true)"},
      {R"({"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"h","port":1}]}})",
       R"(outbound "p" server 0: no users)"},
      {R"({"tag":"p","protocol":"shadowsocks","settings":{}})", R"(outbound "p": no servers)"},
      {R"({"tag":"p","protocol":"wireguard","settings":{}})",
       R"(outbound "p": unsupported protocol "wireguard")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outbound);
    auto cfg = LoadConfig(withOutbound(c.outbound));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.want);
    EXPECT_EQ(cfg.error().text().find("secret"), std::string::npos);
    // The first eight characters, b831381d, are enough to catch a message that quotes the id whole
    // or cut short.
    EXPECT_EQ(cfg.error().text().find(kId.substr(0, 8)), std::string::npos);
  }
}

}  // namespace
}  // namespace zorv::core
