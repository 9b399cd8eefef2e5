/*
 * Tests the config manager and the parsers behind it: opening sealed answers, reading the
 * whitelists and node lists, and choosing a node config. The plain tests feed parsers directly,
 * with seal() and base64URL() making the bodies. The ConfigMgrTest fixture points the process
 * settings at fake control servers; its tests set the server state, call the manager, then check
 * its answers, the requests received and the log lines. Settings, log writer and region flags are
 * process-wide, so TearDown puts them back.
 */
#include "engine/proxy/vv/configmgr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <thread>

#include "engine/common/settings.h"
#include "engine/log/logger.h"
#include "engine/proxy/tests/testutil.h"
#include "engine/proxy/vv/controlhttp.h"
#include "engine/proxy/vv/engine.h"
#include "engine/proxy/vv/region.h"
#include "tests/support/controlpeers.h"
#include "tests/support/peers.h"

namespace zorv::vv {
namespace {

using json = nlohmann::json;
using testsupport::FakeControlServers;

// Makes 16 random bytes into 32 hex digits, so no test depends on a fixed key.
std::string randomKey() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string toHex(const std::array<uint8_t, 32>& k) {
  std::string s;
  for (auto b : k) s += fmt::format("{:02x}", b);
  return s;
}

// nonce | AES-256-GCM(plaintext) | tag, under the response key of `apiKey`.
std::string seal(std::string_view plaintext, const std::string& apiKey) {
  // The result is dereferenced unchecked, so apiKey must not be blank.
  auto key = *AESKeyFromAPIKey(apiKey);
  // The nonce sits at the front of the output and is read from there as the IV below, so the two
  // cannot differ.
  std::string out(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), 12);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as its plaintext; the extra 16 bytes take the tag. Five bytes of
  // text give 12 + 5 + 16 = 33 bytes in total.
  std::string ct(plaintext.size() + 16, '\0');
  int n = 0, fin = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(),
                     reinterpret_cast<unsigned char*>(out.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  // Adds no bytes in GCM mode, but it must run before the tag can be read.
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + n, &fin);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plaintext.size());
  EVP_CIPHER_CTX_free(c);
  return out + ct;
}

std::string base64URL(std::string_view raw, bool padded) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For 28 raw bytes the
  // buffer has 41, and the resize below leaves 40.
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  b64.resize(static_cast<size_t>(n));
  // Switches from the standard alphabet to the URL one: + becomes - and / becomes _.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!padded) b64.erase(b64.find_last_not_of('=') + 1);
  return b64;
}

std::string render(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }

TEST(ResponseKey, IsTheHashOfTheKeyReversedThenForward) {
  // seal() derives its key with the same function, so the sealed round trips would still pass if
  // the derivation changed. This fixed digest is what would notice.
  EXPECT_EQ(toHex(*AESKeyFromAPIKey(" abc \n")),
            "04f498fff8602a190fd35b4662bfa4011497353a7beac6df02d2f5e63b400a1d");
  EXPECT_FALSE(AESKeyFromAPIKey(" \t"));
}

