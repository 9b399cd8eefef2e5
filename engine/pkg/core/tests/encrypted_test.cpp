// Trojan, vless, vmess and shadowsocks outbounds over every transport against real servers (v2ray,
// trojan) on loopback, alone and chained with each other and with socks hops.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "engine/common/dnswire.h"
#include "engine/common/settings.h"
#include "engine/pkg/core/dial.h"
#include "engine/pkg/core/tests/dialtest.h"
#include "engine/pkg/core/tests/sealedtest.h"
#include "engine/pkg/core/transport.h"
#include "engine/proxy/directdial.h"
#include "engine/proxy/tests/testutil.h"
#include "tests/support/peers.h"

namespace zorv::core {
namespace {

namespace asio = boost::asio;
namespace ts = testsupport;
using proxy::testing::runSync;
using testing::udpExchange;

using ts::randomHex;

// Clients paste these strings into their configs unchanged as streamSettings, and serverStream
// derives the server's half from the same text, so a change to one has to keep both readings
// working.
constexpr std::string_view kTcp = R"({"network":"tcp","security":"none"})";
constexpr std::string_view kTls =
    R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost",
        "alpn":["http/1.1"]}})";
constexpr std::string_view kWs =
    R"({"network":"ws","security":"none","wsSettings":{"path":"/ws","headers":{"Host":"localhost"}}})";
constexpr std::string_view kWsTls =
    R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"localhost"},
        "wsSettings":{"path":"/ws"}})";

// The v2ray server's side of a transport.
std::string serverStream(std::string_view clientStream, const ts::TempDir& dir) {
  // The quotes are part of the search: "tls" with both quotes matches the security value but not
  // the key "tlsSettings", where the closing quote comes later. The same holds for "ws" and
  // "wsSettings". kWsTls matches both searches, kTcp neither.
  bool tls = clientStream.find("\"tls\"") != std::string_view::npos;
  bool ws = clientStream.find("\"ws\"") != std::string_view::npos;
  nlohmann::json s = {{"network", ws ? "ws" : "tcp"}, {"security", tls ? "tls" : "none"}};
  if (tls) {
    // The extra brace level makes "certificates" an array holding one object. With one level fewer
    // it would become the object itself.
    s["tlsSettings"] = {
        {"certificates",
         {{{"certificateFile", dir.file("server.pem")}, {"keyFile", dir.file("server.key")}}}}};
  }
  // The path has to equal the one in kWs and kWsTls, or the WebSocket upgrade would ask for a path
  // this server does not offer.
  if (ws) s["wsSettings"] = {{"path", "/ws"}};
  return s.dump();
}

// One v2ray serving vless on every transport and trojan over TLS and WebSocket over TLS, and the
// trojan server; the client trusts their CA through the extra CA file setting.
class EncryptedOutbounds : public ::testing::Test {
 protected:
  // The stream view points at one of the constants above, which live as long as the program. The
  // port stays 0 until SetUp picks one.
  struct Inbound {
    std::string protocol;
    std::string_view stream;
    int port = 0;
  };

