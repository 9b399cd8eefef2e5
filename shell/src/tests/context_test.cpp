/*
 * Pins down exact values and decisions that the page and the native side both depend on: the
 * content security policy, the built context, which window and URL may call which command, the
 * build flavours, the start-up switches, payment windows and the bridge scripts. The tests call
 * plain functions and compare their results. The access, page and flavour rules are tables, and
 * SCOPED_TRACE names the row that fails.
 */
#include "shell/src/bridge/context.h"

#include <gtest/gtest.h>

#include "shell/src/base/generated.h"
#include "shell/src/bridge/bridge.h"
#include "shell/src/bridge/commands.h"
#include "shell/src/window/flavour.h"
#include "shell/src/window/pages.h"
#include "shell/src/window/payment.h"
#include "shell/src/window/startup.h"

namespace shell {
namespace {

TEST(Context, PolicyBytesInDirectiveOrder) {
  // Six different origins, so that two of them swapped in a directive would change the text. The
  // third must appear with its /captcha-frontend/ path, and the last three only in connect-src.
  CspOrigins o{"https://c1.test",  "https://c2.test",      "https://c3.test",
               "https://api.test", "https://*.store.test", "https://*.cdn.test"};
  EXPECT_EQ(content_security_policy(o),
            "default-src 'self'; "
            "script-src 'self' https://c1.test https://c2.test https://c3.test/captcha-frontend/ "
            "'unsafe-inline'; "
            "style-src 'self' 'unsafe-inline'; "
            "style-src-elem 'self' 'unsafe-inline' https://c2.test "
            "https://c3.test/captcha-frontend/; "
            "style-src-attr 'unsafe-inline'; "
            "img-src 'self' https: data:; "
            "font-src 'self' data:; "
            "connect-src 'self' data: https://api.test https://*.store.test https://*.cdn.test; "
            "frame-src 'none'; "
            "object-src 'none'; "
            "base-uri 'self'; "
            "form-action 'none'");
}

TEST(Context, BuiltContextValues) {
  AppContext c = build_context();
  EXPECT_EQ(c.product_name, "Quenlark");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.package_name, "quenlark-desktop");
  EXPECT_EQ(c.deep_link_schemes,
            std::vector<std::string>{std::string(deep_link_scheme(c.identifier))});
  EXPECT_EQ(c.csp, content_security_policy(built_csp_origins()));
  // The hex escape ends at 89 because P is not a hex digit, so this compares the first four bytes
  // of the PNG signature.
  EXPECT_TRUE(c.icon_png.starts_with("\x89PNG"));
  EXPECT_TRUE(c.tray_idle_png.starts_with("\x89PNG"));
  EXPECT_TRUE(c.tray_connected_png.starts_with("\x89PNG"));
  EXPECT_NE(c.tray_idle_png, c.tray_connected_png);
  ASSERT_TRUE(c.assets->get("/quenlark/index.html"));
  EXPECT_EQ(c.assets->get("/quenlark/index.html")->mime_type, "text/html");
  // The same file without the /quenlark prefix must not be found.
  EXPECT_FALSE(c.assets->get("/index.html"));
}

TEST(Context, PageResponsesCarryThePolicy) {
  AppContext c = build_context();
  auto r =
      serve_page_request(c, {std::string(kPageOrigin) + "/quenlark/", "/quenlark/", "GET", "main"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.mime_type, "text/html");
  ASSERT_FALSE(r.headers.empty());
  // The policy must be the first header and the same text as in the context.
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", c.csp}));
  EXPECT_EQ(serve_page_request(c, {"", "/quenlark/missing.js", "GET", "main"}).status, 404);
}

// Runs 23 rows for four identifiers, 92 checks. Port 5187 is where the two columns part: the
// diagnostics window may use the diagnostics page there only in the source build, while the main
// window may use it in each build.
TEST(Context, AccessTable) {
  const std::string own = std::string(kPageOrigin);
  struct Case {
    std::string window, url, command;
    bool other;   // every other build
    bool source;  // the source build
  };
  const std::string diag = "/quenlark/diagnostics.html";
  const std::vector<Case> cases = {
      {"main", own + "/quenlark/index.html", "desktop_command", true, true},
      {"main", own + "/anything", "plugin:event|listen", true, true},
      {"main", "http://127.0.0.1:5187/x", "plugin:event|unlisten", true, true},
      {"main", "http://127.0.0.1:5175/quenlark/", "desktop_command", true, true},
      {"main", "http://127.0.0.1:5176/quenlark/", "desktop_command", false, false},
      {"main", "https://127.0.0.1:5187/quenlark/", "desktop_command", false, false},
      {"main", own + "/quenlark/index.html", "plugin:window|close", false, false},
      {"main", own + "/quenlark/index.html", "plugin:tray|new", false, false},
      {"diagnostics", own + diag, "desktop_command", true, true},
      {"diagnostics", "http://127.0.0.1:5175" + diag, "desktop_command", true, true},
      {"diagnostics", "http://127.0.0.1:5175/quenlark/index.html", "desktop_command", false, false},
      {"diagnostics", "http://127.0.0.1:5187" + diag, "desktop_command", false, true},
      {"diagnostics", "http://127.0.0.1:5187" + diag, "plugin:event|listen", false, true},
      {"diagnostics", "http://127.0.0.1:5187" + diag, "plugin:event|unlisten", false, true},
      {"diagnostics", "http://127.0.0.1:5187" + diag, "plugin:window|close", false, false},
      {"diagnostics", "http://127.0.0.1:5187/quenlark/index.html", "desktop_command", false, false},
      {"diagnostics", "http://127.0.0.1:5187/quenlark/", "desktop_command", false, false},
      {"diagnostics", "https://127.0.0.1:5187" + diag, "desktop_command", false, false},
      {"main", "http://127.0.0.1:5187" + diag, "desktop_command", true, true},
      {"payment-4131", "http://127.0.0.1:5187" + diag, "desktop_command", false, false},
      {"payment-4131", own + "/quenlark/index.html", "desktop_command", false, false},
      {"payment-4131", "https://pay.example/", "plugin:event|listen", false, false},
      {"main", "not a url", "desktop_command", false, false},
  };
  // The last identifier belongs to no known build and must follow the same column as production
  // and dev.
  for (const auto identifier : {kProductionIdentifier, kDevIdentifier, kSourceIdentifier,
                                std::string_view("com.quenlark.desktop.other")}) {
    const Flavour flavour = flavour_of(identifier);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(identifier) + " " + c.window + " " + c.url + " " + c.command);
      EXPECT_EQ(access_allowed(flavour, c.window, c.url, c.command),
                flavour == Flavour::Source ? c.source : c.other);
    }
  }
}