TEST(DecodeBody, OpensEveryBodyFormAndRefusesBrokenOnes) {
  const std::string key = randomKey();
  const std::string plain = R"({"code":0,"message":"ok"})";  // 25 bytes: padding needed
  // The sealed body is 12 + 25 + 16 = 53 bytes, which encodes to 72 characters with one = at the
  // end, so the padded and unpadded forms really differ.
  std::string sealed = seal(plain, key);
  std::string badTag = sealed;
  // Flips one bit in the last byte, which belongs to the tag; nonce and ciphertext stay intact.
  badTag.back() = static_cast<char>(badTag.back() ^ 1);
  // Nonce and tag alone make 28 bytes, the shortest body that can be opened. One byte less is
  // refused for its length, while 28 bytes of filler get as far as the tag check and fail there.
  std::string emptySealed = seal("", key);
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"padded", base64URL(sealed, true), plain},
      {"unpadded", base64URL(sealed, false), plain},
      {"json string", "\"" + base64URL(sealed, false) + "\"", plain},
      {"surrounding space", " \n" + base64URL(sealed, true) + "\t", plain},
      {"28 bytes, empty plaintext", base64URL(emptySealed, true), ""},
      {"27 bytes", base64URL(std::string(27, 'x'), true), "error: ciphertext too short"},
      {"bad tag", base64URL(badTag, true), "error: aes-gcm: message authentication failed"},
      {"random 28 bytes", base64URL(std::string(28, 'x'), true),
       "error: aes-gcm: message authentication failed"},
      {"not base64", "ab$d", "error: base64: illegal base64 data at input byte 2"},
      {"empty json string", "\"\"", "error: base64: illegal base64 data at input byte 0"},
      {"blank", " \n ", "error: empty body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(DecodeBody(c.body, key)), c.want);
  }
  // The body itself is good here, so the error can come only from the blank key.
  EXPECT_EQ(render(DecodeBody(base64URL(sealed, true), "  ")),
            "error: aes key from apikey: empty apikey after trim");
  // A wrong key gives the same message as a damaged tag; GCM cannot tell the two apart.
  EXPECT_EQ(render(DecodeBody(base64URL(sealed, true), randomKey())),
            "error: aes-gcm: message authentication failed");
}

TEST(AppNames, TokenGrammar) {
  auto names =
      appNamesFromTokens({" Chrome.EXE:Browser:SIGN ", "D:\\Apps\\tool.exe:app", "tool.exe",
                          "tool.exe:service", "x.exe:app", "x.exe:browser", "# y.exe:app",
                          "/usr/bin/Code:APP:nosign", "", ":app", "C:/Tools/z.exe:app"});
  // Three of the eleven tokens' names survive. Tokens without a known type, with an empty name,
  // starting with # or with a drive-letter path are dropped. The later "x.exe:browser" replaces
  // "x.exe:app", and "nosign" leaves the signature flag false.
  EXPECT_EQ(names, (AppNameMap{{"chrome.exe", {"browser", true}},
                               {"x.exe", {"browser", false}},
                               {"code", {"app", false}}}));
}

TEST(AppNames, WhitelistForms) {
  struct Case {
    const char* name;
    json value;
    std::string want;
  };
  // Hides the file's render() to print a list: entries are joined with a bar so that the
  // boundaries between them show up in the comparison.
  auto render = [](const Result<std::vector<std::string>>& r) {
    if (!r) return "error: " + r.error().text();
    return fmt::format("{}", fmt::join(*r, "|"));
  };
  // Text may be a list split at line breaks and commas, or a JSON array inside a string. Null and
  // blank text give the same "empty data" error.
  std::vector<Case> cases = {
      {"array", json::array({"a.exe:app", "b.exe:browser"}), "a.exe:app|b.exe:browser"},
      {"lines and commas", "a.exe:app\r\nb.exe:browser,c.exe:app\n",
       "a.exe:app|b.exe:browser|c.exe:app"},
      {"array in text", " [\"a.exe:app\"] ", "a.exe:app"},
      {"blank text", "  ", "error: empty data"},
      {"null", nullptr, "error: empty data"},
      {"bad array in text", "[1]", "error: json: array element is not a string"},
      {"number", 5, "error: json: whitelist is neither text nor an array of texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parseAppNameWhitelistData(c.value)), c.want);
  }
  // In the text form, comment lines and blank lines fall away and the remaining lines are trimmed.
  // A number inside an array fails the whole list instead of being skipped.
  std::vector<Case> domains = {
      {"array", json::array({"*.a.com", "b.com"}), "*.a.com|b.com"},
      {"lines", "# rules\n *.a.com \n\nb.com|10|60\n", "*.a.com|b.com|10|60"},
      {"array in text", "[\"x.com\"]", "x.com"},
      {"blank text", " ", "error: empty data"},
      {"mixed array", json::array({"a.com", 2}), "error: json: cannot read an array as text"},
  };
  for (const auto& c : domains) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parseDomainWhitelistData(c.value)), c.want);
  }
}

