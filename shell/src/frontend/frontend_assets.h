#pragma once

// Serving the installed frontend release: the asset provider that answers page paths from the
// installed bundle in place of the built-in pages, and the hardening of the responses the main
// window gets while frontend updates are on.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/src/bridge/context.h"
#include "shell/src/frontend/frontend_package.h"

namespace shell {

// Either nothing or one bundle, behind a reader-writer lock. The update state replaces it
// (holding its own mutex first); the asset provider only reads it.
class InstalledFrontend {
 public:
  // Installs `bundle`, or uninstalls with nothing; whatever was installed is dropped.
  void replace(std::optional<FrontendBundle> bundle);
  bool has_bundle() const;
  // Calls `fn` with the installed bundle, or null, under the read lock; keep it short and copy
  // out what must outlive the call.
  template <class Fn>
  auto with_bundle(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(bundle_ ? &*bundle_ : static_cast<const FrontendBundle*>(nullptr));
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<FrontendBundle> bundle_;
};

// An asset key that may be answered from a release: at least "/quenlark/" and beginning with it.
bool is_page_path(std::string_view key);

// The built-in provider with the installed release in front of it: while a bundle is installed,
// every page path is answered from the bundle alone (a file only the built-in pages have is not
// found); other keys, and every key while none is installed, go to the built-in provider.
class FrontendAssets : public AssetProvider {
 public:
  FrontendAssets(std::shared_ptr<const AssetProvider> built_in,
                 std::shared_ptr<const InstalledFrontend> installed);
  std::optional<AssetFile> get(std::string_view key) const override;

 private:
  std::shared_ptr<const AssetProvider> built_in_;
  std::shared_ptr<const InstalledFrontend> installed_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Forbids caching ("Cache-Control: no-store", replacing every earlier value) and takes
// 'unsafe-inline' out of the script-src directive of the first Content-Security-Policy header,
// so the window always shows the installed release and that release runs no inline script.
void harden_frontend_response(HeaderList& headers);

// The policy value with 'unsafe-inline' left out of its script-src directive; the value
// unchanged when it holds a byte other than tab or printable ASCII.
std::string harden_script_policy(std::string_view policy);

}  // namespace shell
