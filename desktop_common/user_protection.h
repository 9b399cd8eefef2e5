#pragma once

// Protection of small secrets for the current user. Windows: DPAPI in the user's scope
// (user_protection_windows.cpp). Here: AES-256-GCM under a per-user random key file, with a
// key derived per record by HKDF from the key file, a random salt and the caller's entropy
// (user_protection_linux.cpp). The Linux form is user-bound by file permissions only: anyone
// who can read the key file can read the data. Standard headers only.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// The protected or unprotected bytes, or a short reason that never holds data or key bytes.
using ProtectionResult = std::expected<std::string, std::string>;

ProtectionResult protect_for_user(std::string_view data, std::string_view entropy);
ProtectionResult unprotect_for_user(std::string_view data, std::string_view entropy);

#ifndef _WIN32
// "quenlark/user-data.key" in $XDG_CONFIG_HOME, else in ~/.config.
std::filesystem::path default_user_key_file();

// The key file is created (0600, in a folder made 0700) when protecting finds none. A key file
// that is not a regular file of 32 bytes owned by this user with no group or other permission
// bits, or one in a folder of another owner or writable by others, is refused, never repaired.
ProtectionResult protect_with_key_file(const std::filesystem::path& key_file, std::string_view data,
                                       std::string_view entropy);
ProtectionResult unprotect_with_key_file(const std::filesystem::path& key_file,
                                         std::string_view data, std::string_view entropy);
#endif

}  // namespace shell
