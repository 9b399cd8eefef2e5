/*
 * Encrypts small secrets for one user account under a key kept in a private file. Protecting and
 * unprotecting both fetch the user key through load_key, which checks the file and, for protecting
 * alone, creates it when missing. A record key is then derived from the user key, a random salt
 * and the caller's entropy, and AES-256-GCM does the rest. Salt and nonce travel inside the
 * record, so opening needs the same key file and the same entropy. No key is cached: the file is
 * read again on every call.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "desktop_common/user_protection.h"

namespace shell {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr unsigned char kFormat = 1;
// 1 + 16 + 12 = 29 bytes: the salt starts at offset 1, the nonce at 17, the ciphertext at 29.
// Changing these sizes makes stored records unreadable unless the format byte changes too.
constexpr std::size_t kHeaderBytes = 1 + kSaltBytes + kNonceBytes;
// The length of 22 is given because a plain conversion would stop at the NUL, and losing it would
// change the derived keys.
constexpr std::string_view kInfoPrefix{"quenlark user data v1", 22};  // with its NUL separator

// Key bytes that are wiped when they go out of scope.
struct Secret {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Owns a descriptor. A failed open's negative value is held but not closed, so callers test get()
// after construction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<std::string> failed(std::string reason) {
  return std::unexpected<std::string>(std::move(reason));
}

// Loops because read may deliver less than asked or be interrupted. End of file before n bytes is
// a failure, so a shortened key is not used with zeros in its tail.
bool read_exactly(int fd, unsigned char* out, std::size_t n) {
  while (n > 0) {
    auto r = ::read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const unsigned char* in, std::size_t n) {
  while (n > 0) {
    auto w = ::write(fd, in, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    in += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Missing is kept apart from Failed because only an absent file may lead to creation; a refused
// one stays as it is.
enum class KeyRead { Read, Missing, Failed };

std::pair<KeyRead, std::string> read_key(const std::filesystem::path& path, Secret& key) {
  // Whoever may write the folder could put a key of their own in place.
  struct stat dir;
  // A folder that cannot be examined passes here: if it does not exist, the open below gives
  // ENOENT and the key counts as missing. Mode 0755 passes, 0775 is refused for its group write
  // bit.
  if (::stat(path.parent_path().c_str(), &dir) == 0 &&
      (dir.st_uid != ::geteuid() || (dir.st_mode & 022) != 0)) {
    return {KeyRead::Failed, "user key folder is open to other users"};
  }
  // Without O_NONBLOCK a named pipe put in the key's place would hold the open for ever; the
  // type check below then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {KeyRead::Missing, "no user key file"};
    return {KeyRead::Failed, "user key file cannot be opened"};
  }
  struct stat st;
  // The checks use the open descriptor, not the path, so the file examined is the very one read,
  // even if the name is changed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return {KeyRead::Failed, "user key file cannot be examined"};
  if (!S_ISREG(st.st_mode)) return {KeyRead::Failed, "user key file is not a regular file"};
  if (st.st_uid != ::geteuid()) return {KeyRead::Failed, "user key file has another owner"};
  if ((st.st_mode & 077) != 0) return {KeyRead::Failed, "user key file is open to other users"};
  if (st.st_size != static_cast<off_t>(kKeyBytes)) {
    return {KeyRead::Failed, "user key file has the wrong size"};
  }
  if (!read_exactly(fd.get(), key.bytes.data(), kKeyBytes)) {
    return {KeyRead::Failed, "user key file cannot be read"};
  }
  return {KeyRead::Read, {}};
}

// Writes a fresh key beside the final name and links it into place, so no reader ever sees a
// partial key and a concurrent creator's key is never replaced.
std::string create_key(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  std::error_code ec;
  // The error is dropped because the mkdir below fails in turn and reports it. Only the last
  // folder is made 0700.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "user key folder cannot be created";
  }
  Secret key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeyBytes)) != 1) {
    return "no random bytes for the user key";
  }
  // The temporary file sits in the same folder because a hard link cannot cross file systems.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return "user key file cannot be created";
  // Flushed before linking, so that the final name does not appear for a key whose bytes a crash
  // could still lose.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), key.bytes.data(), kKeyBytes) &&
            ::fsync(fd.get()) == 0;
  // EEXIST means another process linked its key first: that one stands and this one is discarded.
  // After a successful link the key has two names, so removing the temporary one is right either
  // way.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  return ok ? std::string() : "user key file cannot be written";
}

std::expected<void, std::string> load_key(const std::filesystem::path& path, bool create,
                                          Secret& key) {
  auto [state, reason] = read_key(path, key);
  if (state == KeyRead::Missing && create) {
    auto err = create_key(path);
    if (!err.empty()) return failed(std::move(err));
    // Read back even after creating it, so that two processes racing here both end up with the key
    // that was linked first.
    std::tie(state, reason) = read_key(path, key);
  }
  if (state != KeyRead::Read) return failed(std::move(reason));
  return {};
}

// The entropy enters as HKDF info, so different entropy gives a different key and shows up later
// as failed authentication. The output key is usable only when this returns true.
bool derive_record_key(const Secret& user_key, const unsigned char* salt, std::string_view entropy,
                       Secret& out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string info(kInfoPrefix);
  info.append(entropy);
  std::size_t len = kKeyBytes;
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), user_key.bytes.data(), kKeyBytes) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, kSaltBytes) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                     static_cast<int>(info.size())) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.bytes.data(), &len) == 1 && len == kKeyBytes;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The record: format byte, salt, nonce, ciphertext, tag; the header is authenticated too.
ProtectionResult seal(const Secret& user_key, std::string_view data, std::string_view entropy) {
  // Sized in full at the start, as GCM adds no padding: 10 bytes of data give 29 + 10 + 16 = 55,
  // with the tag at offset 39.
  std::string out(kHeaderBytes + data.size() + kTagBytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kFormat;
  // One call fills the adjacent salt and nonce; it must precede the derivation, which reads the
  // salt.
  if (RAND_bytes(p + 1, static_cast<int>(kSaltBytes + kNonceBytes)) != 1) {
    return failed("no random bytes");
  }
  Secret key;
  if (!derive_record_key(user_key, p + 1, entropy, key)) return failed("key derivation failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The update with a null output feeds the header in as authenticated data and must come before
  // the plaintext. The tag can be fetched only after the final step.
  bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                         p + 1 + kSaltBytes) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, p, static_cast<int>(kHeaderBytes)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), p + kHeaderBytes, &n, in, static_cast<int>(data.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), p + kHeaderBytes + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          p + kHeaderBytes + data.size()) == 1;
  if (!ok) return failed("encryption failed");
  return out;
}

ProtectionResult open_sealed(const Secret& user_key, std::string_view record,
                             std::string_view entropy) {
  // Keeps the body length below from wrapping under zero; exactly 45 bytes is a sealed empty
  // string.
  if (record.size() < kHeaderBytes + kTagBytes) return failed("protected data too short");
  const auto* p = reinterpret_cast<const unsigned char*>(record.data());
  if (p[0] != kFormat) return failed("protected data of an unknown format");
  Secret key;
  if (!derive_record_key(user_key, p + 1, entropy, key)) return failed("key derivation failed");
  const std::size_t body = record.size() - kHeaderBytes - kTagBytes;
  std::string out(body, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::array<unsigned char, kTagBytes> tag;
  std::copy_n(p + kHeaderBytes + body, kTagBytes, tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  // Only the final step tells whether key, header, ciphertext and tag agree, so the tag is set
  // before it and the output counts as unverified until then.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                               p + 1 + kSaltBytes) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, p, static_cast<int>(kHeaderBytes)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &n, p + kHeaderBytes, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return failed("protected data failed authentication");
  }
  return out;
}

}  // namespace

// With neither variable set the result is the relative "quenlark/user-data.key", which the callers
// refuse instead of using the working directory.
std::filesystem::path default_user_key_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (xdg && *xdg) {
    base = xdg;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".config";
  }
  return base / "quenlark" / "user-data.key";
}

ProtectionResult protect_with_key_file(const std::filesystem::path& key_file, std::string_view data,
                                       std::string_view entropy) {
  if (key_file.is_relative()) return failed("no user configuration folder");
  Secret key;
  if (auto loaded = load_key(key_file, true, key); !loaded) return failed(loaded.error());
  return seal(key, data, entropy);
}

ProtectionResult unprotect_with_key_file(const std::filesystem::path& key_file,
                                         std::string_view data, std::string_view entropy) {
  if (key_file.is_relative()) return failed("no user configuration folder");
  Secret key;
  // Creation is off: a fresh key could not open a record that already exists.
  if (auto loaded = load_key(key_file, false, key); !loaded) return failed(loaded.error());
  return open_sealed(key, data, entropy);
}

ProtectionResult protect_for_user(std::string_view data, std::string_view entropy) {
  return protect_with_key_file(default_user_key_file(), data, entropy);
}

ProtectionResult unprotect_for_user(std::string_view data, std::string_view entropy) {
  return unprotect_with_key_file(default_user_key_file(), data, entropy);
}

}  // namespace shell

#endif  // _WIN32