  void SetUp() override {
    // The configs built below name ca.pem, server.pem and server.key inside dir_, so the
    // certificates come before everything else.
    ASSERT_TRUE(ts::makeTestCA(dir_));
    // The settings are global, so the whole set is kept for TearDown to put back. The copy changed
    // here differs from it in the extra CA file alone.
    saved_ = settings();
    Settings s = saved_;
    s.extraCAFile = dir_.file("ca.pem");
    setSettings(s);
    id_ = testing::newUuid();
    password_ = randomHex(12);
    // Tests pick entries by position: 0 is vless over TCP, 1 vless over TLS, 3 vless over
    // WebSocket with TLS, 4 trojan over TLS. Append new entries rather than inserting them, or
    // those tests silently run another combination.
    inbounds_ = {{"vless", kTcp},   {"vless", kTls},       {"vless", kWs},
                 {"vless", kWsTls}, {"trojan", kTls},      {"trojan", kWsTls},
                 {"vmess", kTcp},   {"vmess", kTls},       {"vmess", kWs},
                 {"vmess", kWsTls}, {"shadowsocks", kTcp}, {"shadowsocks", kWsTls}};
    std::string list;
    for (auto& in : inbounds_) {
      // The loop variable is a reference, so the port is stored in inbounds_ itself, where
      // outbound() later reads it for the client's side.
      in.port = ts::freePort();
      std::string settings;
      if (in.protocol == "vless") {
        settings = fmt::format(R"({{"clients":[{{"id":"{}"}}],"decryption":"none"}})", id_);
      } else if (in.protocol == "vmess") {
        settings = fmt::format(R"({{"clients":[{{"id":"{}","alterId":0}}]}})", id_);
      } else if (in.protocol == "shadowsocks") {
        // The method must be the one outbound() writes for the client. Both networks are listed
        // because the tests send TCP and UDP through this inbound too.
        settings = fmt::format(R"({{"method":"aes-128-gcm","password":"{}","network":"tcp,udp"}})",
                               password_);
      } else {
        // This last branch serves trojan, and would also take any protocol name not matched above.
        // outbound() falls through in the same way.
        settings = fmt::format(R"({{"clients":[{{"password":"{}"}}]}})", password_);
      }
      // Doubled braces come out as single literal ones. The first placeholder is the separator,
      // empty for the first inbound and a comma afterwards, so the list fits between the brackets
      // of the config below.
      list += fmt::format(R"({}{{"listen":"127.0.0.1","port":{},"protocol":"{}","settings":{},)"
                          R"("streamSettings":{}}})",
                          list.empty() ? "" : ",", in.port, in.protocol, settings,
                          serverStream(in.stream, dir_));
    }
    // One process serves the whole list. Its freedom outbound connects straight to the requested
    // destination, which is how the traffic reaches the loopback echo servers of the tests.
    auto v2ray = ts::startV2ray(dir_,
                                fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{}],)"
                                            R"("outbounds":[{{"protocol":"freedom"}}]}})",
                                            list),
                                inbounds_.back().port);
    ASSERT_TRUE(v2ray) << v2ray.error().text();
    v2ray_ = std::move(*v2ray);
    // The trojan server gets the same password as the inbounds, plus the port of fallback_, which
    // is already listening because members are built before SetUp runs.
    auto trojan = ts::startTrojan(dir_, password_, fallback_.port());
    ASSERT_TRUE(trojan) << trojan.error().text();
    trojan_ = std::move(*trojan);
  }
  void TearDown() override { setSettings(saved_); }

  // Builds the client outbound that matches an inbound. An empty secret means the fixture's own id
  // or password; tests of refusal pass another one. The extra text is pasted just before the
  // closing brace, so it must be empty or start with a comma, as in
  // ,"proxySettings":{"tag":"node"}.
  std::string outbound(std::string_view tag, const Inbound& in, std::string_view secret = {},
                       std::string_view extra = {}) const {
    if (in.protocol == "vless") {
      return fmt::format(
          R"({{"tag":"{}","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1",)"
          R"("port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{}{}}})",
          tag, in.port, secret.empty() ? id_ : secret, in.stream, extra);
    }
    // Vless and vmess identify a user by id under "vnext", while shadowsocks and trojan below put
    // a password under "servers". A wrong secret therefore has to be of the kind its protocol
    // expects.
    if (in.protocol == "vmess") {
      return fmt::format(
          R"({{"tag":"{}","protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1",)"
          R"("port":{},"users":[{{"id":"{}","alterId":0}}]}}]}},"streamSettings":{}{}}})",
          tag, in.port, secret.empty() ? id_ : secret, in.stream, extra);
    }
    if (in.protocol == "shadowsocks") {
      return fmt::format(
          R"({{"tag":"{}","protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1",)"
          R"("port":{},"method":"aes-128-gcm","password":"{}"}}]}},"streamSettings":{}{}}})",
          tag, in.port, secret.empty() ? password_ : secret, in.stream, extra);
    }
    return fmt::format(
        R"({{"tag":"{}","protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1",)"
        R"("port":{},"password":"{}"}}]}},"streamSettings":{}{}}})",
        tag, in.port, secret.empty() ? password_ : secret, in.stream, extra);
  }

  // Starts a core whose single rule sends all TCP and UDP to the outbound called `tag`. The
  // outbounds are JSON objects joined by commas, without brackets. The "direct" outbound placed
  // before them is also a valid proxySettings target, which ChainsAcrossProtocols uses.
  static std::unique_ptr<Instance> started(const std::string& outbounds, std::string_view tag) {
    auto cfg = LoadConfig(fmt::format(
        R"({{"log":{{"loglevel":"none"}},"outbounds":[{{"tag":"direct","protocol":"freedom"}},{}],)"
        R"("routing":{{"rules":[{{"type":"field","network":"tcp,udp","outboundTag":"{}"}}]}}}})",
        outbounds, tag));
    EXPECT_TRUE(cfg) << cfg.error().text();
    // The ASSERT macros return void and cannot be used in a function with a result, so a config
    // that fails to load gives null and the caller asserts on that.
    if (!cfg) return nullptr;
    auto inst = Instance::New(std::move(*cfg));
    EXPECT_TRUE(inst && (*inst)->Start());
    return std::move(*inst);
  }

  // A line sent through the instance to `port` and what came back until the end (or `wait`).
  static std::string exchange(const Instance& inst, int port,
                              std::chrono::seconds wait = std::chrono::seconds(10)) {
    // The lambda captures by reference, which holds because runSync hands back the coroutine's
    // result before this frame ends.
    return runSync([&]() -> asio::awaitable<std::string> {
      Destination dest{"127.0.0.1", static_cast<uint16_t>(port)};
      auto c = co_await Dial(inst, Network::TCP, dest);
      if (!c) co_return "error: " + c.error().text();
      co_await (*c)->write_all("hello\n");
      (*c)->set_read_deadline(std::chrono::steady_clock::now() + wait);
      std::string got;
      std::array<char, 64> buf;
      for (;;) {
        auto n = co_await (*c)->read_some(buf);
        if (!n) {
          // A plain end of stream adds nothing, while any other failure is appended to what had
          // already arrived. Comparing with exactly "echo:hello\n" therefore also proves that the
          // connection ended in order and did not time out.
          if (!is(n.error(), proxy::ErrEOF)) got += "error: " + n.error().text();
          break;
        }
        got.append(buf.data(), *n);
      }
      (*c)->close();
      co_return got;
    }());
  }

  // Targets the separate trojan server, not the trojan inbounds of v2ray. The password has no
  // default here, so each caller says whether it wants the right one.
  std::string trojanServerOutbound(std::string_view tag, std::string_view password) const {
    return fmt::format(
        R"({{"tag":"{}","protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1",)"
        R"("port":{},"password":"{}"}}]}},"streamSettings":{}}})",
        tag, trojan_->port(), password, kTls);
  }

  // Members are destroyed in reverse order, so the two server processes go before fallback_ and
  // before the directory holding their certificates. Keep dir_ ahead of them.
  ts::TempDir dir_;
  Settings saved_;
  std::string id_;
  std::string password_;
  std::vector<Inbound> inbounds_;
  // The handler does nothing with a connection; what matters is the count of accepted ones, which
  // WrongSecretReachesNothing reads.
  ts::TcpServer fallback_{[](int) {}};
  std::unique_ptr<ts::Peer> v2ray_;
  std::unique_ptr<ts::Peer> trojan_;
};

