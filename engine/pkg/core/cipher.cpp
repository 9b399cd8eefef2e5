/*
 * Wraps OpenSSL's AEAD ciphers, hashes, HMAC, HKDF, random source and single-block AES behind
 * string-based calls. An Aead owns one OpenSSL context: New keys it, and each later seal or open
 * supplies a fresh nonce, so the key is set up once. Those calls change the context, so two
 * threads must not use one Aead at the same time. New and open report failure to the caller, while
 * failed HKDF, random or AES block calls abort the process.
 */
#include "engine/pkg/core/cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <utility>

namespace zorv::core {
namespace {

const EVP_CIPHER* cipherOf(AeadKind k) {
  switch (k) {
    case AeadKind::Aes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm:
      return EVP_aes_256_gcm();
    case AeadKind::Chacha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  // A kind outside the enum yields no cipher, so the init in New fails and reports it as
  // unavailable.
  return nullptr;
}

const auto* u8p(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string digest(const EVP_MD* md, std::string_view data) {
  // Raw bytes, not hex: 16 for MD5 and 32 for SHA-256.
  std::string out(EVP_MD_get_size(md), '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md,
             nullptr);
  return out;
}

}  // namespace

size_t keySize(AeadKind k) { return k == AeadKind::Aes128Gcm ? 16 : 32; }

Result<Aead> Aead::New(AeadKind kind, std::string_view key, bool seal) {
  // OpenSSL takes the key as a bare pointer, so a short key would be read past its end.
  if (key.size() != keySize(kind)) return fail(Error("AEAD key of the wrong size"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx ||
      EVP_CipherInit_ex(ctx, cipherOf(kind), nullptr, u8p(key), nullptr, seal ? 1 : 0) != 1) {
    // Freeing a null context does nothing, so this serves both a failed allocation and a failed
    // init.
    EVP_CIPHER_CTX_free(ctx);
    return fail(Error("AEAD cipher unavailable"));
  }
  return Aead(ctx);
}

// The source keeps a null context: it may be destroyed or assigned to, but no longer used to seal
// or open.
Aead::Aead(Aead&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

void Aead::seal(const uint8_t* nonce, std::string_view plain, std::string& out,
                std::string_view ad) {
  // With 2 bytes already in `out` and 5 of plain text, `out` grows to 23: cipher text at 2-6, tag
  // at 7-22. `plain` must not point into `out`, since the resize may move its buffer.
  size_t at = out.size();
  out.resize(at + plain.size() + kAeadTag);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  int n = 0;
  // Failures here are programming errors (a context that was keyed): nothing to recover.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) std::abort();
  if (!ad.empty()) EVP_CipherUpdate(ctx_, nullptr, &n, u8p(ad), static_cast<int>(ad.size()));
  if (EVP_CipherUpdate(ctx_, dst, &n, u8p(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_CipherFinal_ex(ctx_, dst + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTag, dst + plain.size()) != 1) {
    std::abort();
  }
}

bool Aead::open(const uint8_t* nonce, std::string_view sealed, char* out, std::string_view ad) {
  if (sealed.size() < kAeadTag) return false;
  size_t len = sealed.size() - kAeadTag;
  auto* dst = reinterpret_cast<unsigned char*>(out);
  int n = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx_, nullptr, &n, u8p(ad), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  // Plain text reaches `out` before the tag is checked by the final call below, so a caller must
  // discard it when the result is false.
  if (EVP_CipherUpdate(ctx_, dst, &n, u8p(sealed), static_cast<int>(len)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTag,
                          const_cast<char*>(sealed.data() + len)) != 1) {
    return false;
  }
  return EVP_CipherFinal_ex(ctx_, dst + n, &n) == 1;
}

std::string md5(std::string_view data) { return digest(EVP_md5(), data); }
std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8p(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

std::string hkdfSha1(std::string_view key, std::string_view salt, std::string_view info, size_t n) {
  std::string out(n, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // HKDF with SHA-1 yields at most 255 * 20 = 5100 bytes; a larger `n` makes the derivation fail
  // and abort.
  size_t len = n;
  if (!ctx || EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, u8p(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx, u8p(key), static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx, u8p(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) <= 0) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::abort();
  }
  return out;
}

std::string aes128Block(std::string_view key, std::string_view block) {
  // `key` and `block` must each hold 16 bytes. The buffer has a spare block for OpenSSL's output;
  // with padding off just 16 bytes are written, and the rest is cut off below.
  std::string out(32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int m = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, u8p(key), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, u8p(block), 16) !=
          1 ||
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

}  // namespace zorv::core
