/*
 * Makes RSA keys and signed manifests for tests. A signer creates its own key pair, gives out the
 * modulus for the trust settings and signs text with SHA-512 and PKCS #1 v1.5 padding. A manifest
 * is first built from the finished package bytes, then dumped to text, then signed.
 */
#pragma once

// Release keys generated at test time, and manifests signed with them.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/src/frontend/frontend_store.h"

namespace shell::testing {

class ReleaseSigner {
 public:
  ReleaseSigner() : key_(EVP_RSA_gen(3072)) {
    if (!key_) throw std::runtime_error("EVP_RSA_gen");
  }
  ~ReleaseSigner() { EVP_PKEY_free(key_); }
  // The destructor frees the key, so a copy would free it a second time.
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  // The 384-byte modulus, big-endian.
  std::string modulus() const {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
    std::string out(384, '\0');
    // Pads with leading zeros to a fixed 384 bytes, the size of a 3072-bit modulus.
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 384);
    BN_free(n);
    return out;
  }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string sig(512, '\0');
    // Goes in as the buffer's capacity and comes back as the signature's real length, 384 bytes
    // for this key, to which the string is then cut.
    std::size_t len = sig.size();
    // Belongs to the digest context and is released with it, so it is not freed on its own.
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok =
        EVP_DigestSignInit(md, &pctx, EVP_sha512(), nullptr, key_) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) throw std::runtime_error("EVP_DigestSign");
    sig.resize(len);
    return sig;
  }

  std::string signed_manifest(std::string_view manifest_text) const {
    // The manifest travels as a string, not as nested JSON, because the signature covers its exact
    // bytes.
    return nlohmann::json{{"manifest", manifest_text},
                          {"signature", encode_base64(sign(manifest_text))}}
        .dump();
  }

 private:
  EVP_PKEY* key_;
};

inline std::string sha512_base64(std::string_view bytes) {
  unsigned char digest[64];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha512(), nullptr);
  return encode_base64(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The manifest of `package` as release `sequence`, for shell versions 1.0.0 to 9.0.0.
inline nlohmann::ordered_json manifest_for(std::string_view package, std::uint64_t sequence) {
  // The ordered type keeps the fields in the order they are set here when the manifest is dumped.
  nlohmann::ordered_json m;
  m["schema"] = 2;
  m["channel"] = "prod";
  m["minClientVersion"] = "1.0.0";
  m["maxClientVersion"] = "9.0.0";
  m["protocolVersion"] = 1;
  m["sequence"] = sequence;
  // Size and digest both describe the package as passed in, so a package changed afterwards no
  // longer matches its manifest.
  m["bytes"] = package.size();
  m["sha512"] = sha512_base64(package);
  return m;
}

}  // namespace shell::testing