TEST(WhitelistAPI, ReportsServiceErrors) {
  // A code other than 0 is an error even though the answer parsed, and the service's message is
  // quoted in it.
  EXPECT_EQ(parseWhitelistAPI(R"({"code":3,"message":"bad key","data":null})").error().text(),
            "api code=3 message=\"bad key\"");
  // The text "0" is not accepted as the number 0.
  EXPECT_EQ(parseWhitelistAPI(R"({"code":"0"})").error().text(),
            "json: field \"code\" is not an integer");
  // The service's text ends up in log lines, where a line break would forge one.
  auto forged = parseWhitelistAPI(R"({"code":7,"message":"x\r\n2030-01-01|INFO|forged"})");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().text().find_first_of("\r\n"), std::string::npos);
  // The whitelist is handed on as raw JSON, for parsing by the function that fits its kind.
  auto ok =
      parseWhitelistAPI(R"({"code":0,"message":"ok","data":{"whitelist":["a"],"version":9}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, 9);
  EXPECT_EQ(ok->whitelist.dump(), "[\"a\"]");
}

// Copying or printing a value recurses once per level: an answer nested this deep would end
// the engine, so it is refused as it is read.
TEST(HostileAnswers, DeepNestingIsRefused) {
  // The brackets balance, so this is well-formed JSON and its depth is the sole reason to refuse
  // it.
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  EXPECT_EQ(parseWhitelistAPI(R"({"code":0,"message":"ok","data":{"version":1,"whitelist":)" +
                              deep + "}}")
                .error()
                .text(),
            "JSON nested too deeply");
  EXPECT_EQ(outboundsFromConfigStr(R"({"outbounds":)" + deep + "}").error().text(),
            "JSON nested too deeply");
}

TEST(NodeConfig, FullConfigKeepsOnlyTheOutbounds) {
  // The input has spaces and puts "tag" before "protocol". The result is compact but keeps that
  // key order, which a parser that sorts keys would lose.
  auto ob = outboundsFromConfigStr(
      R"({"inbounds":[{"port":1}],"outbounds":[ {"tag":"proxy", "protocol":"socks"} ]})");
  ASSERT_TRUE(ob);
  EXPECT_EQ(*marshalFullConfig(*ob),
            R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"socks"}]})");
  // A config without outbounds and one that is not an object fail with different messages.
  EXPECT_EQ(outboundsFromConfigStr(R"({"inbounds":[]})").error().text(), "empty outbounds");
  EXPECT_EQ(outboundsFromConfigStr("[]").error().text(), "json: config is not an object");
  // Just the first letter stays upper case: "APIkey" becomes "Apikey".
  EXPECT_EQ(canonicalHeaderKey("APIkey"), "Apikey");
  // The text is trimmed, the directories are cut off and the rest is lower-cased, which matches
  // the form of the whitelist's names.
  EXPECT_EQ(exeBase(" C:/Program Files/App/APP.EXE "), "app.exe");
}

using proxy::testing::RecordingWriter;

