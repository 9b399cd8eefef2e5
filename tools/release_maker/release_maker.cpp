// Makes a signed page release from a built dist/ folder:
//   quenlark_release_maker pack --dist DIR --key PRIVATE.pem --sequence N --out DIR
//       [--channel prod] [--min-client 1.0.0] [--max-client 1.0.0]
//     writes OUT/frontend-release/package.gz and OUT/frontend-release/manifest.json
//   quenlark_release_maker public-key --key PRIVATE.pem
//     prints the key's modulus as the base64 text the shell's build takes
// The private key stays with whoever signs releases; it is only read, never written.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/src/base/gzip.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, hence
// the extra byte that the resize drops. A 64-byte digest needs 4 * 22 + 1 = 89 bytes and comes
// back as 88 characters.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Every file below `dist` but source maps, which a release may not carry.
std::string pack(const fs::path& dist) {
  // The map sorts by relative path, so the package layout does not depend on the order in which
  // the file system lists entries.
  std::map<std::string, fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // A link could pack a file from outside the folder, under a path no shell accepts.
    if (e.is_symlink()) throw std::runtime_error("symbolic link in dist: " + e.path().string());
    if (!e.is_regular_file()) continue;
    // Paths are stored relative to `dist` with forward slashes: dist/js/app.js becomes js/app.js.
    std::string rel = e.path().lexically_relative(dist).generic_string();
    if (rel.ends_with(".map")) continue;
    files[rel] = e.path();
  }
  // Index entries hold no offsets, so a file's start is the sum of the sizes before it: with a.js
  // of 10 bytes and b.css of 5, b.css starts at payload byte 10. Index and payload must therefore
  // be filled in the same loop and order.
  json index = json::array();
  std::string payload;
  for (const auto& [rel, path] : files) {
    std::string bytes = read_file(path);
    index.push_back({{"path", rel}, {"bytes", bytes.size()}});
    payload += bytes;
  }
  const std::string text = index.dump();
  const auto len = static_cast<std::uint32_t>(text.size());
  // The index length leads as four bytes, lowest first, telling a reader where the JSON ends and
  // the payload begins. An index of 300 bytes (0x012C) gives 2C 01 00 00.
  std::string content{static_cast<char>(len & 0xFF), static_cast<char>((len >> 8) & 0xFF),
                      static_cast<char>((len >> 16) & 0xFF), static_cast<char>(len >> 24)};
  return shell::gzip_bytes(content + text + payload, 9);
}

// The caller owns the returned key and must release it with EVP_PKEY_free. The size check matters
// to modulus(), which writes into a fixed 384 bytes.
EVP_PKEY* load_key(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + p.string());
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key || EVP_PKEY_get_bits(key) != 3072 || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    throw std::runtime_error("the key must be an RSA-3072 private key");
  }
  return key;
}

// Signs with RSA PKCS#1 v1.5 over SHA-512, hashing the message itself, so callers pass the plain
// text. `len` goes in as the buffer's capacity and comes out as the signature's length, 384 bytes
// for a 3072-bit key. `pctx` belongs to `md` and must not be freed separately.
std::string sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(512, '\0');
  std::size_t len = sig.size();
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok =
      md && EVP_DigestSignInit(md, &pctx, EVP_sha512(), nullptr, key) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("signing failed");
  sig.resize(len);
  return sig;
}

// Returns the modulus as big-endian bytes, 3072 / 8 = 384 of them, which base64() turns into 512
// characters.
std::string modulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) throw std::runtime_error("key");
  std::string out(384, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 384);
  BN_free(n);
  return out;
}

int usage() {
  std::cerr << "usage: quenlark_release_maker pack --dist DIR --key PRIVATE.pem --sequence N "
               "--out DIR [--channel prod] [--min-client V] [--max-client V]\n"
               "       quenlark_release_maker public-key --key PRIVATE.pem\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // Defaults go in first so that the command line can overwrite them; a repeated option keeps its
  // last value.
  std::map<std::string, std::string> opt{
      {"--channel", "prod"}, {"--min-client", "1.0.0"}, {"--max-client", "1.0.0"}};
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  try {
    if (!opt.contains("--key")) return usage();
    EVP_PKEY* key = load_key(opt["--key"]);
    if (command == "public-key") {
      std::cout << base64(modulus(key)) << "\n";
      EVP_PKEY_free(key);
      return 0;
    }
    if (command != "pack" || !opt.contains("--dist") || !opt.contains("--out") ||
        !opt.contains("--sequence")) {
      EVP_PKEY_free(key);
      return usage();
    }
    const std::string package = pack(opt["--dist"]);
    unsigned char digest[64];
    unsigned int dlen = 0;
    // The digest and the "bytes" field cover the compressed package, so both can be checked before
    // unpacking.
    EVP_Digest(package.data(), package.size(), digest, &dlen, EVP_sha512(), nullptr);
    nlohmann::ordered_json m;
    m["schema"] = 2;
    m["channel"] = opt["--channel"];
    m["minClientVersion"] = opt["--min-client"];
    m["maxClientVersion"] = opt["--max-client"];
    m["protocolVersion"] = 1;
    m["sequence"] = std::stoull(opt["--sequence"]);
    m["bytes"] = package.size();
    m["sha512"] = base64(std::string_view(reinterpret_cast<char*>(digest), dlen));
    // The signature covers this exact text, so it is embedded as a string rather than as a nested
    // object. Serializing it again with other spacing or key order would break verification.
    const std::string manifest = m.dump();
    const std::string signed_manifest = nlohmann::ordered_json{
        {"manifest", manifest},
        {"signature",
         base64(sign(key, manifest))}}.dump();
    EVP_PKEY_free(key);
    const fs::path out = fs::path(opt["--out"]) / "frontend-release";
    // The package goes first: if writing it throws, the new manifest is not written.
    write_file(out / "package.gz", package);
    write_file(out / "manifest.json", signed_manifest);
    return 0;
  } catch (const std::exception& e) {
    // Failures thrown by the helpers end here with exit code 1, while usage errors return 2.
    std::cerr << "quenlark_release_maker: " << e.what() << "\n";
    return 1;
  }
}
