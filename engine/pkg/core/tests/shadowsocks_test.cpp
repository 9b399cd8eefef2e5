/*
 * Checks the core's Shadowsocks code against outside references and against itself. Derived keys
 * are compared with OpenSSL's EVP_BytesToKey, a writer's output is fed to readers in pieces of
 * several sizes, and flipped bits or other keys must make opening fail. The later tests start an
 * ss-server for a chosen method and password: echoThrough dials it, wraps the connection with
 * shadowsocksStream and turns the errors it checks into text beginning "error: ", so that one
 * string comparison covers both data and failures.
 */
#include "engine/pkg/core/shadowsocks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>

#include "engine/pkg/core/tests/sealedtest.h"
#include "engine/proxy/directdial.h"
#include "engine/proxy/tests/testutil.h"
#include "tests/support/peers.h"

namespace zorv::core {
namespace {

namespace asio = boost::asio;
namespace ts = testsupport;
using proxy::testing::runSync;
using testing::echoAll;
using testing::sendAndReadBack;

// The order matters: the key test pairs entry i with entry i of its own OpenSSL cipher list.
constexpr std::pair<std::string_view, AeadKind> kMethods[] = {
    {"aes-128-gcm", AeadKind::Aes128Gcm},
    {"aes-256-gcm", AeadKind::Aes256Gcm},
    {"chacha20-ietf-poly1305", AeadKind::Chacha20Poly1305},
};

ShadowsocksKey keyOf(AeadKind kind, std::string_view password) {
  return {kind, shadowsocksKey(password, kind)};
}

// Bytes no two runs share, so that a stale or shifted stream shows.
std::string pattern(size_t n) {
  // Every block hashes the random seed with the length reached so far, so no two blocks have the
  // same input. The last hash may overshoot and is cut: pattern(10) keeps ten bytes of the first.
  std::string s = randomBytes(32);
  std::string out;
  while (out.size() < n) out += sha256(s + std::to_string(out.size()));
  out.resize(n);
  return out;
}

TEST(Shadowsocks, KeyIsOpenSslBytesToKeyOfThePassword) {
  const EVP_CIPHER* ciphers[] = {EVP_aes_128_gcm(), EVP_aes_256_gcm(), EVP_chacha20_poly1305()};
  for (size_t i = 0; i < std::size(kMethods); ++i) {
    SCOPED_TRACE(kMethods[i].first);
    std::string password = "pass-" + std::to_string(i) + "-with a longer tail than one block";
    unsigned char want[64];
    // No salt and a count of 1, that is plain chained MD5. One 16-byte digest fills an AES-128
    // key, while the 32-byte keys need a second digest, so both the single and the chained case
    // are covered.
    int n = EVP_BytesToKey(ciphers[i], EVP_md5(), nullptr,
                           reinterpret_cast<const unsigned char*>(password.data()),
                           static_cast<int>(password.size()), 1, want, nullptr);
    // n is the cipher's key length (16, 32, 32), so a key of the wrong length fails here too.
    EXPECT_EQ(shadowsocksKey(password, kMethods[i].second),
              std::string(reinterpret_cast<char*>(want), n));
  }
}

TEST(Shadowsocks, MethodsAreTheAeadOnes) {
  // The name without "ietf" is an alias for the same cipher as the one in kMethods.
  EXPECT_EQ(*shadowsocksMethod("chacha20-poly1305"), AeadKind::Chacha20Poly1305);
  for (auto bad : {"aes-256-cfb", "rc4-md5", "none", "AES-128-GCM", ""}) {
    EXPECT_FALSE(shadowsocksMethod(bad)) << bad;
  }
}

TEST(Shadowsocks, ReaderTakesChunksSplitAnywhere) {
  for (const auto& [name, kind] : kMethods) {
    SCOPED_TRACE(name);
    auto key = keyOf(kind, "secret");
    ShadowsocksWriter w(key);
    std::string wire;
    std::string first = pattern(10);
    std::string big = pattern(kShadowsocksMaxChunk * 2 + 5);  // three chunks
    w.write(first, wire);
    // The same writer goes on with its stream, so the salt is counted once. For aes-128-gcm the
    // overhead is 16 + 4 * (2 + 32) = 152 bytes.
    w.write(big, wire);
    // Salt, then length and payload of each chunk, each with its tag.
    EXPECT_EQ(wire.size(), keySize(kind) + 4 * (2 + 2 * kAeadTag) + first.size() + big.size());
    // One byte at a time cuts inside the salt, every length and every tag; the last step hands
    // over the whole stream in one feed.
    for (size_t step : {size_t{1}, size_t{7}, size_t{1000}, wire.size()}) {
      SCOPED_TRACE(step);
      // A reader keeps its place in the stream between feeds, so each step size needs a new one.
      ShadowsocksReader r(key);
      std::string got;
      for (size_t i = 0; i < wire.size(); i += step) {
        ASSERT_TRUE(r.feed(std::string_view(wire).substr(i, step), got));
      }
      EXPECT_EQ(got, first + big);
      EXPECT_FALSE(r.partial());
    }
  }
}

TEST(Shadowsocks, ReaderRefusesTamperedStreamsAndOtherKeys) {
  auto key = keyOf(AeadKind::Aes256Gcm, "secret");
  ShadowsocksWriter w(key);
  std::string wire;
  w.write("hello", wire);
  struct Case {
    std::string name;
    ShadowsocksKey key;
    size_t flip;  // byte flipped, or npos for none
  };
  // With a 32-byte salt and 16-byte tags the sealed length is at 32, its tag at 34, the payload at
  // 50 and the payload tag at 55, up to the last byte at 70. The "other method" case has the same
  // key length and so the same key bytes; only the cipher differs.
  const Case cases[] = {
      {"other password", keyOf(AeadKind::Aes256Gcm, "Secret"), std::string::npos},
      {"other method", keyOf(AeadKind::Chacha20Poly1305, "secret"), std::string::npos},
      {"salt", key, 0},
      {"length", key, 32},
      {"length tag", key, 32 + 2 + 3},
      {"payload", key, 32 + 18 + 1},
      {"payload tag", key, wire.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = wire;
    if (c.flip != std::string::npos) bad[c.flip] ^= 1;
    ShadowsocksReader r(c.key);
    std::string got;
    EXPECT_FALSE(r.feed(bad, got));
    // Even when the length opened properly, as in the two payload cases, no unverified byte may
    // reach the output.
    EXPECT_EQ(got, "");
  }
}

TEST(Shadowsocks, PacketsCarryAddressAndPayloadUnderTheirOwnSalt) {
  auto key = keyOf(AeadKind::Aes128Gcm, "secret");
  auto addr = *proxy::socks5Addr("127.0.0.1:53");
  auto a = shadowsocksSealPacket(key, addr, "query");
  auto b = shadowsocksSealPacket(key, addr, "query");
  // The first 16 bytes are the salt of an aes-128-gcm packet; equal ones would mean the same
  // subkey for two packets.
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_EQ(*shadowsocksOpenPacket(key, a), "query");
  // Byte 20 lies past the salt, in the sealed part. Only `a` is changed, so that `b` can still
  // show that a wrong key or a cut alone is refused.
  a[20] ^= 1;
  EXPECT_FALSE(shadowsocksOpenPacket(key, a));
  EXPECT_FALSE(shadowsocksOpenPacket(keyOf(AeadKind::Aes128Gcm, "other"), b));
  // Twenty bytes leave four after the salt, fewer than a tag takes.
  EXPECT_FALSE(shadowsocksOpenPacket(key, b.substr(0, 20)));
}

// Sends `data` through ss-server to a TCP server that echoes it and answers what came back.
std::string echoThrough(const ts::Peer& ss, const ShadowsocksKey& key, int target,
                        const std::string& data,
                        std::chrono::seconds deadline = std::chrono::seconds(20)) {
  // The closure is a temporary that lives until runSync returns, which keeps its captures valid
  // while the coroutine runs.
  return runSync([&]() -> asio::awaitable<std::string> {
    auto c = co_await proxy::dialTCP(ss.addr());
    if (!c) co_return "error: " + c.error().text();
    auto s = co_await shadowsocksStream(std::move(*c), key, "127.0.0.1:" + std::to_string(target));
    if (!s) co_return "error: " + s.error().text();
    (*s)->set_deadline(std::chrono::steady_clock::now() + deadline);
    // ss-server ends both directions when the client ends its own.
    co_return co_await sendAndReadBack(**s, data, false);
  }());
}

TEST(Shadowsocks, CarriesTcpAndUdpThroughSsServerWithEveryMethod) {
  ts::TcpServer target(echoAll);
  ts::UdpEcho udpTarget;
  std::string data = pattern(4 << 20);
  for (const auto& [name, kind] : kMethods) {
    SCOPED_TRACE(name);
    ts::TempDir dir;
    std::string password = sha256(randomBytes(16)).substr(0, 12);
    // Maps each byte to a letter, 255 for example to 'a' + 21 = 'v'. Without the cast a signed
    // char could give a negative remainder and a character below 'a'.
    for (auto& ch : password) ch = 'a' + static_cast<uint8_t>(ch) % 26;
    auto ss = ts::startShadowsocks(dir, std::string(name), password);
    ASSERT_TRUE(ss) << ss.error().text();
    auto key = keyOf(kind, password);
    EXPECT_EQ(testing::summary(echoThrough(**ss, key, target.port(), data)),
              testing::summary(data));

    auto got = runSync([&]() -> asio::awaitable<std::string> {
      auto u = co_await proxy::dialUDP((*ss)->addr());
      if (!u) co_return "error: " + u.error().text();
      auto c =
          shadowsocksPacket(std::move(*u), key, "127.0.0.1:" + std::to_string(udpTarget.port()));
      if (!c) co_return "error: " + c.error().text();
      (*c)->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      std::array<char, 65535> buf;
      // UDP may drop the first datagram while the relay starts; a few tries.
      for (int i = 0; i < 5; ++i) {
        // All tries send the same text, so a late answer to an earlier one still counts. The
        // deadline is renewed after each failed read, because the expired one would end the next
        // try at once.
        co_await (*c)->write_all("ping " + std::string(name));
        auto n = co_await (*c)->read_some(buf);
        if (n) co_return std::string(buf.data(), *n);
        (*c)->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      }
      co_return "no answer";
    }());
    EXPECT_EQ(got, "ping " + std::string(name));
  }
  // One TCP connection per method reached the target; the UDP part must not add any.
  EXPECT_EQ(target.accepted(), static_cast<int>(std::size(kMethods)));
}

TEST(Shadowsocks, WrongPasswordFailsAndReachesNothing) {
  ts::TcpServer target(echoAll);
  ts::TempDir dir;
  auto ss = ts::startShadowsocks(dir, "aes-256-gcm", "right-password");
  ASSERT_TRUE(ss) << ss.error().text();
  // The server holds such a connection unanswered rather than telling a prober anything.
  auto got = echoThrough(**ss, keyOf(AeadKind::Aes256Gcm, "wrong-password"), target.port(), "hi",
                         std::chrono::seconds(1));
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  // An error at the client is not enough: the server must not have dialled the target either.
  EXPECT_EQ(target.accepted(), 0);
}

}  // namespace
}  // namespace zorv::core