// Each inbound gets a fresh instance, so a failure belongs to the combination named in the trace.
// The TCP answer carries the prefix "echo:", so it cannot be mistaken for the client's own bytes
// reflected by a proxy.
TEST_F(EncryptedOutbounds, EveryProtocolAndTransportCarriesTcpAndUdp) {
  ts::TcpServer origin(ts::answerLineEcho);
  ts::UdpEcho echo;
  for (const auto& in : inbounds_) {
    SCOPED_TRACE(fmt::format("{} {}", in.protocol, in.stream));
    auto inst = started(outbound("node", in), "node");
    ASSERT_TRUE(inst);
    EXPECT_EQ(exchange(*inst, origin.port()), "echo:hello\n");
    EXPECT_EQ(udpExchange(*inst, echo.port()), "ping|second datagram|");
  }
  // The separate trojan server is checked after the v2ray inbounds, and for TCP alone.
  auto inst = started(trojanServerOutbound("node", password_), "node");
  ASSERT_TRUE(inst);
  EXPECT_EQ(exchange(*inst, origin.port()), "echo:hello\n");
}

// A DNS query over UDP to a real resolver, through every protocol and transport.
TEST_F(EncryptedOutbounds, DnsQueriesCrossEveryProtocol) {
  // Declared before the process that uses it, so the directory is removed after dnsmasq is gone.
  ts::TempDir dnsDir;
  auto dnsmasq = ts::startDnsmasq(dnsDir, "node.test", "10.1.2.3");
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().text();
  // Both bytes of the query id are equal, so the comparison with the first two bytes of the answer
  // holds whatever the byte order.
  auto query = dns::BuildQuery("node.test", 0x4242);
  ASSERT_TRUE(query);
  for (const auto& in : inbounds_) {
    SCOPED_TRACE(fmt::format("{} {}", in.protocol, in.stream));
    auto inst = started(outbound("node", in), "node");
    ASSERT_TRUE(inst);
    std::string answer = runSync([&]() -> asio::awaitable<std::string> {
      Destination dest{"127.0.0.1", static_cast<uint16_t>((*dnsmasq)->port())};
      auto c = co_await Dial(*inst, Network::UDP, dest);
      if (!c) co_return "error: " + c.error().text();
      auto w = co_await (*c)->write(std::span(query->data(), query->size()));
      if (!w.status) co_return "error: " + w.status.error().text();
      (*c)->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      // 512 bytes is the classic limit for a DNS message over UDP, and the answer expected here is
      // a single address record.
      std::array<char, 512> buf;
      auto n = co_await (*c)->read_some(buf);
      (*c)->close();
      if (!n) co_return "error: " + n.error().text();
      co_return std::string(buf.data(), *n);
    }());
    // Errors and packets come back in the same string. A real answer starts with the id bytes 0x42
    // 0x42, which is "BB", so it can never look like "error: ".
    ASSERT_FALSE(answer.starts_with("error: ")) << answer;
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer.substr(0, 2), "\x42\x42");
    auto records = dns::Answers(answer);
    ASSERT_TRUE(records) << records.error().text();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].type, dns::kTypeA);
    EXPECT_EQ((*records)[0].data, std::string_view("\x0a\x01\x02\x03", 4));
  }
}

