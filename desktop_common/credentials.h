#pragma once

// The remembered login record, kept protected for the current user in one folder, and the
// byte-level protection that the self-validation also uses.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_common/breakable_mutex.h"
#include "desktop_common/result.h"

namespace shell {

inline constexpr std::size_t kMaxProtectedInput = 65'536;
inline constexpr std::size_t kMaxStoredRecord = 65'536;
inline constexpr std::size_t kMaxEmailUnits = 320;
inline constexpr std::size_t kMaxPasswordUnits = 256;

// Binds protected login data to this store and its version; the same everywhere.
inline constexpr std::string_view kCredentialEntropy =
    "com.quenlark.desktop.credentialstore.login.v1";
static_assert(kCredentialEntropy.size() == 45);

struct LoginCredentials {
  std::string email;
  std::string method;
  std::string password;
  std::string phone;

  bool operator==(const LoginCredentials&) const = default;
  nlohmann::json to_json() const;
};

struct CredentialStore {
  explicit CredentialStore(std::filesystem::path folder) : dir(std::move(folder)) {}
  std::filesystem::path dir;
  // Serialises loads and saves of this folder.
  BreakableMutex lock;
};

// UTF-16 code units of valid UTF-8 text: one per character, two from U+10000 on.
std::size_t utf16_units(std::string_view utf8);
// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view utf8);
// Exactly 11 ASCII digits: "1", then "3" to "9", then nine more.
bool is_mobile_number(std::string_view phone);

// Protects (or unprotects) 1 to 65,536 bytes for the current user with the credential entropy.
std::expected<std::string, ErrorCode> protect_credential_bytes(std::string_view bytes,
                                                               bool protect);
// Nothing in, nothing out; a failed unprotection also gives nothing.
std::optional<std::string> unprotect_optional(const std::optional<std::string>& bytes);

std::expected<LoginCredentials, ErrorCode> normalize_login_credentials(const nlohmann::json& v);
// The record, or nothing when there is no usable one; errors only for the folder or the lock.
std::expected<std::optional<LoginCredentials>, ErrorCode> load_login_credentials(
    CredentialStore& store);
std::expected<void, ErrorCode> save_login_credentials(CredentialStore& store,
                                                      const nlohmann::json& value);

}  // namespace shell