TEST(Pages, TrustedPageUrls) {
  const std::string own = std::string(kPageOrigin);
  struct Case {
    std::string url;
    bool want;
  };
  // The path must begin with /quenlark/ including the last slash, so /quenlark and /quenlarkx/
  // both fail. User info is refused even with an empty user name, a missing port is not filled in,
  // and localhost does not stand for 127.0.0.1. The case of the scheme does not matter.
  const std::vector<Case> cases = {
      {own + "/quenlark/index.html#/login", true},
      {own + "/quenlark/", true},
      {own + "/quenlark", false},
      {own + "/quenlarkx/", false},
      {"quenlark-app://user@localhost/quenlark/", false},
      {"quenlark-app://:pw@localhost/quenlark/", false},
      {"quenlark-app://other/quenlark/", false},
      {"http://127.0.0.1:5187/quenlark/#/login", true},
      {"http://127.0.0.1:5175/quenlark/diagnostics.html", true},
      {"HTTP://127.0.0.1:5175/quenlark/", true},
      {"http://127.0.0.1/quenlark/", false},
      {"http://localhost:5187/quenlark/", false},
      {"http://127.0.0.1:5187/other/", false},
      {"quenlark://oauth2-callback/quenlark/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_trusted_page_url(c.url), c.want);
  }
}

TEST(Flavour, IdentifiersAreComparedExactly) {
  struct Case {
    std::string_view identifier;
    Flavour flavour;
    std::string_view scheme;
    bool diagnostics;
  };
  // A wrong capital or a trailing space gives Flavour::None, which has the production scheme and
  // no diagnostics.
  const Case cases[] = {
      {"com.quenlark.desktop", Flavour::Production, "quenlark", false},
      {"com.quenlark.desktop.dev", Flavour::Dev, "quenlark-dev", true},
      {"com.quenlark.desktop.source", Flavour::Source, "quenlark-source", true},
      {"com.quenlark.desktop.Dev", Flavour::None, "quenlark", false},
      {"com.quenlark.desktop ", Flavour::None, "quenlark", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(flavour_of(c.identifier), c.flavour);
    EXPECT_EQ(deep_link_scheme(c.identifier), c.scheme);
    EXPECT_EQ(diagnostics_allowed(c.identifier), c.diagnostics);
  }
}

TEST(Flavour, CommandLineSwitches) {
  using V = std::vector<std::string>;
  EXPECT_EQ(read_command_line(V{"p", "--validate-native"}).mode, RunMode::ValidateNative);
  EXPECT_EQ(read_command_line(V{"p", "--validate-native", "--validate-credential-child"}).mode,
            RunMode::ValidateNative);
  EXPECT_EQ(read_command_line(V{"p", "--validate-credential-child"}).mode,
            RunMode::ValidateCredentialChild);
  // The mode is read from the argument right after the program name: behind --x the switch has no
  // effect, and in first place it is taken for the program itself.
  EXPECT_EQ(read_command_line(V{"p", "--x", "--validate-native"}).mode, RunMode::Normal);
  EXPECT_EQ(read_command_line(V{"--validate-native"}).mode, RunMode::Normal);
  EXPECT_TRUE(read_command_line(V{"p", "--validate-renderer-restart"}).renderer_validation);
  // The same argument gives two answers: read_command_line does not accept the unknown ending,
  // while has_validate_renderer_flag accepts a longer text that begins with the switch.
  EXPECT_FALSE(read_command_line(V{"p", "--validate-renderer-x"}).renderer_validation);
  EXPECT_TRUE(has_validate_renderer_flag(V{"p", "--validate-renderer-x"}));
  EXPECT_FALSE(has_validate_renderer_flag(V{"p", "--validate-rendere"}));
  EXPECT_FALSE(has_validate_renderer_restart_flag(V{"p", "--validate-renderer"}));
  EXPECT_TRUE(read_command_line(V{"p", "--loopback-preview"}).loopback_preview);
}

TEST(Startup, FrontendReleaseKeyOnlyInProductionOutsideValidation) {
  const std::string key384(512, 'A');  // 512 base64 characters, 384 zero bytes
  // The 508 characters give 381 bytes and AA== one more, so this key decodes to 382 bytes: valid
  // base64, but two short of the 384 that are accepted below.
  const std::string key381 = std::string(508, 'A') + "AA==";
  EXPECT_TRUE(frontend_update_config(kProductionIdentifier, false, key384));
  EXPECT_EQ(frontend_update_config(kProductionIdentifier, false, key384)->channel, "prod");
  EXPECT_FALSE(frontend_update_config(kProductionIdentifier, true, key384));
  EXPECT_FALSE(frontend_update_config(kDevIdentifier, false, key384));
  EXPECT_FALSE(frontend_update_config(kProductionIdentifier, false, key381));
  EXPECT_FALSE(frontend_update_config(kProductionIdentifier, false, ""));
  // The length of 512 is right, so the refusal comes from the character outside the base64
  // alphabet.
  EXPECT_FALSE(frontend_update_config(kProductionIdentifier, false, std::string(511, 'A') + "!"));
}

TEST(Startup, Base64) {
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64("aGkh"), "hi!");
  EXPECT_EQ(decode_base64("aA=="), "h");
  // An empty text decodes to an empty value, which is not the same as the failures below.
  EXPECT_EQ(decode_base64(""), "");
  // Refused in turn: a length that is not a multiple of four, padding inside a group, data after
  // padding, and a space.
  EXPECT_FALSE(decode_base64("aGk"));
  EXPECT_FALSE(decode_base64("a=Gk"));
  EXPECT_FALSE(decode_base64("aA==aGkh"));
  EXPECT_FALSE(decode_base64("aG k"));
}

TEST(Payment, LabelsAndUrls) {
  // The label is the hex of the order's bytes: A is 41 and 1 is 31.
  EXPECT_EQ(payment_window_label("A1"), "payment-4131");
  // An order may have up to 256 bytes: 8 characters of payment- and 2 for each byte make 520. The
  // byte 0xff is negative where char is signed, so a conversion that widens it wrongly would
  // change the length.
  EXPECT_EQ(payment_window_label(std::string(256, '\xff'))->size(), 520u);
  EXPECT_EQ(payment_window_label(std::string(257, 'a')).error(), "INVALID_ORDER");
  EXPECT_EQ(payment_window_label("").error(), "INVALID_ORDER");
  EXPECT_TRUE(allow_payment_url("https://pay.example/x?y=1"));
  EXPECT_TRUE(allow_payment_url("http://pay.example/"));
  EXPECT_FALSE(allow_payment_url("javascript:alert(1)"));
  EXPECT_FALSE(allow_payment_url("file:///etc/passwd"));
  EXPECT_FALSE(allow_payment_url("https://user@pay.example/"));
  EXPECT_FALSE(allow_payment_url("/relative"));
  // At least one character must follow payment- for the label to count as a payment window.
  EXPECT_TRUE(payment_window_open({"main", "payment-41"}));
  EXPECT_FALSE(payment_window_open({"main", "payment-"}));
}

TEST(Bridge, ScriptCarriesTablesAndNoPlaceholders) {
  std::string_view script = generated::kBridgeScriptTemplate;
  EXPECT_NE(script.find("__QUENLARK_BRIDGE_TOKEN__"), std::string_view::npos);
  // Searched with the quotes, so a command whose name is only part of a longer one is not found by
  // mistake.
  for (auto c : DESKTOP_COMMANDS)
    EXPECT_NE(script.find("\"" + std::string(c) + "\""), std::string_view::npos) << c;
  EXPECT_NE(script.find(std::string(kPageOrigin)), std::string_view::npos);
}

TEST(Bridge, TokensFilledAndEventsCarryOnlyTheEventToken) {
  const std::string script = bridge_script();
  EXPECT_EQ(script.find("__QUENLARK_"), std::string::npos);
  EXPECT_NE(script.find(bridge_token()), std::string::npos);
  // The two tokens must differ, since the event script below may carry only the second; with one
  // shared value it would hold the bridge token too.
  EXPECT_NE(bridge_token(), bridge_event_token());
  EXPECT_EQ(bridge_token().size(), 64u);
  const std::string event = bridge_event_script("app:updateState", R"([{"a":"</script>"}])");
  EXPECT_EQ(event.find(bridge_token()), std::string::npos);
  EXPECT_NE(event.find(bridge_event_token()), std::string::npos);
  // The payload must appear byte for byte, right after the channel name and a comma.
  EXPECT_NE(event.find(R"("app:updateState",[{"a":"</script>"}])"), std::string::npos);
}

}  // namespace
}  // namespace shell