TEST_F(EncryptedOutbounds, WrongSecretReachesNothing) {
  ts::TcpServer origin(ts::answerLineEcho);
  for (const auto& in : inbounds_) {
    SCOPED_TRACE(fmt::format("{} {}", in.protocol, in.stream));
    bool byId = in.protocol == "vless" || in.protocol == "vmess";
    // The wrong secret has the proper form for its protocol, a uuid or hex text, so the config
    // still loads and the refusal comes from the server.
    std::string wrong = byId ? testing::newUuid() : randomHex(12);
    auto inst = started(outbound("node", in, wrong), "node");
    ASSERT_TRUE(inst);
    // Some servers hold a stranger's connection rather than tell it anything.
    std::string got = exchange(*inst, origin.port(), std::chrono::seconds(1));
    // Vless has a response header of its own to wait for, so its client can report that the server
    // closed before sending it.
    if (in.protocol == "vless") {
      EXPECT_TRUE(got.starts_with("error: vless: server closed the connection before its response"))
          << got;
    } else {
      // The others answer nothing of their own: the server just ends (or resets, or holds) the
      // connection.
      EXPECT_TRUE(got.empty() || got.starts_with("error: ")) << got;
    }
  }
  // fallback_ was given to the separate trojan server alone, so the refused connections of the
  // loop above leave its count at 0 and this one exchange brings it to exactly 1.
  auto inst = started(trojanServerOutbound("node", "not-the-password"), "node");
  ASSERT_TRUE(inst);
  EXPECT_EQ(exchange(*inst, origin.port()), "");
  // The trojan server hands a stranger to its fallback, never to the destination.
  EXPECT_EQ(fallback_.accepted(), 1);
  // Covers the whole test: neither the loop over the inbounds nor the trojan server let a
  // connection through.
  EXPECT_EQ(origin.accepted(), 0);
}

