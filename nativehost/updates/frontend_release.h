#pragma once

// Where the shell's signed page releases come from: "native:frontendManifest" answers the signed
// manifest text of the newest release, "native:frontendPackage" downloads its package into the
// shell's update store and answers the token naming the ".download" file. The shell verifies
// both; this side only fetches, over verified TLS and within size caps.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "nativehost/host/engine_channels.h"

namespace nativehost {

struct FrontendReleaseLimits {
  std::size_t max_manifest_bytes = 16 * 1024;
  std::size_t max_package_bytes = 64 * 1024 * 1024;
  long timeout_ms = 80'000;  // within the shell's wait for an answer
};

// The release origin: $QUENLARK_RELEASE_ORIGIN when set, else the built-in one; nothing when
// neither is an http(s) origin.
std::optional<std::string> configured_release_origin();

// The update store of this shell version under the shell's data root.
std::filesystem::path frontend_update_store(const std::filesystem::path& data_root);

class FrontendRelease {
 public:
  // Without an origin both channels are refused with "RELEASE_ORIGIN_NOT_CONFIGURED".
  FrontendRelease(std::optional<std::string> origin, std::filesystem::path store,
                  FrontendReleaseLimits limits = {});

  Reply manifest();
  Reply package();

 private:
  std::optional<std::string> origin_;
  std::filesystem::path store_;
  FrontendReleaseLimits limits_;
};

}  // namespace nativehost
