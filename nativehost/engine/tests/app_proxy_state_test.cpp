/*
 * Checks the helpers around the engine service without starting an engine: reading connect input,
 * saving and reading back a connection, listing enabled executables, and parsing the port line,
 * the control API's answers and query text. Tables of cases run in a loop, where SCOPED_TRACE
 * names the row that failed.
 */
#include "nativehost/engine/app_proxy_state.h"

#include <gtest/gtest.h>

#include "nativehost/engine/control_client.h"
#include "nativehost/engine/supervisor.h"

namespace nativehost::engine {
namespace {

using nlohmann::json;

json input(json proxy) {
  return {{"target", {{"key", "static:static-ai:7"}, {"label", "127.0.0.1"}}}, {"proxy", proxy}};
}

TEST(AppProxyState, ConnectInputTakesOnlyHttpAndSocks5Upstreams) {
  struct Case {
    json in;
    bool ok;
  };
  // The protocol is trimmed and its case ignored, so " HTTP " passes, while a user part inside
  // addr, a numeric addr or a missing target is refused.
  const Case cases[] = {
      {input({{"addr", "127.0.0.1:1080"},
              {"user_name", "u"},
              {"password", "p"},
              {"protocol", "socks5"}}),
       true},
      {input({{"addr", "[::1]:8080"}, {"protocol", " HTTP "}}), true},
      {input({{"addr", "127.0.0.1:1080"}, {"protocol", "noproxy"}}), false},
      {input({{"addr", "127.0.0.1:1080"}, {"protocol", "ftp"}}), false},
      {input({{"addr", ""}, {"protocol", "http"}}), false},
      {input({{"addr", "u@127.0.0.1:1080"}, {"protocol", "http"}}), false},
      {input({{"addr", 1080}, {"protocol", "http"}}), false},
      {json{{"proxy", {{"addr", "127.0.0.1:1"}, {"protocol", "http"}}}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto got = parse_connect_input(c.in);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error(), "APP_PROXY_UPSTREAM_INVALID");
    }
  }
  auto got = parse_connect_input(input({{"addr", "h:1"}, {"protocol", "Socks5"}}));
  ASSERT_TRUE(got);
  // The object's keys come out sorted, so the text can be compared; absent credentials turn into
  // empty strings and "Socks5" into lower case.
  EXPECT_EQ(got->proxy.record().dump(),
            R"({"addr":"h:1","password":"","protocol":"socks5","user_name":""})");
}

TEST(AppProxyState, SavedConnectionKeepsNoCredentials) {
  SavedConnection s;
  s.userId = "1001";
  s.target = {{"key", "static:static-ai:7"}};
  s.routes = json::array(
      {{{"id", "r1"}, {"enabled", true}, {"input", {{"proxy", {{"password", "secret-pass"}}}}}}});
  s.connected = true;
  auto text = to_json(s).dump();
  // The secret sits deep in a route's input, so searching the whole text shows that it is removed
  // there too.
  EXPECT_EQ(text.find("secret-pass"), std::string::npos) << text;
  auto back = parse_saved_connection(json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->connected);
  EXPECT_EQ(back->routes[0]["id"], "r1");
}

TEST(AppProxyState, SavedConnectionOfOtherShapesIsIgnoredOrCorrected) {
  EXPECT_FALSE(parse_saved_connection(json::parse(R"({"userId": 5})")));
  EXPECT_FALSE(parse_saved_connection(json::parse("[]")));
  auto s = parse_saved_connection(
      json::parse(R"({"userId":"1","mode":"other","connected":"yes","target":{"key":"k"}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, "application");
  // Only a real boolean counts as connected; the text "yes" reads as false.
  EXPECT_FALSE(s->connected);
  // Connected without a target cannot be restored.
  EXPECT_FALSE(
      parse_saved_connection(json::parse(R"({"userId":"1","connected":true})"))->connected);
}

TEST(AppProxyState, EnabledExecutablesAreNormalisedOnceInOrder) {
  auto apps = json::parse(R"([
    {"executable": " Cursor ", "enabled": true},
    {"executable": "claude", "enabled": false},
    {"executable": "cursor", "enabled": true},
    {"executable": "ChatGPT", "enabled": true},
    {"executable": "", "enabled": true},
    {"executable": "x", "enabled": "true"}
  ])");
  // The first and third entries are the same once trimmed and put in lower case, so one stays; the
  // last has a string for enabled and does not count.
  EXPECT_EQ(enabled_executables(apps), (std::vector<std::string>{"cursor", "chatgpt"}));
}

TEST(AppProxyState, PortLineIsTheEnginesAnnouncementOnly) {
  struct Case {
    std::string_view line;
    std::optional<int> want;
  };
  // A trailing carriage return is tolerated, a leading space is not, and 0 and 70000 fall outside
  // 1 to 65535.
  const Case cases[] = {{"local_http_port=8123", 8123},
                        {"local_http_port=8123\r", 8123},
                        {"local_http_port=0", std::nullopt},
                        {"local_http_port=70000", std::nullopt},
                        {"local_http_port=12x", std::nullopt},
                        {" local_http_port=1", std::nullopt},
                        {"[ALERT] fixed port bind failed", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_port_line(c.line), c.want);
  }
}

TEST(AppProxyState, EnvelopeCarriesDataOrTheEnginesMessage) {
  struct Case {
    long status;
    std::string_view body;
    std::string want;  // data dump, or "!" + error
  };
  // An error reads as the envelope's message, or as its code when the message is empty; the last
  // row shows that code 0 under HTTP 502 is still an error.
  const Case cases[] = {
      {200, R"({"code":0,"message":"success","data":{"port":5}})", R"({"port":5})"},
      {200, R"({"code":0,"message":"success"})", "null"},
      {404, R"({"code":2,"message":"proxy port 9 does not exist","data":null})",
       "!proxy port 9 does not exist"},
      {500, R"({"code":3,"message":"","data":null})", "!code 3"},
      {404, "404 page not found", "!HTTP 404 without an envelope"},
      {502, R"({"code":0,"data":1})", "!HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parse_envelope(c.status, c.body);
    EXPECT_EQ(got ? got->dump() : "!" + got.error(), c.want);
  }
}

TEST(AppProxyState, QueryValuesAreEscaped) {
  // The é is two UTF-8 bytes, C3 and A9, and each is escaped on its own.
  EXPECT_EQ(query_escape("10 01&x=é"), "10%2001%26x%3D%C3%A9");
}

}  // namespace
}  // namespace nativehost::engine