// Fixture with a manager wired to fake servers and a log writer that records lines. Each test gets
// its own key, servers and manager.
class ConfigMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    log::Init();
    log::detail::runLogger().setWriter(logs);
    Settings s;
    s.remoteAPIKey = apiKey;
    s.remoteConfigOrigin = servers.origin("remote");
    s.exitCountryEndpoint = servers.origin("exit") + "/ip.json";
    s.extraCAFile = FakeControlServers::caFile();
    // The resolver is on the loopback, so lookups sent to it stay on this machine.
    s.controlResolvers = {"127.0.0.1:9"};
    setSettings(s);
  }
  void TearDown() override {
    // Runs after each test of the fixture: whatever the test did, the API key must not have
    // reached a recorded log line.
    for (const auto& l : logs->lines()) EXPECT_EQ(l.find(apiKey), std::string::npos) << l;
    // The writer, the settings and the region flags outlive the fixture, so they go back to
    // defaults before the next test.
    log::detail::runLogger().setWriter(std::make_shared<log::ConsoleWriter>());
    setSettings(Settings{});
    setRegionFlagsForTest(false, false);
  }
  // The site must have had at least one request, as back() has no answer for an empty list.
  std::string lastURL(const std::string& site) { return servers.requests(site).back()["url"]; }

  // Must stay declared before servers, whose initializer reads it; members are built in the order
  // of declaration.
  std::string apiKey = randomKey();
  FakeControlServers servers{apiKey};
  std::shared_ptr<RecordingWriter> logs = std::make_shared<RecordingWriter>();
  Ctx ctx = Context::background();
  ConfigMgr mgr;
};

TEST_F(ConfigMgrTest, ServiceTextsCannotForgeLogLines) {
  const nlohmann::json rows = {
      {{"id", 1}, {"status", "active"}, {"config", R"({"outbounds":[]})"}}};
  // Line breaks arrive by two routes: first in the node service's error message, then in the
  // country code of the exit lookup.
  const nlohmann::json states[] = {
      {{"exit", {{"body", {{"country_code", "hk"}}}}},
       {"nodes", {{"code", 5}, {"message", "no\nERROR|forged"}}}},
      {{"exit", {{"body", {{"country_code", "h\nERROR|forged"}}}}},
       {"nodes", {{"code", 0}, {"message", "ok"}, {"rows", rows}}}},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.dump());
    servers.setState(state);
    mgr.LoadConfig(ctx);
    // Checks the lines recorded so far, so the second round also covers those of the first.
    for (const auto& l : logs->lines()) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
  }
}

TEST_F(ConfigMgrTest, AppNameWhitelistVersionsRoundTrip) {
  // Before a state is set the servers hold no app names, and the failed fetch leaves the manager
  // unloaded.
  EXPECT_EQ(mgr.FetchAppNameWhitelist(ctx).error().text(), "empty app name whitelist");
  EXPECT_FALSE(mgr.AppNamesLoaded());
  servers.setState(
      {{"appnames", {{"whitelist", "Code.exe:app\nchrome.exe:browser:sign"}, {"version", 7}}}});
  auto first = mgr.FetchAppNameWhitelist(ctx);
  ASSERT_TRUE(first) << first.error().text();
  // No version is held yet, so the request carries none.
  EXPECT_EQ(lastURL("remote"), "/api/proxy/get-appname-whitelist?appname=zorvnet");
  auto headers = servers.requests("remote").back()["headers"];
  // The headers come as one flat list of names and values in turn, so the value is the element
  // after the name. The assertion keeps the test from reading past the end.
  auto it = std::find(headers.begin(), headers.end(), "apikey");
  ASSERT_NE(it, headers.end());
  EXPECT_EQ(*(it + 1), apiKey);
  EXPECT_TRUE(logs->has("[zorv] app name whitelist version=7 apps=2"));

  // The request now names version 7. The caller still gets the full map, unlike the domain fetch,
  // which reports an unchanged list as an error.
  auto second = mgr.FetchAppNameWhitelist(ctx);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(lastURL("remote"), "/api/proxy/get-appname-whitelist?appname=zorvnet&version=7");

  // The names come back sorted, not in the order served.
  EXPECT_EQ(mgr.ListAppNames(ctx), (std::vector<std::string>{"chrome.exe", "code.exe"}));
  using Kind = std::pair<std::string, bool>;
  // A full path is reduced to its lower-case file name before the lookup; a blank path gives an
  // empty kind.
  EXPECT_EQ(mgr.AppKind("C:\\Program Files\\Google\\CHROME.exe"), Kind("browser", true));
  EXPECT_EQ(mgr.AppKind("  "), Kind("", false));
  EXPECT_TRUE(mgr.RequireSign("chrome.exe"));
  EXPECT_FALSE(mgr.RequireSign("code.exe"));
  // The region is read when RequireSign is called, so the same entry changes its answer without a
  // new fetch.
  setRegionFlagsForTest(true, false);
  EXPECT_FALSE(mgr.RequireSign("chrome.exe")) << "no signature checks under the overseas policy";

  // A newer version whose list has just a comment is refused, and the two names from version 7
  // remain.
  servers.setState({{"appnames", {{"whitelist", "# nothing"}, {"version", 8}}}});
  EXPECT_EQ(mgr.FetchAppNameWhitelist(ctx).error().text(), "no app names in whitelist");
  EXPECT_EQ(mgr.ListAppNames(ctx).size(), 2u) << "a failed fetch changes nothing";
}