TEST_F(EncryptedOutbounds, CertificateMustNameTheServer) {
  ts::TcpServer origin(ts::answerLineEcho);
  const Inbound& vlessTls = inbounds_[1];
  // Written out by hand because outbound() would take the inbound's own stream settings, which
  // name localhost. Port and id are right, so the name other.test is the only thing that can fail.
  auto inst =
      started(fmt::format(R"({{"tag":"node","protocol":"vless","settings":{{"vnext":[{{"address":
          "127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},
          "streamSettings":{{"security":"tls","tlsSettings":{{"serverName":"other.test"}}}}}})",
                          vlessTls.port, id_),
              "node");
  ASSERT_TRUE(inst);
  std::string got = exchange(*inst, origin.port());
  EXPECT_TRUE(got.starts_with("error: outbound \"node\": tls handshake: certificate verify failed"))
      << got;
  // Without the extra CA file the test CA is no one the core trusts.
  Settings s = saved_;
  // Cleared explicitly, since the saved settings may carry a CA file of their own.
  s.extraCAFile.clear();
  // Has to come before the next instance is built. That one uses the correct name localhost, so a
  // failure now comes from the missing CA and not from the name.
  setSettings(s);
  auto plain = started(outbound("node", vlessTls), "node");
  got = exchange(*plain, origin.port());
  EXPECT_TRUE(got.starts_with("error: outbound \"node\": tls handshake: certificate verify failed"))
      << got;
  EXPECT_EQ(origin.accepted(), 0);
}

// A server name that is an address is checked against the certificate's addresses, not its
// names; with none given, the server's address is.
TEST_F(EncryptedOutbounds, CertificateMustNameAnAddressServer) {
  ts::TcpServer origin(ts::answerLineEcho);
  const Inbound& vlessTls = inbounds_[1];
  struct Case {
    std::string_view tlsSettings;
    bool reaches;
  };
  constexpr Case kCases[] = {{R"({})", true},
                             {R"({"serverName":"127.0.0.1"})", true},
                             {R"({"serverName":"127.0.0.2"})", false},
                             {R"({"serverName":"::1"})", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tlsSettings);
    auto inst =
        started(fmt::format(R"({{"tag":"node","protocol":"vless","settings":{{"vnext":[{{"address":
            "127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},
            "streamSettings":{{"security":"tls","tlsSettings":{}}}}})",
                            vlessTls.port, id_, c.tlsSettings),
                "node");
    ASSERT_TRUE(inst);
    std::string got = exchange(*inst, origin.port());
    if (c.reaches) {
      EXPECT_EQ(got, "echo:hello\n");
    } else {
      EXPECT_TRUE(
          got.starts_with("error: outbound \"node\": tls handshake: certificate verify failed"))
          << got;
    }
  }
  // Two of the four cases are meant to reach the origin, so a refused one that got through would
  // raise the count even if its error text looked right.
  EXPECT_EQ(origin.accepted(), 2);
}

