// Shadowsocks and vmess outbounds dialled through the core against ss-server and v2ray on
// loopback: alone, chained behind each other and with socks hops, for TCP and UDP.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/pkg/core/dial.h"
#include "engine/pkg/core/tests/dialtest.h"
#include "engine/pkg/core/tests/sealedtest.h"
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
using testing::summary;
using testing::udpExchange;

// Takes a complete config document, as chain() produces, and gives null when it does not load, so
// callers assert on the result before using it.
std::unique_ptr<Instance> started(const std::string& doc) {
  auto cfg = LoadConfig(doc);
  EXPECT_TRUE(cfg) << cfg.error().text();
  if (!cfg) return nullptr;
  auto inst = Instance::New(std::move(*cfg));
  EXPECT_TRUE(inst);
  EXPECT_TRUE((*inst)->Start());
  return std::move(*inst);
}

// The servers every case shares, with secrets of this run.
class SealedDial : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight random bytes become 16 hex digits, which can stand in JSON without escaping.
    ssPassword_ = hex(randomBytes(8));
    vmessId_ = newUuid();
    auto ss = ts::startShadowsocks(ssDir_, "aes-256-gcm", ssPassword_);
    ASSERT_TRUE(ss) << ss.error().text();
    ss_ = std::move(*ss);
    // Chosen before the start because the number goes into the config text as well as to
    // startV2ray.
    int vport = ts::freePort();
    auto v2ray = ts::startV2ray(v2rayDir_,
                                fmt::format(R"({{"log":{{"loglevel":"warning"}},
      "inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess",
        "settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}}],
      "outbounds":[{{"protocol":"freedom"}}]}})",
                                            vport, vmessId_),
                                vport);
    ASSERT_TRUE(v2ray) << v2ray.error().text();
    v2ray_ = std::move(*v2ray);
    auto dante = ts::startDante(danteDir_);
    ASSERT_TRUE(dante) << dante.error().text();
    dante_ = std::move(*dante);
  }

  // An empty password stands for the one of this run. The tag is a placeholder that chain()
  // replaces. There are no stream settings, and the method must stay equal to the one given to
  // startShadowsocks in SetUp.
  std::string ssOutbound(std::string_view tag, std::string_view password = {}) const {
    return fmt::format(
        R"({{"tag":"{}","protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1",)"
        R"("port":{},"method":"aes-256-gcm","password":"{}"}}]}}}})",
        tag, ss_->port(), password.empty() ? ssPassword_ : std::string(password));
  }
  // `security` picks the cipher on the client's side alone; the v2ray inbound above names none, so
  // one server serves all the vmess cases.
  std::string vmessOutbound(std::string_view tag, std::string_view security,
                            std::string_view id = {}) const {
    return fmt::format(
        R"({{"tag":"{}","protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1",)"
        R"("port":{},"users":[{{"id":"{}","alterId":0,"security":"{}"}}]}}]}}}})",
        tag, v2ray_->port(), id.empty() ? vmessId_ : std::string(id), security);
  }
  std::string socksOutbound(std::string_view tag) const {
    return fmt::format(
        R"({{"tag":"{}","protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1",)"
        R"("port":{}}}]}}}})",
        tag, dante_->port());
  }

  // Outbounds chained first to last, the last one the rule's.
  static std::string chain(std::vector<std::string> outbounds) {
    std::string list;
    std::string prevTag;
    for (size_t i = 0; i < outbounds.size(); ++i) {
      auto& o = outbounds[i];
      std::string tag = "hop" + std::to_string(i);
      // The searched text is 7 characters long, so the value starts 7 past its position. In
      // {"tag":"x", it is found at 1, the value starts at 8 and the next quote is at 9, giving a
      // length of 9 - 1 - 7 = 1: "x" becomes "hop0". New tags let one kind of outbound appear
      // twice without a clash.
      o.replace(o.find(R"("tag":")") + 7,
                o.find('"', o.find(R"("tag":")") + 7) - o.find(R"("tag":")") - 7, tag);
      if (!prevTag.empty()) {
        // Inserts before the last character, so an outbound must end in its closing brace with
        // nothing after it. The first hop gets no proxySettings and is dialled directly.
        o.insert(o.size() - 1, fmt::format(R"(,"proxySettings":{{"tag":"{}"}})", prevTag));
      }
      prevTag = tag;
      list += (list.empty() ? "" : ",") + o;
    }
    // After the loop prevTag is the last hop. For shadowsocks then vmess, the rule names hop1, and
    // hop1 reaches its server through hop0.
    return fmt::format(R"({{"log":{{"loglevel":"none"}},"outbounds":[{}],
      "routing":{{"rules":[{{"type":"field","network":"tcp,udp","outboundTag":"{}"}}]}}}})",
                       list, prevTag);
  }

  // The directories are declared before the processes and so are destroyed after them.
  ts::TempDir ssDir_, v2rayDir_, danteDir_;
  std::string ssPassword_, vmessId_;
  std::unique_ptr<ts::Peer> ss_, v2ray_, dante_;
};