TEST_F(ConfigMgrTest, DomainWhitelistAnswersUnchangedForTheHeldVersion) {
  EXPECT_EQ(mgr.FetchAppDomainWhitelist(ctx).error().text(), "empty app domain whitelist");
  servers.setState({{"domains", {{"whitelist", {"*.a.com", "b.com"}}, {"version", 4}}}});
  auto first = mgr.FetchAppDomainWhitelist(ctx);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (std::vector<std::string>{"*.a.com", "b.com"}));
  EXPECT_EQ(lastURL("remote"), "/api/proxy/get-app-domain-whitelist");

  auto again = mgr.FetchAppDomainWhitelist(ctx);
  ASSERT_FALSE(again);
  // Unchanged is reported through a known error value, so a caller can tell it from a real failure
  // and keep its list.
  EXPECT_TRUE(is(again.error(), ErrWhitelistUnchanged));
  EXPECT_EQ(lastURL("remote"), "/api/proxy/get-app-domain-whitelist?version=4");
  auto reqs = servers.requests("remote");
  // Request 0 was the fetch that found an empty list; 1 brought version 4 and 2 asked with it.
  // Equal client ports mean that both used one TCP connection.
  EXPECT_EQ(reqs[1]["peerPort"], reqs[2]["peerPort"]) << "the idle connection is reused";

  servers.setState({{"domains", {{"whitelist", "c.com\n"}, {"version", 5}}}});
  EXPECT_EQ(*mgr.FetchAppDomainWhitelist(ctx), std::vector<std::string>{"c.com"});
  // The result is not needed: the call is made so that its URL shows which version is held now.
  mgr.FetchAppDomainWhitelist(ctx);
  EXPECT_EQ(lastURL("remote"), "/api/proxy/get-app-domain-whitelist?version=5");
}

TEST_F(ConfigMgrTest, ServiceFaultsComeBackAsErrors) {
  struct Case {
    json state;
    std::string want;
  };
  // The later cases undo the fault before them: the second puts the status back to 200, the third
  // the code back to 0, so one fault is seen at a time.
  std::vector<Case> cases = {
      {{{"status", 502}}, "app domain whitelist status 502"},
      {{{"status", 200}, {"code", 3}, {"message", "bad key"}}, "api code=3 message=\"bad key\""},
      {{{"code", 0}, {"form", "garbage"}}, "base64: illegal base64 data at input byte 3"},
      {{{"form", "plain"}}, "base64: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    servers.setState({{"domains", c.state}});
    EXPECT_EQ(mgr.FetchAppDomainWhitelist(ctx).error().text(), c.want);
  }
  // After the run of faults a good answer, sent as a JSON string, is accepted by the same manager.
  servers.setState(
      {{"domains", {{"form", "jsonstring"}, {"whitelist", {"a.com"}}, {"version", 1}}}});
  EXPECT_TRUE(mgr.FetchAppDomainWhitelist(ctx));
  Settings s = settings();
  // The fake servers still seal with the fixture's key. The failure shows that the manager reads
  // the key from the current settings and not from a copy made earlier.
  s.remoteAPIKey = randomKey();
  setSettings(s);
  EXPECT_EQ(mgr.FetchAppNameWhitelist(ctx).error().text(),
            "aes-gcm: message authentication failed");
}

// Holds an empty inbounds list that must be gone from what GetConfig returns.
const char* kGoodConfig =
    R"({"outbounds":[{"protocol":"freedom","tag":"direct"},)"
    R"({"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"127.0.0.1","port":1}]}}],)"
    R"("inbounds":[]})";

