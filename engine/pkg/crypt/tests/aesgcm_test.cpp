/*
 * Checks the sealed text from both sides: what is sealed here must open in a python implementation
 * and the reverse, which a round trip through this code alone could not show. The peer runs as a
 * child process, fed from a temp file and read back line by line, with plain texts in hex so that
 * zero and non-text bytes survive the trip. The other tests cover fresh nonces, the empty text,
 * exact error texts and Base64.
 */
#include "engine/pkg/crypt/aesgcm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace zorv::crypt {
namespace {

// Uses EXPECT_EQ because ASSERT_EQ returns without a value, which a function that returns a string
// can't do.
std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)), 1);
  return s;
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string unhex(std::string_view s) {
  std::string out;
  // Takes two digits at a time; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Runs the python implementation over `inputs`, one output each; the key goes through a private
// temp file, never argv.
std::vector<std::string> peer(const std::string& mode, std::string_view key,
                              const std::vector<std::string>& inputs) {
  // The process id and the mode keep test processes that run side by side off each other's file.
  auto path = std::filesystem::path(testing::TempDir()) /
              fmt::format("aesgcm_peer_{}_{}", ::getpid(), mode);
  {
    // The enclosing scope closes the stream, and so flushes it, before the child opens the file.
    std::ofstream f(path);
    f << hex(key);
    for (const auto& in : inputs) f << "\n" << in;
  }
  std::string cmd = fmt::format("python3 {}/engine/pkg/crypt/tests/aesgcm_peer.py {} < {}",
                                ZORV_SOURCE_DIR, mode, path.string());
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the child, so the input file can go right after it; a script that failed
  // shows as a non-zero status.
  int status = ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << cmd;
  std::vector<std::string> lines;
  // A last line without a line break is dropped, so a cut-off answer shows up in the callers'
  // count check.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

// One byte, ASCII text, bytes that aren't valid UTF-8, a length that is no multiple of the 16-byte
// block, and UTF-8 text. The explicit length 3 keeps the leading zero from ending the string.
const std::string kPlains[] = {"p", "correct horse battery staple", std::string("\0\xff\x80", 3),
                               std::string(1000, 'x'), "\xe5\xaf\x86\xe7\xa0\x81"};

TEST(AesGcm, PeerDecryptsOurText) {
  std::string key = randomBytes(32);
  std::vector<std::string> texts;
  for (const auto& plain : kPlains) {
    auto text = EncryptAES256GCM(key, plain);
    ASSERT_TRUE(text) << text.error().text();
    // Pins the layout of nonce, ciphertext and tag: "p" gives 12 + 1 + 16 = 29 bytes.
    EXPECT_EQ(base64Decode(*text)->size(), 12 + plain.size() + 16);
    texts.push_back(*text);
  }
  auto got = peer("decrypt", key, texts);
  ASSERT_EQ(got.size(), std::size(kPlains));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(unhex(got[i]), kPlains[i]) << i;
}

TEST(AesGcm, WeDecryptPeerText) {
  std::string key = randomBytes(32);
  std::vector<std::string> plains;
  for (const auto& plain : kPlains) plains.push_back(hex(plain));
  auto texts = peer("encrypt", key, plains);
  ASSERT_EQ(texts.size(), std::size(kPlains));
  for (size_t i = 0; i < texts.size(); ++i) {
    auto got = DecryptAES256GCM(key, texts[i]);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, kPlains[i]) << i;
  }
}

TEST(AesGcm, FreshNonceEachTime) {
  std::string key = randomBytes(32);
  auto a = EncryptAES256GCM(key, "secret");
  auto b = EncryptAES256GCM(key, "secret");
  ASSERT_TRUE(a && b);
  // Equal texts here would mean that the nonce was reused.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(DecryptAES256GCM(key, *a).value(), "secret");
  EXPECT_EQ(DecryptAES256GCM(key, *b).value(), "secret");
}

TEST(AesGcm, EmptyStaysEmpty) {
  std::string key = randomBytes(32);
  EXPECT_EQ(EncryptAES256GCM(key, "").value(), "");
  EXPECT_EQ(DecryptAES256GCM(key, "").value(), "");
}

TEST(AesGcm, Failures) {
  std::string key = randomBytes(32);
  std::string good = EncryptAES256GCM(key, "secret").value();
  std::string flipped = good;
  // The nonce fills the first 16 characters, so character 20 belongs to the ciphertext. Swapping
  // in 'A' or 'B' always changes it yet keeps the text decodable, so the failure comes from the
  // tag.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string key, text, want;
  };
  // 20 bytes hold a nonce but no whole tag, "short" not even a nonce. "not base64!" stops at its
  // space, byte 3; "QUJD=" at a '=' that opens a quantum, byte 4; "QUJDRA" at the start of its
  // unfinished quantum, also 4.
  const Case cases[] = {
      {randomBytes(31), good, "aes-256-gcm: key must be 32 bytes"},
      {randomBytes(33), good, "aes-256-gcm: key must be 32 bytes"},
      {randomBytes(32), good, "aes-256-gcm open: message authentication failed"},
      {key, flipped, "aes-256-gcm open: message authentication failed"},
      {key, base64Encode(std::string(20, 'n')), "aes-256-gcm open: message authentication failed"},
      {key, base64Encode("short"), "aes-256-gcm: ciphertext too short"},
      {key, "not base64!", "aes-256-gcm decode: illegal base64 data at input byte 3"},
      {key, "QUJD=", "aes-256-gcm decode: illegal base64 data at input byte 4"},
      {key, "QUJDRA", "aes-256-gcm decode: illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = DecryptAES256GCM(c.key, c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  auto enc = EncryptAES256GCM(randomBytes(31), "x");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().text(), "aes-256-gcm: key must be 32 bytes");
}

TEST(AesGcm, Base64MatchesStandardAlphabetWithPadding) {
  struct Case {
    std::string_view plain, text;
  };
  // "\xfb\xff" splits into 62, 63 and 60 and so brings up '+' and '/', the two characters that the
  // URL alphabet replaces.
  constexpr Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                            {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.plain), c.text);
    EXPECT_EQ(base64Decode(c.text).value(), c.plain);
  }
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
}

}  // namespace
}  // namespace zorv::crypt
