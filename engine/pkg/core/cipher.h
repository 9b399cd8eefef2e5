#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/error.h"

struct evp_cipher_ctx_st;

namespace zorv::core {

// The AEAD ciphers the encrypted outbounds use; all through OpenSSL.
enum class AeadKind { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

inline constexpr size_t kAeadTag = 16;
inline constexpr size_t kAeadNonce = 12;

size_t keySize(AeadKind k);

// One direction of an AEAD cipher, keyed once; each call names its own 12-byte nonce.
class Aead {
 public:
  static Result<Aead> New(AeadKind kind, std::string_view key, bool seal);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Appends the cipher text and its tag to `out`.
  void seal(const uint8_t* nonce, std::string_view plain, std::string& out,
            std::string_view ad = {});
  // Writes the plain text of `sealed` (cipher text and tag) to `out`, which has room for
  // sealed.size() - kAeadTag bytes; false when the tag does not match.
  bool open(const uint8_t* nonce, std::string_view sealed, char* out, std::string_view ad = {});

 private:
  explicit Aead(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// A little-endian counter nonce that counts up after each use.
struct CountingNonce {
  uint8_t bytes[kAeadNonce] = {};
  void increment() {
    for (auto& b : bytes) {
      if (++b != 0) break;
    }
  }
};

std::string md5(std::string_view data);
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// RFC 5869 with SHA-1.
std::string hkdfSha1(std::string_view key, std::string_view salt, std::string_view info, size_t n);
// `n` bytes from the operating system's secure source.
std::string randomBytes(size_t n);
// AES-128 of one block (ECB), for fields that are one block long.
std::string aes128Block(std::string_view key, std::string_view block);

}  // namespace zorv::core
