/*
 * Checks signed release manifests, keeps the update state as JSON, and writes, reads and sweeps
 * the files of the store folder. A signed manifest goes through verify_frontend_manifest, which
 * checks the signature over the inner text before parsing it; check_package_digest then measures
 * the package bytes against the Manifest that comes out. State text that parse_frontend_state
 * cannot accept becomes the empty state, not an error. Writes go to a temporary name beside the
 * target and are renamed into place, and the two sweeps choose files by name. The counter behind
 * the temporary names is the only state kept between calls.
 */
#include "shell/src/frontend/frontend_store.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "shell/src/base/strict_json.h"

namespace shell {

namespace {

using json = nlohmann::json;

json slot_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// A state slot: a release number or null; anything else makes the file unreadable.
bool read_slot(const json& obj, const char* key, std::optional<std::uint64_t>& out) {
  // A missing key and a null both leave `out` as it came, which is empty for a fresh
  // FrontendState.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  auto n = json_u64(*it);
  // A number stored as a float is refused whatever json_u64 makes of it, so 7.0 does not pass for
  // release 7.
  if (!n || it->is_number_float()) return false;
  out = *n;
  return true;
}

// A character's position is its six-bit value: the encoder indexes with it and the decoder
// searches for it.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Refuses a value that does not fit T instead of truncating it: as a 32-bit schema, 4294967298
// gives nothing, where a bare cast would give 2.
template <class T>
std::optional<T> exact_unsigned(const json& v) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  auto n = json_u64(v);
  if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*n);
}

// The manifest record; nothing when a key is missing, repeated, unknown or mistyped.
std::optional<Manifest> parse_manifest(std::string_view text) {
  auto parsed = parse_strict_json(text);
  // A count of eight, together with the eight names looked up below, rules out unknown keys: one
  // extra name would mean a required one is missing.
  if (!parsed || !parsed->is_object() || parsed->size() != 8) return std::nullopt;
  const json& o = *parsed;
  Manifest m;
  // `o` is const, and operator[] on a const object must not be given a missing key, so presence is
  // settled before the first lookup.
  for (const char* key : {"schema", "channel", "minClientVersion", "maxClientVersion",
                          "protocolVersion", "sequence", "bytes", "sha512"}) {
    if (!o.contains(key)) return std::nullopt;
  }
  auto schema = exact_unsigned<std::uint32_t>(o["schema"]);
  auto protocol = exact_unsigned<std::uint64_t>(o["protocolVersion"]);
  auto sequence = exact_unsigned<std::uint64_t>(o["sequence"]);
  auto bytes = exact_unsigned<std::uint64_t>(o["bytes"]);
  if (!schema || !protocol || !sequence || !bytes) return std::nullopt;
  // get<std::string>() throws on a value of another type, so the types are checked before any
  // string is taken.
  for (const char* key : {"channel", "minClientVersion", "maxClientVersion", "sha512"}) {
    if (!o[key].is_string()) return std::nullopt;
  }
  m.schema = *schema;
  m.protocol_version = *protocol;
  m.sequence = *sequence;
  m.bytes = *bytes;
  m.channel = o["channel"].get<std::string>();
  m.min_client_version = o["minClientVersion"].get<std::string>();
  m.max_client_version = o["maxClientVersion"].get<std::string>();
  m.sha512 = o["sha512"].get<std::string>();
  return m;
}

// The raw 64-byte digest, or an empty string when OpenSSL fails; a caller must test for empty
// before using it.
std::string sha512(std::string_view bytes) {
  std::string digest(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
                 EVP_sha512(), nullptr) != 1 ||
      len != 64) {
    return {};
  }
  return digest;
}