TEST_F(ConfigMgrTest, NodeListKeepsActiveRowsAndSurvivesBadRefreshes) {
  // Row 1 is disabled and row 2 has a blank config, which leaves row 3: its status " Active " is
  // trimmed and compared without regard to case. The country " HK " is cleaned up the same way and
  // becomes "hk".
  servers.setState(
      {{"exit", {{"body", {{"country_code", " HK "}}}}},
       {"nodes",
        {{"rows",
          {{{"id", 1}, {"country", "hk"}, {"status", "disabled"}, {"config", kGoodConfig}},
           {{"id", 2}, {"country", "hk"}, {"status", ""}, {"config", "  "}},
           {{"id", 3}, {"country", "hk"}, {"status", " Active "}, {"config", kGoodConfig}}}}}}});
  // Without a node list GetConfig answers an empty string.
  EXPECT_EQ(mgr.GetConfig(), "");
  mgr.LoadConfig(ctx);
  EXPECT_EQ(mgr.GetConfig(),
            R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom","tag":"direct"},)"
            R"({"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"127.0.0.1",)"
            R"("port":1}]}}]})");
  EXPECT_TRUE(logs->has("[zorv] load config country=hk nodes=1"));
  auto req = servers.requests("remote").back();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["url"], "/api/proxy/list-v2-node?country=hk&source=zorvapp");

  // The row counts as active but its config is not JSON. The round yields no node, so the one
  // loaded earlier must still be there.
  servers.setState(
      {{"nodes", {{"rows", {{{"id", 9}, {"status", "active"}, {"config", "{oops"}}}}}}});
  mgr.LoadConfig(ctx);
  EXPECT_TRUE(logs->has("[zorv] parse config row id=9: invalid JSON at byte 2"));
  EXPECT_EQ(mgr.nodeCountForTest(), 1u);

  // Two faults in one round: the country lookup fails, so the last country is used again, and the
  // node list is empty, so the held node stays.
  servers.setState({{"exit", {{"status", 500}}}, {"nodes", {{"rows", json::array()}}}});
  mgr.LoadConfig(ctx);
  EXPECT_TRUE(logs->has("[zorv] ip lookup: ip lookup status 500"));
  EXPECT_TRUE(logs->has("[zorv] reuse last exit country hk"));
  EXPECT_TRUE(logs->has("[zorv] empty data from list-vv-node"));
  EXPECT_EQ(mgr.nodeCountForTest(), 1u);
}

