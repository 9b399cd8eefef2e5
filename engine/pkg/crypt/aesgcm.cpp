/*
 * Seals a string with AES-256-GCM into Base64 text and opens it again, over OpenSSL's EVP calls.
 * Encryption puts a random nonce, the ciphertext and the tag into one buffer and encodes it;
 * decryption decodes, cuts the same three pieces apart and gives the plain text out once the tag
 * has matched. Both directions check the key size first and set up their cipher in gcmContext.
 * Failures come back as errors whose text names the stage.
 */
#include "engine/pkg/crypt/aesgcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace zorv::crypt {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest entry of the thread's OpenSSL error queue, then empties the queue so that
// leftovers aren't blamed on a later call. With an empty queue the text is `what` alone.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return errorf("{}: {}", what, buf.data());
}

Error keySizeError() { return errorf("aes-256-gcm: key must be {} bytes", kKeySize); }

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Initialises in two steps, since the nonce length is set after the cipher is chosen and before
// the nonce is handed over. Callers must have checked the sizes: OpenSSL gets bare pointers and
// reads 32 and 12 bytes from them.
Result<CipherCtx> gcmContext(std::string_view key, std::string_view nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail(wrap(opensslError("EVP_CIPHER_CTX_new"), "aes-256-gcm cipher"));
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return fail(wrap(opensslError("EVP_CipherInit_ex"), "aes-256-gcm gcm"));
  }
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypt) != 1) {
    return fail(wrap(opensslError("EVP_CipherInit_ex"), "aes-256-gcm cipher"));
  }
  return ctx;
}

// '=' and line breaks give -1 like any foreign character, so base64Decode deals with them before
// it calls this.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error corruptInput(size_t offset) { return errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string base64Encode(std::string_view in) {
  // Three bytes, or a rest of one or two, become four characters: 4 bytes give 4 * ((4 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(bytes(out), bytes(in), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Each round of the outer loop reads one quantum of four characters. Input that ends between
// quanta is complete; input that ends inside one is an error at the place where the quantum began,
// so "QUJDRA" fails at 4.
Result<std::string> base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  auto skipBreaks = [&] {
    while (i < in.size() && (in[i] == '\n' || in[i] == '\r')) ++i;
  };
  for (;;) {
    uint32_t quantum = 0;
    size_t have = 0;
    size_t start = i;
    bool padded = false;
    while (have < 4) {
      skipBreaks();
      if (i == in.size()) {
        if (have == 0) return out;
        return fail(corruptInput(start));
      }
      char c = in[i];
      if (c == '=') {
        // Padding may only fill the last one or two places of a quantum.
        if (have < 2) return fail(corruptInput(i));
        ++i;
        // Two characters carry one byte and need "==", three carry two bytes and need a single
        // "=".
        if (have == 2) {
          skipBreaks();
          if (i == in.size() || in[i] != '=') return fail(corruptInput(i));
          ++i;
        }
        // Line breaks may still follow the padding, but a further quantum may not.
        skipBreaks();
        if (i < in.size()) return fail(corruptInput(i));
        padded = true;
        break;
      }
      int v = decodeChar(c);
      if (v < 0) return fail(corruptInput(i));
      quantum = quantum << 6 | static_cast<uint32_t>(v);
      ++have;
      ++i;
    }
    // Lines a short quantum up as if all four places were filled, so the bytes sit at fixed
    // shifts: "Zg==" gives 25 and 32, joined 0x660, shifted by 12 to 0x660000, whose top byte is
    // 'f'.
    quantum <<= 6 * (4 - have);
    out.push_back(static_cast<char>(quantum >> 16));
    if (have > 2) out.push_back(static_cast<char>(quantum >> 8 & 0xff));
    if (have > 3) out.push_back(static_cast<char>(quantum & 0xff));
    if (padded) return out;
  }
}

Result<std::string> EncryptAES256GCM(std::string_view key, std::string_view plain) {
  if (key.size() != kKeySize) return fail(keySizeError());
  if (plain.empty()) return std::string();

  // "secret" takes 12 + 6 + 16 = 34 bytes, which encode to 48 characters.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one and
  // stores it in front, where decryption finds it.
  if (RAND_bytes(bytes(sealed), kNonceSize) != 1) {
    return fail(wrap(opensslError("RAND_bytes"), "aes-256-gcm nonce"));
  }
  auto ctx = gcmContext(key, std::string_view(sealed).substr(0, kNonceSize), true);
  if (!ctx) return fail(ctx.error());
  int n = 0;
  int tail = 0;
  unsigned char* body = bytes(sealed) + kNonceSize;
  // GCM ciphertext is as long as the plain text, so the tag goes right behind it. The tag exists
  // only after EVP_EncryptFinal_ex, hence the order.
  if (EVP_EncryptUpdate(ctx->get(), body, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), body + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return fail(wrap(opensslError("EVP_EncryptUpdate"), "aes-256-gcm cipher"));
  }
  return base64Encode(sealed);
}

Result<std::string> DecryptAES256GCM(std::string_view key, std::string_view text) {
  if (key.size() != kKeySize) return fail(keySizeError());
  if (text.empty()) return std::string();

  auto data = base64Decode(text);
  if (!data) return fail(wrap(data.error(), "aes-256-gcm decode"));
  // Under 12 bytes there isn't even a nonce; from 12 to 27 the tag can't be whole, and that counts
  // as failed authentication.
  if (data->size() < kNonceSize) return fail(Error("aes-256-gcm: ciphertext too short"));
  std::string_view all(*data);
  if (all.size() < kNonceSize + kTagSize) {
    return fail(wrap(Error("message authentication failed"), "aes-256-gcm open"));
  }
  auto ctx = gcmContext(key, all.substr(0, kNonceSize), false);
  if (!ctx) return fail(ctx.error());
  std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));
  std::string plain(body.size(), '\0');
  int n = 0;
  int tail = 0;
  // EVP_DecryptUpdate writes plain text before anything is verified. The tag has to be set before
  // EVP_DecryptFinal_ex, which compares it, and `plain` must not leave this function unless that
  // succeeds. A wrong key and altered data give the same error.
  if (EVP_DecryptUpdate(ctx->get(), bytes(plain), &n, bytes(body), static_cast<int>(body.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), bytes(plain) + n, &tail) != 1) {
    ERR_clear_error();
    return fail(wrap(Error("message authentication failed"), "aes-256-gcm open"));
  }
  return plain;
}

}  // namespace zorv::crypt