// A later connection to a TLS server resumes the session an earlier one was given, never under
// a server name the session was not checked for.
TEST_F(EncryptedOutbounds, TlsResumesSessionsOfTheSameServerName) {
  int port = ts::freePort();
  // With -www, s_server answers a request with a page describing the TLS session. One server
  // process takes all the connections below, so it can recognise sessions it gave out earlier.
  auto server = ts::Peer::Start(
      {"openssl", "s_server", "-quiet", "-www", "-accept", fmt::format("127.0.0.1:{}", port),
       "-cert", dir_.file("server.pem"), "-key", dir_.file("server.key")},
      port);
  ASSERT_TRUE(server) << server.error().text();
  // What the server's status page says of the session: "New" or "Reused".
  auto session = [port](const std::string& name) {
    return runSync([&]() -> asio::awaitable<std::string> {
      // Dials and wraps the connection directly, without an Instance, so that the server name can
      // vary while address and port stay the same.
      auto c = co_await proxy::dialTCP(fmt::format("127.0.0.1:{}", port));
      if (!c) co_return "error: " + c.error().text();
      StreamSettings stream;
      stream.tls = true;
      stream.serverName = name;
      ServerEndpoint ep{"127.0.0.1", static_cast<uint16_t>(port), {}};
      auto t = co_await WrapTransport(std::move(*c), stream, ep);
      if (!t) co_return "error: " + t.error().text();
      co_await (*t)->write_all("GET / HTTP/1.0\r\n\r\n");
      std::string page;
      std::array<char, 4096> buf;
      // Reads until the first error or end, without telling them apart; a cut-off page shows up
      // below as an unexpected answer. Reading also matters for resumption: under TLS 1.3 the
      // server sends session tickets after the handshake, so a client that never read would not
      // receive them.
      for (Result<size_t> n; (n = co_await (*t)->read_some(buf));) page.append(buf.data(), *n);
      for (std::string_view word : {"New", "Reused"}) {
        // The line before and the ", TLS" after the word tie the match to the session line, so
        // "New" elsewhere on the page does not count.
        if (page.find(fmt::format("---\n{}, TLS", word)) != std::string::npos) {
          co_return std::string(word);
        }
      }
      co_return "page: " + page;
    }());
  };
  // The order of these five calls is the test. The second finds the session of the first. The
  // third has another name for the same address and port, so it must start anew. The last two show
  // that both names keep their sessions side by side.
  EXPECT_EQ(session("localhost"), "New");
  EXPECT_EQ(session("localhost"), "Reused");
  EXPECT_EQ(session("127.0.0.1"), "New");
  EXPECT_EQ(session("localhost"), "Reused");
  EXPECT_EQ(session("127.0.0.1"), "Reused");
}

// A server that takes the connection and never answers is given up after the handshake time.
TEST_F(EncryptedOutbounds, SilentServerTimesOutInTheHandshake) {
  ts::TcpServer origin(ts::answerLineEcho);
  // Reads what comes and answers nothing, until the client gives up.
  ts::TcpServer silent([](int fd) { ts::readAll(fd); });
  // The limit is shared by the process, so it is put back to 30 seconds after the loop. 300
  // milliseconds keeps the two waits short.
  proxy::setHandshakeTimeoutForTest(std::chrono::milliseconds(300));
  // One case stalls in the TLS handshake, the other in the WebSocket upgrade. Plain TCP has no
  // transport handshake that could stall.
  for (std::string_view stream : {kTls, kWs}) {
    SCOPED_TRACE(stream);
    auto inst = started(fmt::format(R"({{"tag":"node","protocol":"vless","settings":{{"vnext":[
        {{"address":"127.0.0.1","port":{},"users":[{{"id":"{}"}}]}}]}},"streamSettings":{}}})",
                                    silent.port(), id_, stream),
                        "node");
    ASSERT_TRUE(inst);
    // exchange sets its own read deadline once Dial has returned, so it cannot be what ends a
    // handshake inside Dial.
    std::string got = exchange(*inst, origin.port());
    EXPECT_NE(got.find("handshake"), std::string::npos) << got;
    EXPECT_NE(got.find("timed out"), std::string::npos) << got;
  }
  proxy::setHandshakeTimeoutForTest(std::chrono::seconds(30));
  EXPECT_EQ(origin.accepted(), 0);
}