// These deleters let unique_ptr free the OpenSSL objects on each early return of
// rsa_sha512_verifies.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// RSASSA-PKCS1-v1_5 with SHA-512 under the modulus and exponent 65537.
bool rsa_sha512_verifies(std::string_view modulus, std::string_view message,
                         std::string_view signature) {
  // The modulus is read as a big-endian number. The narrowing to int holds because the caller has
  // already required kReleaseKeyBytes bytes.
  std::unique_ptr<BIGNUM, BnFree> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_new());
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || BN_set_word(e.get(), 65537) != 1) return false;
  // The builder refers to `n` and `e` without copying them, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1) return false;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Owned by `md` once the init call sets it, so it is borrowed here for the padding and must not
  // be freed separately.
  EVP_PKEY_CTX* vctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &vctx, EVP_sha512(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  // OpenSSL answers 0 for a mismatch and may answer a negative number for other errors, so only
  // exactly 1 counts as verified.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

// An empty slot never equals a number, so only filled slots are reset. `highest` is left alone
// even when it equals `n`.
void FrontendState::forget(std::uint64_t n) {
  for (auto* slot : {&current, &previous, &pending, &attempting}) {
    if (*slot == n) slot->reset();
  }
}

std::string frontend_state_json(const FrontendState& s) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys by name.
  nlohmann::ordered_json j;
  j["highest"] = s.highest;
  j["current"] = slot_json(s.current);
  j["previous"] = slot_json(s.previous);
  j["pending"] = slot_json(s.pending);
  j["attempting"] = slot_json(s.attempting);
  return j.dump();
}

// All or nothing: one mistyped slot discards the values already read, so no half-filled state gets
// out. Missing keys keep their defaults and unknown keys are ignored, so "{}" also gives the empty
// state.
FrontendState parse_frontend_state(std::string_view text) {
  if (text.size() > kMaxStateFileBytes) return {};
  auto parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return {};
  FrontendState s;
  if (auto it = parsed->find("highest"); it != parsed->end()) {
    auto n = json_u64(*it);
    if (!n || it->is_number_float()) return {};
    s.highest = *n;
  }
  if (!read_slot(*parsed, "current", s.current) || !read_slot(*parsed, "previous", s.previous) ||
      !read_slot(*parsed, "pending", s.pending) ||
      !read_slot(*parsed, "attempting", s.attempting)) {
    return {};
  }
  return s;
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  VersionTriple v{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    // One spelling per version: "0.1.0" passes, "1.02.3" does not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Only digits are left by now, so what can still fail is a part above 4294967295.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

bool version_in_range(const VersionTriple& lowest, const VersionTriple& highest,
                      const VersionTriple& version) {
  // Arrays compare element by element as numbers, so 1.10.0 is above 1.9.9. Both ends are
  // included, and a range with lowest above highest admits no version.
  return lowest <= version && version <= highest;
}

// Works on groups of four characters, each giving 24 bits. Empty text decodes to an empty string,
// which differs from the nothing returned for bad text.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t acc = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group; elsewhere '='
      // falls through to the alphabet search and is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        acc <<= 6;
        continue;
      }
      auto pos = kBase64.find(c);
      // The padding test catches a letter after '=', as in "AB=C".
      if (pos == std::string_view::npos || pad > 0) return std::nullopt;
      acc = acc << 6 | static_cast<std::uint32_t>(pos);
    }
    // Canonical form: the bits under the padding are zero.
    if ((pad == 1 && (acc & 0xFF) != 0) || (pad == 2 && (acc & 0xFFFF) != 0)) return std::nullopt;
    // "TWE=" gives acc 0x4D6100 with one pad, so the bytes 4D 61 come out. "TWF=" leaves 0x40 in
    // the low byte and was refused above, so two texts cannot decode to the same bytes.
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte matters where char is signed: 0xFF would otherwise extend to
    // -1, and the index into kBase64 would run out of range.
    std::uint32_t acc = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) acc |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) acc |= static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kBase64[acc >> 18]);
    out.push_back(kBase64[(acc >> 12) & 63]);
    // Missing input bytes become '='. A 64-byte digest is 21 full groups and one byte over, so it
    // encodes to 88 characters ending in "==".
    out.push_back(i + 1 < bytes.size() ? kBase64[(acc >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kBase64[acc & 63] : '=');
  }
  return out;
}

