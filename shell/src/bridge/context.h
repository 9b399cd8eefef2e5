#pragma once

// The compiled-in application context: configuration values, the content-security policy,
// the access table for page commands, the window icon and the embedded pages.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/ui/host.h"
#include "shell/src/window/flavour.h"

namespace shell {

inline constexpr std::string_view kProductName = "Quenlark";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kPackageName = "quenlark-desktop";

// One embedded file, served under its path ("/quenlark/index.html").
struct Asset {
  std::string_view path;
  std::string_view mime_type;
  std::string_view bytes;
};

// A file as a provider answers it: an owned copy, so that a provider may drop its source (an
// installed release being replaced) while the response is still on its way.
struct AssetFile {
  std::string mime_type;
  std::string bytes;
};

// Answers the page files of our scheme; the frontend release layer wraps it. Called from the
// host's request-serving threads.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<AssetFile> get(std::string_view path) const = 0;
};

// The files the build embedded (generated from a folder by the build).
class EmbeddedAssets : public AssetProvider {
 public:
  explicit EmbeddedAssets(std::span<const Asset> files) : files_(files) {}
  std::optional<AssetFile> get(std::string_view path) const override;

 private:
  std::span<const Asset> files_;
};

// The outside origins of the policy; build settings.
struct CspOrigins {
  std::string captcha_script_1;  // content network, scripts only
  std::string captcha_script_2;  // content network, scripts and style elements
  std::string captcha_script_3;  // content network, limited to /captcha-frontend/
  std::string service;           // the product's service
  std::string captcha_storage;   // wildcard origin of the captcha cloud storage
  std::string captcha_network;   // wildcard origin of the captcha content network
};

// The policy, directives in their fixed order, separated by "; ".
std::string content_security_policy(const CspOrigins& origins);
const CspOrigins& built_csp_origins();

// Whether a page at `url` in window `window_label` may call `command` in a build of `flavour`
// (the host's gate in front of the dispatcher's own, narrower checks). Payment and other
// windows get nothing.
bool access_allowed(Flavour flavour, std::string_view window_label, std::string_view url,
                    std::string_view command);

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<std::string> deep_link_schemes;
  std::string csp;
  // PNG bytes of the default window icon; empty when the build has none.
  std::string icon_png;
  // The tray's icons, the product's mark idle and connected; empty: the window icon.
  std::string tray_idle_png;
  std::string tray_connected_png;
  std::shared_ptr<const AssetProvider> assets;
};

// The context of this build (identifier and scheme from the build flavour).
AppContext build_context();

// The context for `identifier`, over the given pages and icon; for tests and the builder.
AppContext make_context(std::string_view identifier, std::span<const Asset> pages,
                        std::string icon_png);

// A response of our scheme for the built-in pages: the file with its type, the policy and
// no-cache headers, or 404.
ui::SchemeResponse serve_page_request(const AppContext& context, const ui::SchemeRequest& request);

}  // namespace shell