TEST_F(ConfigMgrTest, NodesTheCoreRefusesAreNeverPicked) {
  // Builds a config with a SOCKS proxy outbound; extra goes inside that outbound, after its
  // settings. The doubled braces are literal ones for fmt::format.
  auto withProxy = [](std::string_view extra) {
    return fmt::format(
        R"({{"outbounds":[{{"protocol":"freedom","tag":"direct"}},{{"protocol":"socks",)"
        R"("tag":"proxy","settings":{{"servers":[{{"address":"127.0.0.1","port":1}}]}}{}}}]}})",
        extra);
  };
  // Three configs that are valid JSON but cannot be used: multiplexing switched on, certificate
  // checks switched off, and no outbound that could act as the proxy. The rows give no status and
  // still count as active.
  json refusedRows = {
      {{"id", 1}, {"config", withProxy(R"(,"mux":{"enabled":true})")}},
      {{"id", 2},
       {"config",
        R"({"outbounds":[{"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":)"
        R"("127.0.0.1","port":1,"password":"p"}]},"streamSettings":{"network":"tcp",)"
        R"("security":"tls","tlsSettings":{"allowInsecure":true}}}]})"}},
      {{"id", 3}, {"config", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})"}}};
  // Counts the recorded lines that contain the text, over the whole test so far.
  auto count = [&](std::string_view text) {
    int n = 0;
    for (const auto& l : logs->lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const std::string_view noNode = "[zorv] no active config rows with valid config";

  // A first refresh without a node the core accepts leaves the engine without a node list.
  servers.setState({{"nodes", {{"rows", refusedRows}}}});
  mgr.LoadConfig(ctx);
  EXPECT_EQ(mgr.GetConfig(), "");
  EXPECT_EQ(count(noNode), 1);
  EXPECT_EQ(count("[zorv] load config "), 0);

  json rows = refusedRows;
  rows.push_back({{"id", 4}, {"config", withProxy("")}});
  servers.setState({{"nodes", {{"rows", rows}}}});
  // A fixed seed makes the picks below repeatable.
  mgr.seedForTest(7);
  mgr.LoadConfig(ctx);
  // The expected text goes through the same conversion as a loaded row, so the two can be compared
  // exactly.
  const std::string good = *marshalFullConfig(*outboundsFromConfigStr(withProxy("")));
  // Many picks are made because a refused node left in the list would show up in just some of
  // them.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(mgr.GetConfig(), good) << "pick " << i;
  EXPECT_TRUE(logs->has("[zorv] load config country=cn nodes=1"))
      << "the line counts the nodes held, not the rows";
  // Loads the same rows again, so refused nodes come round a further time and the count below can
  // show that they are not logged anew.
  mgr.LoadConfig(ctx);
  EXPECT_TRUE(logs->has("[zorv] node id=1 refused: load vv config: "));
  EXPECT_TRUE(logs->has("[zorv] node id=2 refused: load vv config: "));
  EXPECT_TRUE(logs->has("allowInsecure"));
  EXPECT_TRUE(
      logs->has("[zorv] node id=3 refused: build chained config: no upstream outbound tag found"));
  EXPECT_EQ(count("refused: "), 3) << "each refused node is logged once, not at every refresh";

  // A later refresh without one keeps the nodes that worked.
  servers.setState({{"nodes", {{"rows", refusedRows}}}});
  mgr.LoadConfig(ctx);
  EXPECT_EQ(mgr.GetConfig(), good);
  // The first and the last refresh found no usable node and the two between them did, hence two
  // lines of each kind.
  EXPECT_EQ(count(noNode), 2);
  EXPECT_EQ(count("[zorv] load config "), 2);
  EXPECT_EQ(count("refused: "), 3);
}

// Connections through a SOCKS5 upstream chain the node behind an outbound tagged "target": a
// node that has one of its own works alone but never chained, so it must never be picked.
TEST_F(ConfigMgrTest, NodeThatCannotBeChainedIsNeverPicked) {
  namespace ts = testsupport;
  ts::TempDir dir;
  // One SOCKS server plays the node, another the upstream, and the origin answers each line with
  // an echo, so a correct reply shows that the connection worked end to end.
  auto dante = ts::startDante(dir);
  ASSERT_TRUE(dante) << dante.error().text();
  auto upstream = ts::startMicrosocks();
  ASSERT_TRUE(upstream) << upstream.error().text();
  ts::TcpServer origin(ts::answerLineEcho);
  // extra is placed after the proxy outbound, as a further entry of the outbounds list. The port
  // is captured by value.
  auto node = [port = (*dante)->port()](std::string_view extra) {
    return fmt::format(
        R"({{"outbounds":[{{"protocol":"freedom","tag":"direct"}},{{"protocol":"socks",)"
        R"("tag":"proxy","settings":{{"servers":[{{"address":"127.0.0.1","port":{}}}]}}}}{}]}})",
        port, extra);
  };
  servers.setState(
      {{"nodes",
        {{"rows",
          {{{"id", 1}, {"config", node("")}},
           {{"id", 2}, {"config", node(R"(,{"protocol":"blackhole","tag":"target"})")}}}}}}});
  mgr.seedForTest(7);
  mgr.LoadConfig(ctx);
  // Node 2 is tried with an upstream while the list is loaded, and there its own "target" collides
  // with the outbound added for the chain.
  EXPECT_TRUE(
      logs->has("[zorv] node id=2 refused: chained to a socks5 upstream: load vv config: "
                "outbounds: duplicate tag \"target\""));

  setRegionFlagsForTest(false, false);
  InstallCoreEngine();
  // The source calls into this fixture's manager, so it has to be removed before the fixture is
  // destroyed.
  SetBaseConfigSource([this] { return mgr.GetConfig(); });
  const config::ProxyConfig chained{(*upstream)->addr(), "", "", "socks5"};
  // Repeated with a new TunnelManager each time, so a node 2 left in the list would have many
  // chances to be picked and fail.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    proxy::TunnelManager tm(std::make_shared<const config::ProxyConfig>(chained));
    auto got = proxy::testing::runSync([&]() -> boost::asio::awaitable<std::string> {
      auto t = co_await tm.Connect(origin.addr());
      // Returns the error as the result, so a failed connection shows its cause in the comparison
      // below.
      if (!t) co_return t.error().text();
      co_await t->conn->write_all("hello\n");
      std::string line;
      std::array<char, 64> buf;
      // A read may deliver part of the line, so reading goes on until the line break or a failed
      // read.
      while (line.find('\n') == std::string::npos) {
        auto n = co_await t->conn->read_some(buf);
        if (!n) break;
        line.append(buf.data(), *n);
      }
      t->conn->close();
      co_return line;
    }());
    EXPECT_EQ(got, "echo:hello\n");
  }
  // Clears the process-wide source and engine factory, which would otherwise carry over into later
  // tests.
  SetBaseConfigSource(nullptr);
  proxy::SetEngineFactory(nullptr);
}

TEST_F(ConfigMgrTest, NoExitCountryEverSkipsTheRound) {
  // An empty country code counts as a failed lookup. No earlier country is held to fall back on,
  // so the node service must not be asked.
  servers.setState({{"exit", {{"body", {{"country_code", ""}}}}}});
  mgr.LoadConfig(ctx);
  EXPECT_TRUE(logs->has("[zorv] ip lookup: empty country_code from ip lookup"));
  EXPECT_TRUE(logs->has("[zorv] no cached exit country, skip this round"));
  EXPECT_TRUE(servers.requests("remote").empty());
}

TEST_F(ConfigMgrTest, RunRefreshesAtOnceAndOnEveryTickUntilCancelled) {
  servers.setState({{"nodes", {{"rows", {{{"id", 1}, {"config", kGoodConfig}}}}}}});
  // A short interval lets several ticks pass within the test.
  mgr.setIntervalForTest(std::chrono::milliseconds(50));
  auto runCtx = Context::withCancel(ctx);
  // Both are shared with the runner thread, hence atomic.
  std::atomic<bool> inUse{false};
  std::atomic<int> asked{0};
  std::jthread runner([&] {
    mgr.Run(runCtx, [&] {
      ++asked;
      return inUse.load();
    });
  });
  // Two calls of the predicate prove that ticks go by; while it answers false no request may reach
  // the service.
  EXPECT_TRUE(testsupport::waitFor([&] { return asked >= 2; }));
  EXPECT_TRUE(servers.requests("remote").empty());
  inUse = true;
  // Two requests show that refreshing continues after the first one.
  EXPECT_TRUE(testsupport::waitFor([&] { return servers.requests("remote").size() >= 2; }));
  // Cancelling ends Run; the join would wait forever without it. The node count is read after the
  // join, when the runner no longer touches the manager.
  runCtx->cancel();
  runner.join();
  EXPECT_EQ(mgr.nodeCountForTest(), 1u);
}

}  // namespace
}  // namespace zorv::vv