// The order of checks decides the error: the wrapper's shape, then the signature, then the
// manifest's own fields. Nothing inside the manifest text is parsed until its signature has
// verified.
std::expected<Manifest, ErrorCode> verify_frontend_manifest(const ReleaseTrust& trust,
                                                            std::string_view signed_manifest) {
  if (signed_manifest.size() > kMaxSignedManifestBytes) return refuse("FRONTEND_MANIFEST_INVALID");
  auto outer = parse_strict_json(signed_manifest);
  if (!outer || !outer->is_object() || outer->size() != 2 || !outer->contains("manifest") ||
      !outer->contains("signature") || !(*outer)["manifest"].is_string() ||
      !(*outer)["signature"].is_string()) {
    return refuse("FRONTEND_MANIFEST_INVALID");
  }
  // The signature covers this string as JSON unescapes it, byte for byte, so it must be verified
  // as it stands and not after parsing and writing it out again.
  const std::string manifest_text = (*outer)["manifest"].get<std::string>();
  auto signature = decode_base64_strict((*outer)["signature"].get<std::string>());
  if (!signature) return refuse("FRONTEND_SIGNATURE_INVALID");
  // An RSA signature is as long as its modulus, so both must be 384 bytes; a missing or short key
  // in `trust` also ends here.
  if (signature->size() != kReleaseKeyBytes || trust.release_key.size() != kReleaseKeyBytes) {
    return refuse("FRONTEND_SIGNATURE_INVALID");
  }
  if (!rsa_sha512_verifies(trust.release_key, manifest_text, *signature)) {
    return refuse("FRONTEND_SIGNATURE_INVALID");
  }
  auto m = parse_manifest(manifest_text);
  if (!m) return refuse("FRONTEND_MANIFEST_INVALID");
  auto lowest = parse_version_triple(m->min_client_version);
  if (!lowest) return refuse("FRONTEND_MANIFEST_INVALID");
  auto highest = parse_version_triple(m->max_client_version);
  if (!highest) return refuse("FRONTEND_MANIFEST_INVALID");
  // A shell version that does not parse counts as incompatible, whereas a malformed range in the
  // manifest made it invalid above.
  auto own = parse_version_triple(trust.shell_version);
  if (!own || m->schema != 2 || m->channel != trust.channel ||
      !version_in_range(*lowest, *highest, *own) || m->protocol_version != 1) {
    return refuse("FRONTEND_INCOMPATIBLE");
  }
  if (m->sequence == 0 || m->sequence > kMaxReleaseSequence) {
    return refuse("FRONTEND_MANIFEST_INVALID");
  }
  if (m->bytes == 0 || m->bytes > kMaxDownloadBytes) return refuse("FRONTEND_MANIFEST_INVALID");
  return *m;
}

std::expected<void, ErrorCode> check_package_digest(std::string_view package,
                                                    const Manifest& manifest) {
  // The length is compared first, so a package of the wrong size is refused without hashing it.
  if (package.size() != manifest.bytes) return refuse("FRONTEND_HASH_INVALID");
  auto digest = sha512(package);
  // The manifest holds the digest as base64 text, not hex. The empty test is needed because a
  // failed digest encodes to "", which would equal an empty sha512, and parse_manifest accepts any
  // string there.
  if (digest.empty() || encode_base64(digest) != manifest.sha512) {
    return refuse("FRONTEND_HASH_INVALID");
  }
  return {};
}

std::filesystem::path partial_path(const std::filesystem::path& target, long pid,
                                   std::uint64_t counter) {
  // With pid 7 and counter 3, "12.release" becomes "12.7-3.partial". It stays in the target's
  // folder, so the rename does not cross file systems, and its ending is the one
  // reclaim_frontend_leftovers looks for.
  auto temp = target;
  temp.replace_extension("." + std::to_string(pid) + "-" + std::to_string(counter) + ".partial");
  return temp;
}

