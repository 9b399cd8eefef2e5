/*
 * Assembles the application context from embedded files and build-time settings, serves page
 * requests from it, and decides which window and page may use a bridge command. build_context
 * gathers the icons and passes the pages to make_context, which also builds the content security
 * policy. serve_page_request later sends that policy with each file it finds. access_allowed works
 * apart from the context, on a constant table of grants.
 */
#include "shell/src/bridge/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "shell/src/base/generated.h"
#include "shell/src/base/url.h"
#include "shell/src/bridge/commands.h"
#include "shell/src/window/flavour.h"

#ifndef QUENLARK_BUNDLE_IDENTIFIER
// This and the policy origins below are defaults; a definition given by the build takes
// precedence.
#define QUENLARK_BUNDLE_IDENTIFIER "com.quenlark.desktop"
#endif
#ifndef QUENLARK_CSP_CAPTCHA_SCRIPT_1
#define QUENLARK_CSP_CAPTCHA_SCRIPT_1 "https://o.alicdn.com"
#endif
#ifndef QUENLARK_CSP_CAPTCHA_SCRIPT_2
#define QUENLARK_CSP_CAPTCHA_SCRIPT_2 "https://g.alicdn.com"
#endif
#ifndef QUENLARK_CSP_CAPTCHA_SCRIPT_3
#define QUENLARK_CSP_CAPTCHA_SCRIPT_3 "https://cdn.aliyuncs.com"
#endif
#ifndef QUENLARK_CSP_SERVICE
#define QUENLARK_CSP_SERVICE "https://api.quenlark.com"
#endif
#ifndef QUENLARK_CSP_CAPTCHA_STORAGE
#define QUENLARK_CSP_CAPTCHA_STORAGE "https://*.aliyuncs.com"
#endif
#ifndef QUENLARK_CSP_CAPTCHA_NETWORK
#define QUENLARK_CSP_CAPTCHA_NETWORK "https://*.alicdn.com"
#endif

namespace shell {

// The path must equal the key exactly, with its leading slash. The result holds copies, so the
// caller may move from it.
std::optional<AssetFile> EmbeddedAssets::get(std::string_view path) const {
  auto it = std::ranges::find(files_, path, &Asset::path);
  if (it == files_.end()) return std::nullopt;
  return AssetFile{std::string(it->mime_type), std::string(it->bytes)};
}

std::string content_security_policy(const CspOrigins& o) {
  // The closing slash makes the policy match everything below that directory, so the third script
  // origin is admitted for this path only, while the first two are admitted whole.
  const std::string captcha_path = o.captcha_script_3 + "/captcha-frontend/";
  return fmt::format(
      "default-src 'self'; "
      "script-src 'self' {0} {1} {2} 'unsafe-inline'; "
      "style-src 'self' 'unsafe-inline'; "
      "style-src-elem 'self' 'unsafe-inline' {1} {2}; "
      "style-src-attr 'unsafe-inline'; "
      "img-src 'self' https: data:; "
      "font-src 'self' data:; "
      "connect-src 'self' data: {3} {4} {5}; "
      "frame-src 'none'; "
      "object-src 'none'; "
      "base-uri 'self'; "
      "form-action 'none'",
      o.captcha_script_1, o.captcha_script_2, captcha_path, o.service, o.captcha_storage,
      o.captcha_network);
}

const CspOrigins& built_csp_origins() {
  // The order must follow the fields of CspOrigins, since the values are assigned by position.
  static const CspOrigins origins{
      QUENLARK_CSP_CAPTCHA_SCRIPT_1, QUENLARK_CSP_CAPTCHA_SCRIPT_2, QUENLARK_CSP_CAPTCHA_SCRIPT_3,
      QUENLARK_CSP_SERVICE,          QUENLARK_CSP_CAPTCHA_STORAGE,  QUENLARK_CSP_CAPTCHA_NETWORK,
  };
  return origins;
}

namespace {

// Which pages of which window may use the granted commands. An empty path admits every page
// of the origin.
struct Grant {
  std::string_view window;
  std::string_view origin;
  std::string_view path;
  // When set, the grant counts only for Flavour::Source.
  bool source_only = false;
};

constexpr std::array kGrants = {
    Grant{"main", kPageOrigin, ""},
    Grant{"main", "http://127.0.0.1:5187", ""},
    Grant{"main", "http://127.0.0.1:5175", ""},
    Grant{"diagnostics", kPageOrigin, ""},
    Grant{"diagnostics", "http://127.0.0.1:5175", "/quenlark/diagnostics.html"},
    // Where the diagnostics window points when the main window shows the loopback preview.
    Grant{"diagnostics", "http://127.0.0.1:5187", "/quenlark/diagnostics.html", true},
};

constexpr std::array<std::string_view, 3> kGrantedCommands = {
    "desktop_command", "plugin:event|listen", "plugin:event|unlisten"};

}  // namespace

bool access_allowed(Flavour flavour, std::string_view window_label, std::string_view url,
                    std::string_view command) {
  if (std::ranges::find(kGrantedCommands, command) == kGrantedCommands.end()) return false;
  auto parsed = parse_url(url);
  if (!parsed) return false;
  const std::string origin = parsed->origin();
  return std::ranges::any_of(kGrants, [&](const Grant& g) {
    return g.window == window_label && g.origin == origin &&
           (g.path.empty() || g.path == parsed->path) &&
           (!g.source_only || flavour == Flavour::Source);
  });
}

AppContext make_context(std::string_view identifier, std::span<const Asset> pages,
                        std::string icon_png) {
  AppContext c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = identifier;
  c.package_name = kPackageName;
  c.deep_link_schemes = {std::string(deep_link_scheme(identifier))};
  c.csp = content_security_policy(built_csp_origins());
  c.icon_png = std::move(icon_png);
  c.assets = std::make_shared<EmbeddedAssets>(pages);
  return c;
}

AppContext build_context() {
  std::string icon;
  EmbeddedAssets resources(generated::resources());
  // A resource that is not found leaves its image empty instead of failing the start.
  if (auto a = resources.get("/icon.png")) icon = a->bytes;
  auto c = make_context(QUENLARK_BUNDLE_IDENTIFIER, generated::pages(), std::move(icon));
  if (auto a = resources.get("/tray-idle.png")) c.tray_idle_png = a->bytes;
  if (auto a = resources.get("/tray-connected.png")) c.tray_connected_png = a->bytes;
  return c;
}

ui::SchemeResponse serve_page_request(const AppContext& context, const ui::SchemeRequest& request) {
  ui::SchemeResponse r;
  // The webview hands the path as written in the URL; page files are keyed by their bytes.
  std::string path = percent_decode(request.path);
  // A directory stands for its index page: "/quenlark/" becomes "/quenlark/index.html". This
  // follows the decoding, so a final "%2F" counts as a slash too.
  if (path.ends_with('/')) path += "index.html";
  auto asset = context.assets ? context.assets->get(path) : std::nullopt;
  if (!asset) {
    r.status = 404;
    r.mime_type = "text/plain";
    r.body = "not found";
    r.headers = {{"Cache-Control", "no-store"}};
    return r;
  }
  r.mime_type = std::move(asset->mime_type);
  r.body = std::move(asset->bytes);
  // The policy is sent as a header with every file found, whatever its type; the 404 answer above
  // goes without it.
  r.headers = {{"Content-Security-Policy", context.csp},
               {"Cache-Control", "no-cache"},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

}  // namespace shell