// Returns the echoed bytes, or a text starting with "error: ", which summary() passes on
// unchanged. One deadline of 20 seconds covers sending and receiving together.
std::string tcpEcho(const Instance& inst, int port, const std::string& data) {
  return runSync([&]() -> asio::awaitable<std::string> {
    // Named: g++ 12 ends temporaries inside co_await too early.
    Destination dest{"127.0.0.1", static_cast<uint16_t>(port)};
    auto c = co_await Dial(inst, Network::TCP, dest);
    if (!c) co_return "error: " + c.error().text();
    (*c)->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // Neither server passes a client's end of sending on: read back as much as was sent.
    auto got = co_await sendAndReadBack(**c, data, false);
    (*c)->close();
    co_return got;
  }());
}

TEST_F(SealedDial, RoutesCarryTcpAndUdp) {
  ts::TcpServer target(echoAll);
  ts::UdpEcho udpTarget;
  // 2 MiB of random bytes, 2097152 in all. sendAndReadBack writes them in pieces of 100000, which
  // makes 20 full ones and a last one of 97152, while it reads at the same time, so neither
  // direction has to hold the whole transfer.
  std::string data = randomBytes(2 << 20);
  struct Case {
    std::string name;
    std::vector<std::string> hops;
  };
  // Hops are listed from the client outwards: the first is the server dialled directly, the last
  // is the one that connects to the target.
  const Case cases[] = {
      {"shadowsocks", {ssOutbound("x")}},
      {"vmess aes-128-gcm", {vmessOutbound("x", "aes-128-gcm")}},
      {"vmess chacha20-poly1305", {vmessOutbound("x", "chacha20-poly1305")}},
      {"vmess none", {vmessOutbound("x", "none")}},
      {"vmess auto", {vmessOutbound("x", "auto")}},
      {"vmess through shadowsocks", {ssOutbound("x"), vmessOutbound("x", "auto")}},
      {"shadowsocks through socks", {socksOutbound("x"), ssOutbound("x")}},
      {"vmess through socks", {socksOutbound("x"), vmessOutbound("x", "auto")}},
      {"socks through vmess through shadowsocks",
       {ssOutbound("x"), vmessOutbound("x", "auto"), socksOutbound("x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = started(chain(c.hops));
    ASSERT_TRUE(inst);
    // Compares size and digest, so a mismatch prints two short lines and not 2 MiB of binary data.
    EXPECT_EQ(summary(tcpEcho(*inst, target.port(), data)), summary(data));
    EXPECT_EQ(udpExchange(*inst, udpTarget.port()), "ping|second datagram|");
  }
}

// Sends `data` through the instance to `port` and ends sending; what came back until the end,
// or until `wait` has passed.
std::string roundTrip(const Instance& inst, int port, std::string_view data,
                      std::chrono::seconds wait) {
  return runSync([&]() -> asio::awaitable<std::string> {
    Destination dest{"127.0.0.1", static_cast<uint16_t>(port)};
    auto c = co_await Dial(inst, Network::TCP, dest);
    if (!c) co_return "error: " + c.error().text();
    (*c)->set_deadline(std::chrono::steady_clock::now() + wait);
    // Uses the default half close: sending ends after the data and reading goes on to the end of
    // the stream or the deadline. tcpEcho instead stops once enough bytes are back.
    auto r = co_await sendAndReadBack(**c, data);
    (*c)->close();
    co_return r;
  }());
}

TEST_F(SealedDial, TargetsEndReachesTheClient) {
  // Writes one byte without waiting for input, so the client can receive it without having sent
  // anything.
  ts::TcpServer target([](int fd) { ts::writeAll(fd, "z"); });
  for (const auto& hop : {ssOutbound("x"), vmessOutbound("x", "aes-128-gcm")}) {
    SCOPED_TRACE(hop);
    auto inst = started(chain({hop}));
    ASSERT_TRUE(inst);
    // Nothing is sent and the sending side stays open: ss-server would end both directions.
    auto got = runSync([&]() -> asio::awaitable<std::string> {
      Destination dest{"127.0.0.1", static_cast<uint16_t>(target.port())};
      auto c = co_await Dial(*inst, Network::TCP, dest);
      if (!c) co_return "error: " + c.error().text();
      (*c)->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      std::string r;
      std::array<char, 64> buf;
      for (;;) {
        auto n = co_await (*c)->read_some(buf);
        // Only a proper end of stream returns the byte. If the proxy failed to pass the target's
        // end on, the 5 second deadline would turn the result into an error and the comparison
        // with "z" would fail.
        if (!n) co_return is(n.error(), proxy::ErrEOF) ? r : "error: " + n.error().text();
        r.append(buf.data(), *n);
      }
    }());
    EXPECT_EQ(got, "z");
  }
}

TEST_F(SealedDial, WrongSecretsReachNothing) {
  // Counts connections that arrive at the target, independently of what the client sees.
  std::atomic<int> reached = 0;
  ts::TcpServer target([&](int fd) {
    ++reached;
    echoAll(fd);
  });
  for (const auto& hop :
       {ssOutbound("x", "wrong-password"), vmessOutbound("x", "aes-128-gcm", newUuid())}) {
    SCOPED_TRACE(hop);
    auto inst = started(chain({hop}));
    ASSERT_TRUE(inst);
    // Accepts silence, a reset or a timeout alike, since servers differ in how they refuse. The
    // count after the loop is the stricter check: not even a connection may have arrived.
    EXPECT_NE(roundTrip(*inst, target.port(), "hello", std::chrono::seconds(1)), "hello");
  }
  EXPECT_EQ(reached.load(), 0);
}

}  // namespace
}  // namespace zorv::core