std::expected<void, ErrorCode> write_file_durably(DurableWriteOps& ops,
                                                  const std::filesystem::path& target,
                                                  std::span<const std::string_view> slices) {
  // Process-wide, so two writers in this process never share a temporary name.
  static std::atomic<std::uint64_t> counter{0};
  const auto temp = partial_path(target, static_cast<long>(::getpid()), counter.fetch_add(1));
  const int handle = ops.create_new(temp);
  // No removal here: when creation fails, a file of that name would not be this call's to delete.
  if (handle < 0) return refuse("FRONTEND_WRITE_FAILED");
  bool ok = true;
  for (auto slice : slices) {
    // After a failed write the remaining slices are skipped, but control still reaches the close
    // below.
    if (ok && !slice.empty()) ok = ops.write(handle, slice);
  }
  // The bytes must be on disk before the rename; otherwise a power cut could leave the new name on
  // incomplete content.
  ok = ok && ops.flush(handle);
  // Close comes first in the expression so the handle is released even after a failure. A failed
  // close also prevents the rename.
  ok = ops.close(handle) && ok;
  ok = ok && ops.replace(temp, target);
  if (!ok) {
    ops.remove(temp);
    return refuse("FRONTEND_WRITE_FAILED");
  }
  // Flushing the folder makes the rename survive a power cut. Once renamed the new file is what
  // every reader sees, so a failed flush cannot be undone and is not reported as a failed write:
  // the caller's state must agree with the file in place.
  (void)ops.flush_folder(target.parent_path());
  return {};
}

std::expected<std::string, ErrorCode> read_frontend_file(const std::filesystem::path& path,
                                                         std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("FRONTEND_READ_FAILED");
  std::string out;
  char buf[1 << 16];
  // The last read usually comes up short and sets the fail bit, yet gcount still tells how much
  // arrived, so those bytes are appended before the loop condition is tested again.
  while (in) {
    in.read(buf, sizeof buf);
    const auto got = static_cast<std::size_t>(in.gcount());
    // Tested before appending, so `out` never grows past `limit`; a file of exactly `limit` bytes
    // is accepted.
    if (out.size() + got > limit) return refuse("FRONTEND_LENGTH_INVALID");
    out.append(buf, got);
  }
  if (in.bad()) return refuse("FRONTEND_READ_FAILED");
  return out;
}

std::filesystem::path release_file_path(const std::filesystem::path& store, std::uint64_t n) {
  return store / (std::to_string(n) + ".release");
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here; a second one fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // 18446744073709551616, one above the largest value, is reported as out of range and gives
  // nothing. Leading zeros are fine: "007" is 7.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// Removes the files of the store whose name `drop` picks.
template <class Pick>
void remove_store_files(const std::filesystem::path& store, Pick drop) {
  // Errors only cut the sweep short: a missing folder means nothing to do, and a file that cannot
  // be removed is passed over. Subfolders are not entered.
  std::error_code ec;
  std::filesystem::directory_iterator it(store, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!drop(it->path().filename().string())) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

// Names that are not a number followed by ".release" are left alone. The number is compared, not
// the spelling, so keeping 7 also keeps "007.release".
void prune_frontend_store(const std::filesystem::path& store,
                          std::span<const std::optional<std::uint64_t>> keep) {
  remove_store_files(store, [&](const std::string& name) {
    constexpr std::string_view kExt = ".release";
    if (name.size() <= kExt.size() || !name.ends_with(kExt)) return false;
    auto n = parse_u64_decimal(std::string_view(name).substr(0, name.size() - kExt.size()));
    if (!n) return false;
    for (const auto& k : keep) {
      // An empty slot in `keep` matches no file; if they are all empty, every numbered release
      // goes.
      if (k == *n) return false;
    }
    return true;
  });
}

// Neither pid nor counter is looked at, so a write still under way in this folder would lose its
// temporary file and fail at the rename.
void reclaim_frontend_leftovers(const std::filesystem::path& store) {
  remove_store_files(store, [](const std::string& name) {
    return name.ends_with(".partial") || name.ends_with(".download");
  });
}

}  // namespace shell