// proxySettings: an outbound's server is reached through another outbound, whatever the two
// speak.
TEST_F(EncryptedOutbounds, ChainsAcrossProtocols) {
  ts::TcpServer origin(ts::answerLineEcho);
  ts::UdpEcho echo;
  auto microsocks = ts::startMicrosocks();
  ASSERT_TRUE(microsocks) << microsocks.error().text();
  ts::TempDir danteDir;
  auto dante = ts::startDante(danteDir);
  ASSERT_TRUE(dante) << dante.error().text();
  auto socksOut = [](std::string_view tag, const std::string& addr, std::string_view via) {
    auto colon = addr.rfind(':');
    return fmt::format(
        R"({{"tag":"{}","protocol":"socks","settings":{{"servers":[{{"address":"{}","port":{}}}]}},)"
        R"("proxySettings":{{"tag":"{}"}}}})",
        tag, addr.substr(0, colon), addr.substr(colon + 1), via);
  };
  const auto& vlessWsTls = inbounds_[3];
  const auto& trojanTls = inbounds_[4];
  const auto& vlessTcp = inbounds_[0];

  // The target socks upstream behind a node, as the mainland road chains it.
  auto socksBehindVless = started(
      outbound("node", vlessWsTls) + "," + socksOut("target", (*microsocks)->addr(), "node"),
      "target");
  // The rule names "target", whose server is dialled through "node": v2ray connects to microsocks,
  // and microsocks connects to the origin.
  EXPECT_EQ(exchange(*socksBehindVless, origin.port()), "echo:hello\n");

  // TLS inside a tunnel: trojan's server reached through vless.
  auto trojanBehindVless =
      started(outbound("node", vlessTcp) + "," +
                  outbound("inner", trojanTls, {}, R"(,"proxySettings":{"tag":"node"})"),
              "inner");
  // Both servers are inbounds of the same v2ray process: it leaves its vless port to connect to
  // its own trojan port, and the client's TLS handshake with trojan runs inside the vless stream.
  EXPECT_EQ(exchange(*trojanBehindVless, origin.port()), "echo:hello\n");
  EXPECT_EQ(udpExchange(*trojanBehindVless, echo.port()), "ping|second datagram|");

  // A vless node reached through a plain socks hop.
  auto vlessBehindSocks =
      started(socksOut("hop", (*microsocks)->addr(), "direct") + "," +
                  outbound("node", vlessWsTls, {}, R"(,"proxySettings":{"tag":"hop"})"),
              "node");
  // The reverse order: microsocks makes the connection to v2ray, and both TLS and WebSocket are
  // negotiated through it. The hop itself goes out through the "direct" outbound that started()
  // adds.
  EXPECT_EQ(exchange(*vlessBehindSocks, origin.port()), "echo:hello\n");

  // A socks association behind trojan: its control stream and its datagrams both cross trojan.
  auto danteBehindTrojan = started(
      outbound("node", trojanTls) + "," + socksOut("target", (*dante)->addr(), "node"), "target");
  EXPECT_EQ(udpExchange(*danteBehindTrojan, echo.port()), "ping|second datagram|");
}

}  // namespace
}  // namespace zorv::core
