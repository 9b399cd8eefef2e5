#pragma once

// The remembered sign-in ("app:getLoginCredentials", "app:saveLoginCredentials"), kept in the
// shell's credential store, plus the e-mail of the last e-mail sign-in ("lastEmail"), which a
// phone sign-in does not replace.

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop_common/credentials.h"
#include "nativehost/host/engine_channels.h"

namespace nativehost {

class RememberedLogin {
 public:
  explicit RememberedLogin(std::filesystem::path folder);

  // The record with "lastEmail", or null when there is none.
  Reply get();
  // args: [record]; a record against the rules is refused and the old one kept.
  Reply save(const nlohmann::json& args);

 private:
  std::string last_email();

  shell::CredentialStore store_;
  std::mutex mu_;
};

}  // namespace nativehost
