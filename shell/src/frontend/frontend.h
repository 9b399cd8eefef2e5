#pragma once

// The seam to the signed frontend releases: what the dispatcher calls of the frontend
// attempts, their confirmation and the update task. Present only when the build accepted its
// frontend release key at start-up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_common/result.h"
#include "shell/src/frontend/frontend_assets.h"

namespace shell {

class FrontendUpdates {
 public:
  virtual ~FrontendUpdates() = default;
  // The "frontendAttempt" number of a page URL, if it carries one.
  virtual std::optional<std::uint64_t> attempt_from_url(std::string_view url) const = 0;
  // The page URL with "frontendAttempt" set to `attempt` (or removed).
  virtual std::string attempt_url(std::string_view url,
                                  std::optional<std::uint64_t> attempt) const = 0;
  // The page reports that attempt `n` (or none) started.
  virtual std::expected<void, ErrorCode> confirm_attempt(std::optional<std::uint64_t> n) = 0;
  // True when release `n` was installed as an attempt; false when there is nothing to apply.
  virtual std::expected<bool, ErrorCode> begin_attempt(std::uint64_t n) = 0;
  virtual void abandon_attempt(std::uint64_t n) = 0;
  // The update task; blocking (it talks to the native host). Its value is the page's answer.
  virtual CommandResult run_update_task() = 0;
  // Starts the watch thread for attempt `n` of the window, with the URL to return to.
  virtual void start_watch(std::uint64_t n, std::string window_label, std::string return_url) = 0;
};

}  // namespace shell

namespace shell {

// What start-up hands the setup when signed frontend updates are on for this run.
struct FrontendUpdateConfig {
  std::string release_key;  // the 384-byte RSA-3072 modulus
  std::string channel = "prod";
  // Created empty at start-up; the page scheme's asset provider serves from it.
  std::shared_ptr<InstalledFrontend> installed;
  // How long an installed release may take to report ready before it is rolled back.
  std::chrono::milliseconds attempt_watch = std::chrono::seconds(10);
};

}  // namespace shell
