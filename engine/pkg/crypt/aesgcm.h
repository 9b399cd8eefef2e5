#pragma once

#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace zorv::crypt {

// Standard Base64 (with padding) of nonce(12) || ciphertext || tag(16), no additional data.
// The empty plain text gives the empty text. The key must be 32 bytes.
Result<std::string> EncryptAES256GCM(std::string_view key, std::string_view plain);

// The inverse of EncryptAES256GCM; the empty text gives empty bytes.
Result<std::string> DecryptAES256GCM(std::string_view key, std::string_view text);

// Standard Base64 with padding; line breaks in the input are skipped.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace zorv::crypt
