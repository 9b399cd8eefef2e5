/*
 * Checks the core's VMess code piece by piece and then against a v2ray server. Key derivation is
 * held to fixed digests, the response header and the body chunks are sealed and opened again,
 * whole, cut short and altered. For the end-to-end tests startVmessServer runs v2ray with a single
 * user id, and echoThrough dials it, calls vmessConnect with the key made from an id and sends
 * data to an echo server. Errors it checks come back as text beginning "error: ", which the
 * wrong-id test looks for.
 */
#include "engine/pkg/core/vmess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/bytes.h"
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
using testing::hex;
using testing::newUuid;
using testing::sendAndReadBack;

TEST(Vmess, KdfNestsHmacPerPathElement) {
  // Computed with Python's hmac module nesting one HMAC inside another.
  struct Case {
    std::string key;
    std::vector<std::string_view> path;
    std::string_view want;
  };
  // Paths of no, one and three elements, so the size alone names the failing case in the trace.
  const Case cases[] = {
      {"key", {}, "385e28ac08671660f62ac976f5e64a31827aea172eff77cb2b046c52de9c08b0"},
      {"key",
       {"AES Auth ID Encryption"},
       "ffe9b1a9952b7c91b33c21540d8522207e7706c52fa3a95891f69efb3b88e087"},
      {"0123456789abcdef",
       {"VMess Header AEAD Key", "AAAAAAAAAAAAAAAA", "nnnnnnnn"},
       "c0ae45fa3da3ace6aede2e78902b7f05470c78dab51f99f715b44320cd5deac6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size());
    EXPECT_EQ(hex(vmessKdf(c.key, c.path)), c.want);
  }
}

TEST(Vmess, SecurityNamesAndAuto) {
  EXPECT_EQ(*vmessSecurity("none"), VmessSecurity::None);
  EXPECT_EQ(*vmessSecurity("chacha20-poly1305"), VmessSecurity::Chacha20Poly1305);
  // Which cipher "auto" picks is left open; it must only not turn encryption off.
  EXPECT_NE(*vmessSecurity("auto"), VmessSecurity::None);
  for (auto bad : {"aes-256-gcm", "zero", "legacy", "AES-128-GCM"}) {
    EXPECT_FALSE(vmessSecurity(bad)) << bad;
  }
}

TEST(Vmess, ResponseHeaderIsTakenWholeAndChecked) {
  auto s = VmessSession::New(VmessSecurity::Aes128Gcm);
  // The four bytes are the session's auth byte, an option byte, a command and the command's
  // length. The braces build the string from single characters, so the zeros are kept.
  std::string good =
      vmessSealResponseHeader(s, std::string{static_cast<char>(s.responseAuth), 0, 0, 0});
  std::string wire = good + "body";
  // The result has three outcomes: an error, success without a value while bytes are lacking, and
  // the header's size once it is complete. A cut header must give the second, or a slow connection
  // would be taken for a bad one.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    auto r = vmessResponseHeader(s, std::string_view(wire).substr(0, cut));
    ASSERT_TRUE(r) << cut;
    EXPECT_FALSE(*r) << cut;
  }
  // The size leaves "body" out, so the caller knows where the body starts.
  EXPECT_EQ(vmessResponseHeader(s, wire).value(), good.size());

  struct Case {
    std::string name;
    std::string wire;
  };
  std::string flipped = good;
  flipped[good.size() - 1] ^= 1;
  // The first three are sealed with the right keys, so they open and must be refused for their
  // content: a wrong auth byte, a command claiming nine bytes that do not follow, and two bytes
  // instead of four. The last two must already fail to open.
  const Case bad[] = {
      {"other auth",
       vmessSealResponseHeader(s, std::string{static_cast<char>(s.responseAuth + 1), 0, 0, 0})},
      {"command longer than header",
       vmessSealResponseHeader(s, std::string{static_cast<char>(s.responseAuth), 0, 1, 9})},
      {"too short", vmessSealResponseHeader(s, std::string{static_cast<char>(s.responseAuth), 0})},
      {"tampered", flipped},
      {"other session",
       vmessSealResponseHeader(VmessSession::New(VmessSecurity::Aes128Gcm), "abcd")},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(vmessResponseHeader(s, c.wire));
  }
}

TEST(Vmess, BodyChunksRoundTripSplitAnywhere) {
  for (auto sec :
       {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305, VmessSecurity::None}) {
    SCOPED_TRACE(static_cast<int>(sec));
    std::string key = randomBytes(16), iv = randomBytes(16);
    VmessBodyWriter w(sec, key, iv);
    // Two full chunks and one of three bytes.
    std::string data = randomBytes(kVmessMaxChunk * 2 + 3);
    std::string wire;
    w.write("dns", wire, true);
    w.write(data, wire);
    w.write("", wire, true);  // the end
    for (size_t step : {size_t{1}, size_t{13}, wire.size()}) {
      VmessBodyReader r(sec, key, iv);
      std::string got;
      std::vector<size_t> ends;
      for (size_t i = 0; i < wire.size(); i += step) {
        ASSERT_TRUE(r.feed(std::string_view(wire).substr(i, step), got, &ends));
      }
      EXPECT_TRUE(got == "dns" + data);
      // One end for "dns" and three for the data; the empty closing chunk adds none. The first is
      // 3, the offset in `got` just behind "dns".
      EXPECT_EQ(ends.size(), 4u);
      EXPECT_EQ(ends.front(), 3u);
      EXPECT_TRUE(r.ended());
    }
    // None is left out because its chunks carry no AEAD tag that would be sure to expose a changed
    // byte.
    if (sec != VmessSecurity::None) {
      wire[5] ^= 1;
      VmessBodyReader r(sec, key, iv);
      std::string got;
      EXPECT_FALSE(r.feed(wire, got));
    }
  }
}

// The 16 bytes of a user id's text form.
std::string idBytes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    // The groups of a UUID have an even number of digits, so a dash can only stand where a pair
    // would start: at i = 8 it is skipped and the pair is read from 9.
    if (text[i] == '-') ++i;
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Result<std::unique_ptr<ts::Peer>> startVmessServer(const ts::TempDir& dir, const std::string& id) {
  int port = ts::freePort();
  // In the format string doubled braces stand for single ones, and only the port and the id are
  // filled in. The port is also passed separately and must be the one in the config.
  return ts::startV2ray(dir,
                        fmt::format(R"({{"log":{{"loglevel":"warning"}},
    "inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess",
      "settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}}],
    "outbounds":[{{"protocol":"freedom"}}]}})",
                                    port, id),
                        port);
}

// The id is turned into the command key here, so a test chooses between a known and an unknown
// user just by the text it passes.
std::string echoThrough(const ts::Peer& v2ray, const std::string& id, VmessSecurity sec, int target,
                        const std::string& data, bool halfClose = false) {
  return runSync([&]() -> asio::awaitable<std::string> {
    auto c = co_await proxy::dialTCP(v2ray.addr());
    if (!c) co_return "error: " + c.error().text();
    auto s = co_await vmessConnect(std::move(*c), vmessCmdKey(idBytes(id)), sec, kVmessTcp,
                                   "127.0.0.1:" + std::to_string(target));
    if (!s) co_return "error: " + s.error().text();
    (*s)->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // v2ray does not pass a client's end of sending on to the target (it waits out a timer).
    co_return co_await sendAndReadBack(**s, data, halfClose);
  }());
}

// One server serves all three rounds, since its config names no security: the client chooses it
// for each connection.
TEST(Vmess, CarriesTcpAndUdpThroughV2rayWithEverySecurity) {
  ts::TcpServer target(echoAll);
  ts::UdpEcho udpTarget;
  ts::TempDir dir;
  std::string id = newUuid();
  auto v2ray = startVmessServer(dir, id);
  ASSERT_TRUE(v2ray) << v2ray.error().text();
  std::string data = randomBytes(4 << 20);
  for (auto sec :
       {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305, VmessSecurity::None}) {
    SCOPED_TRACE(static_cast<int>(sec));
    EXPECT_EQ(testing::summary(echoThrough(**v2ray, id, sec, target.port(), data)),
              testing::summary(data));
    auto got = runSync([&]() -> asio::awaitable<std::string> {
      // The datagrams travel to v2ray inside a TCP connection, so unlike a bare UDP relay this leg
      // cannot lose them, and no retries are made.
      auto c = co_await proxy::dialTCP((*v2ray)->addr());
      if (!c) co_return "error: " + c.error().text();
      auto u = co_await vmessConnect(std::move(*c), vmessCmdKey(idBytes(id)), sec, kVmessUdp,
                                     "127.0.0.1:" + std::to_string(udpTarget.port()));
      if (!u) co_return "error: " + u.error().text();
      (*u)->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      std::string answers;
      std::array<char, 2048> buf;
      // The second datagram goes out only after the first is answered, which fixes the order of
      // the answers. The ";" after each read would show two answers run together or one split.
      for (auto q : {"one", "two"}) {
        co_await (*u)->write_all(q);
        auto n = co_await (*u)->read_some(buf);
        if (!n) co_return "error: " + n.error().text();
        answers += std::string(buf.data(), *n) + ";";
      }
      co_return answers;
    }());
    EXPECT_EQ(got, "one;two;");
  }
}

TEST(Vmess, WrongUserIdFailsAndReachesNothing) {
  ts::TcpServer target(echoAll);
  ts::TempDir dir;
  // The server knows only this id; the client below makes up another one.
  auto v2ray = startVmessServer(dir, newUuid());
  ASSERT_TRUE(v2ray) << v2ray.error().text();
  // The server holds such a connection until the client ends its side.
  auto got = echoThrough(**v2ray, newUuid(), VmessSecurity::Aes128Gcm, target.port(), "hi", true);
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  // Shows that the server turned the client away before dialling the target, not merely that the
  // reply was lost.
  EXPECT_EQ(target.accepted(), 0);
}

}  // namespace
}  // namespace zorv::core
