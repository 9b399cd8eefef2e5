/*
 * Dials loopback servers through configured chains of outbounds and compares what comes back with
 * the expected text. Tests write a JSON config, start an instance from it and send through it; the
 * line exchange turns failures into strings as well, so a reply and a refusal are compared alike.
 * What is known of a SOCKS5 server, whether it reads ahead and whether it carries bytes on, is
 * kept by address and shared across the process. Tests that rest on this knowledge forget it
 * before they dial, then seed it or poll for it, and forget it again at the end.
 */
#include "engine/pkg/core/dial.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "engine/pkg/core/tests/dialtest.h"
#include "engine/proxy/directdial.h"
#include "engine/proxy/tests/testutil.h"
#include "tests/support/peers.h"

namespace zorv::core {
namespace {

namespace asio = boost::asio;
namespace ts = testsupport;
using proxy::testing::runSync;
using testing::udpExchange;

std::unique_ptr<Instance> started(std::string_view doc) {
  auto cfg = LoadConfig(doc);
  // ASSERT macros need a function that returns void, so a helper that hands back an instance has
  // to use EXPECT. The error text is evaluated only when the load failed.
  EXPECT_TRUE(cfg) << cfg.error().text();
  auto inst = Instance::New(std::move(*cfg));
  EXPECT_TRUE(inst);
  EXPECT_TRUE((*inst)->Start());
  return std::move(*inst);
}

std::string server(const std::string& addr, std::string_view users = "") {
  auto colon = addr.rfind(':');
  return fmt::format(R"({{"servers":[{{"address":"{}","port":{}{}}}]}})", addr.substr(0, colon),
                     addr.substr(colon + 1), users);
}

// Sends one line over a connection dialled through the instance and answers the reply.
// With `prepared`, the connection is readied before the destination is named.
std::string exchange(const Instance& inst, const Destination& dest, bool prepared = false) {
  return runSync([&]() -> asio::awaitable<std::string> {
    Result<std::unique_ptr<proxy::Conn>> c;
    if (prepared) {
      auto p = co_await PrepareStream(inst);
      // The outer value says whether the route could be readied at all, the inner one whether
      // readying it worked. The two give different strings, so a test can tell a route left for a
      // later dial from one that was tried and failed.
      if (!p) co_return "not readied";
      if (!*p) co_return "error: " + (*p).error().text();
      c = co_await FinishStream(**p, dest);
    } else {
      c = co_await Dial(inst, Network::TCP, dest);
    }
    if (!c) co_return "error: " + c.error().text();
    co_await (*c)->write_all("hello\n");
    std::string got;
    std::array<char, 64> buf;
    // Only a failed read ends the loop, and end of stream counts as one, so the far end has to
    // close before the reply is answered. A reply longer than the 64-byte buffer is put together
    // from several reads.
    for (;;) {
      auto n = co_await (*c)->read_some(buf);
      if (!n) break;
      got.append(buf.data(), *n);
    }
    (*c)->close();
    co_return got;
  }());
}

TEST(CoreDial, FreedomReachesAddressesAndNames) {
  ts::TcpServer origin(ts::answerLineEcho);
  auto inst = started(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],
    "routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"direct"}]}})");
  // The same port is reached once by a literal address and once by a name that has to be resolved
  // on the way.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(exchange(*inst, {host, static_cast<uint16_t>(origin.port())}), "echo:hello\n");
  }
}

TEST(CoreDial, ChainPassesFreedomSocksAndHttp) {
  ts::TempDir dir;
  auto dante = ts::startDante(dir);
  ASSERT_TRUE(dante) << dante.error().text();
  auto socks = ts::startMicrosocks("bob", "pw-socks");
  ASSERT_TRUE(socks) << socks.error().text();
  auto tiny = ts::startTinyproxy(dir, "alice", "pw-http");
  ASSERT_TRUE(tiny) << tiny.error().text();
  ts::TcpServer origin(ts::answerLineEcho);

  struct Case {
    std::string name;
    std::string socksSettings;
  };
  const Case cases[] = {
      {"dante without login", server((*dante)->addr())},
      {"microsocks with login",
       server((*socks)->addr(), R"(,"users":[{"user":"bob","pass":"pw-socks"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The origin's count runs on across the cases, so each one compares against the count at its
    // own start.
    int before = origin.accepted();
    // `proxySettings` names the outbound that carries this one. The rule picks "target", carried
    // by "node", carried by "direct", so the bytes leave through freedom, enter the SOCKS server,
    // go on to the HTTP proxy and reach the origin last.
    auto inst = started(fmt::format(
        R"({{"outbounds":[{{"tag":"direct","protocol":"freedom"}},
          {{"tag":"node","protocol":"socks","settings":{},"proxySettings":{{"tag":"direct"}}}},
          {{"tag":"target","protocol":"http","settings":{},"proxySettings":{{"tag":"node"}}}}],
        "routing":{{"rules":[{{"type":"field","network":"tcp,udp","outboundTag":"target"}}]}}}})",
        c.socksSettings,
        server((*tiny)->addr(), R"(,"users":[{"user":"alice","pass":"pw-http"}])")));
    EXPECT_EQ(exchange(*inst, {"127.0.0.1", static_cast<uint16_t>(origin.port())}), "echo:hello\n");
    // Exactly one more connection: the chain neither goes around the origin nor dials it twice.
    EXPECT_EQ(origin.accepted(), before + 1);
  }
}

// Each hop of a long route of freedom hops reaches where the last one points.
TEST(CoreDial, LongFreedomChainReachesTheDestination) {
  ts::TcpServer origin(ts::answerLineEcho);
  // Deep enough that a walk using a stack frame for each hop, while dialling or while tearing
  // down, could run out of stack.
  constexpr int kOutbounds = 100000;
  std::string doc = R"({"outbounds":[{"tag":"a0","protocol":"freedom"})";
  // "a0" is carried by nothing, and "a1" to "a99999" are each carried by the one before. The rule
  // below picks "a99999", so a dial has to follow the links all the way down to "a0".
  for (int i = 1; i < kOutbounds; ++i) {
    doc += fmt::format(R"(,{{"tag":"a{}","protocol":"freedom","proxySettings":{{"tag":"a{}"}}}})",
                       i, i - 1);
  }
  doc += fmt::format(
      R"(],"routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"a{}"}}]}}}})",
      kOutbounds - 1);
  auto inst = started(doc);
  EXPECT_EQ(exchange(*inst, {"127.0.0.1", static_cast<uint16_t>(origin.port())}), "echo:hello\n");
}

TEST(CoreDial, SocksHopsSendEverythingAtOnceOnlyToServersThatReadAhead) {
  ts::TempDir nodeDir, upDir;
  auto node = ts::startDante(nodeDir);
  ASSERT_TRUE(node) << node.error().text();
  auto dante = ts::startDante(upDir);
  ASSERT_TRUE(dante) << dante.error().text();
  // microsocks drops what comes behind the greeting and then waits for a request.
  auto socks = ts::startMicrosocks("bob", "pw-socks");
  ASSERT_TRUE(socks) << socks.error().text();
  ts::TcpServer origin(ts::answerLineEcho);
  struct Case {
    std::string name;
    std::string upstream;
    std::string settings;
    bool readsAhead;
  };
  const Case cases[] = {
      {"dante behind dante", (*dante)->addr(), server((*dante)->addr()), true},
      {"microsocks with login behind dante", (*socks)->addr(),
       server((*socks)->addr(), R"(,"users":[{"user":"bob","pass":"pw-socks"}])"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node is the same server in both cases. Without forgetting, the second case would start
    // from the first one's answers, and its carrying check, which expects no answer, would find
    // one.
    proxy::forgetSocks5PipeliningForTest();
    auto inst = started(fmt::format(
        R"({{"outbounds":[{{"tag":"node","protocol":"socks","settings":{}}},
          {{"tag":"target","protocol":"socks","settings":{},"proxySettings":{{"tag":"node"}}}}],
        "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"target"}}]}}}})",
        server((*node)->addr()), c.settings));
    Destination dest{"127.0.0.1", static_cast<uint16_t>(origin.port())};
    // The first dial asks each server in the background and waits for none of it.
    EXPECT_EQ(exchange(*inst, dest), "echo:hello\n");
    // The probes run apart from the exchange, so their answers are polled for. After three probe
    // timeouts the loop gives up, and the expectations below report what was or wasn't learned
    // instead of the test hanging.
    auto until = std::chrono::steady_clock::now() + proxy::kPipeliningProbeTimeout * 3;
    while ((!proxy::socks5Pipelining(c.upstream) || !proxy::socks5Pipelining((*node)->addr())) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // An empty optional means not known yet, which differs from false, a server known not to read
    // ahead. Comparing whole optionals keeps the two apart.
    EXPECT_EQ(proxy::socks5Pipelining((*node)->addr()), std::optional<bool>(true));
    EXPECT_EQ(proxy::socks5Pipelining(c.upstream), std::optional<bool>(c.readsAhead));
    // These dials run with the answers in place, and must work whether the upstream reads ahead or
    // has to be asked step by step.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(*inst, dest), "echo:hello\n");
    // Where both read ahead, the node is asked whether it passes on what comes behind its
    // CONNECT; from then on the whole chain goes in one write.
    until = std::chrono::steady_clock::now() + proxy::kPipeliningProbeTimeout * 3;
    // With an upstream that doesn't read ahead the loop is skipped, as the node isn't asked the
    // question then and its entry has to stay empty.
    while (c.readsAhead && !proxy::socks5Carrying((*node)->addr()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_EQ(proxy::socks5Carrying((*node)->addr()),
              c.readsAhead ? std::optional<bool>(true) : std::nullopt);
    // For the dante pair these are the dials that can use the carrying answer too.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(*inst, dest), "echo:hello\n");
  }
  proxy::forgetSocks5PipeliningForTest();
}

// A SOCKS5 server that reads the greeting and the request with whatever follows them in one
// read, answers both, connects to the IPv4 target and drops the rest of that read.
void droppingNode(int fd) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  // A greeting that offers one method takes 3 bytes: version, method count, method. Anything more
  // in the same read is taken as the start of the request, so a greeting with a 10-byte CONNECT
  // behind it gives n = 13 and a request of 10 bytes. The reply picks "no authentication"; its
  // length is given because the string holds a NUL.
  if (n < 3 || !ts::writeAll(fd, std::string("\x05\x00", 2))) return;
  std::string req(buf + 3, static_cast<size_t>(n - 3));
  // Nothing came behind the greeting, so this client waits for each answer and its request arrives
  // in a read of its own.
  if (req.empty()) {
    n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.assign(buf, static_cast<size_t>(n));
  }
  const std::string refused("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Takes just the IPv4 form of CONNECT, 10 bytes with command 1 and address type 1; the rest gets
  // reply 7, command not supported. Bytes past the tenth are never looked at again, and that is
  // how whatever followed the request gets lost.
  if (req.size() < 10 || req[1] != 1 || req[3] != 1) {
    ts::writeAll(fd, refused);
    return;
  }
  // The port is in network order: bytes 0x1F and 0x90 give 0x1F90, which is 8080. The casts matter
  // where char is signed, since 0x90 would otherwise widen to a negative number and spoil the
  // upper bits.
  int port = (static_cast<unsigned char>(req[8]) << 8) | static_cast<unsigned char>(req[9]);
  int up = ts::connectTo(port);
  // A failed connect skips the success reply, as the left side already decides the condition; the
  // descriptor is closed only if there is one.
  if (up < 0 || !ts::writeAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) {
    if (up >= 0) close(up);
    return;
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  // Relays both ways until one side ends, a write fails or nothing arrives for 10 seconds. The end
  // of either side ends both directions.
  for (bool open = true; open && poll(fds, 2, 10000) > 0;) {
    for (int i = 0; i < 2 && open; ++i) {
      // A hang-up or an error also sets `revents`; the read below then returns 0 or less, which
      // ends the relay.
      if (fds[i].revents == 0) continue;
      n = read(fds[i].fd, buf, sizeof buf);
      open = n > 0 && ts::writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  close(up);
}

TEST(CoreDial, NodeThatDropsWhatFollowsItsRequestIsAskedStepByStep) {
  ts::TempDir upDir;
  auto dante = ts::startDante(upDir);
  ASSERT_TRUE(dante) << dante.error().text();
  ts::TcpServer node(droppingNode);
  ts::TcpServer origin(ts::answerLineEcho);
  proxy::forgetSocks5PipeliningForTest();
  auto inst = started(fmt::format(
      R"({{"outbounds":[{{"tag":"node","protocol":"socks","settings":{}}},
        {{"tag":"target","protocol":"socks","settings":{},"proxySettings":{{"tag":"node"}}}}],
      "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"target"}}]}}}})",
      server(node.addr()), server((*dante)->addr())));
  Destination dest{"127.0.0.1", static_cast<uint16_t>(origin.port())};
  auto until = std::chrono::steady_clock::now() + proxy::kPipeliningProbeTimeout * 3;
  // Dialling goes on while the answer is outstanding, so the exchanges have to succeed before the
  // node is found out as well as after. The loop stops as soon as there is an answer, true or
  // false, or when the time is up.
  while (!proxy::socks5Carrying(node.addr()) && std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(exchange(*inst, dest), "echo:hello\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The two answers differ on purpose: the node does take a request sent right behind the
  // greeting, but loses what follows that request.
  EXPECT_EQ(proxy::socks5Pipelining(node.addr()), std::optional<bool>(true));
  EXPECT_EQ(proxy::socks5Carrying(node.addr()), std::optional<bool>(false));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(*inst, dest), "echo:hello\n");
  proxy::forgetSocks5PipeliningForTest();
}

TEST(CoreDial, WrongLoginsAndBlackholeRefuse) {
  ts::TempDir dir;
  auto socks = ts::startMicrosocks("bob", "pw-socks");
  ASSERT_TRUE(socks) << socks.error().text();
  auto tiny = ts::startTinyproxy(dir, "alice", "pw-http");
  ASSERT_TRUE(tiny) << tiny.error().text();
  ts::TcpServer origin(ts::answerLineEcho);
  struct Case {
    std::string outbound;
    std::string want;
  };
  // The SOCKS server is given a wrong password and the HTTP proxy no login at all, hence 407. The
  // blackhole needs no server, since it refuses by itself.
  const Case cases[] = {
      {R"("protocol":"socks","settings":)" +
           server((*socks)->addr(), R"(,"users":[{"user":"bob","pass":"nope"}])"),
       "outbound \"out\": SOCKS5 auth failed"},
      {R"("protocol":"http","settings":)" + server((*tiny)->addr()),
       "outbound \"out\": read CONNECT response: proxy returned 407 Proxy Authentication "
       "Required"},
      {R"("protocol":"blackhole")", "outbound \"out\" refuses every connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case supplies only the body of the outbound; the tag is fixed, so every expected
    // message names "out".
    auto inst = started(fmt::format(R"({{"outbounds":[{{"tag":"out",{}}}],
      "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"out"}}]}}}})",
                                    c.outbound));
    EXPECT_EQ(exchange(*inst, {"127.0.0.1", static_cast<uint16_t>(origin.port())}),
              "error: " + c.want);
  }
  // No case got as far as the origin, so a refusal isn't followed by a direct connection.
  EXPECT_EQ(origin.accepted(), 0);
}

// With both servers known to take it, a chain goes in one write; a refusal still names the
// outbound whose server refused.
TEST(CoreDial, ChainInOneWriteNamesTheHopThatRefused) {
  ts::TempDir nodeDir, upDir;
  auto node = ts::startDante(nodeDir);
  ASSERT_TRUE(node) << node.error().text();
  auto dante = ts::startDante(upDir);
  ASSERT_TRUE(dante) << dante.error().text();
  ts::TcpServer origin(ts::answerLineEcho);
  // A port with no listener of this test behind it, so the node's attempt to connect there is
  // refused.
  const std::string closed = "127.0.0.1:" + std::to_string(ts::freePort());
  struct Case {
    std::string name;
    std::string upstream;
    uint16_t target;
    std::string want;
  };
  // Reply 5 is "connection refused", and the outbound named is the one whose server sent it. With
  // the upstream down, the node can't connect and "node" is named; with the target down, the node
  // has reached the upstream, which can't go further, so "target" is named.
  const Case cases[] = {
      {"both answer", (*dante)->addr(), static_cast<uint16_t>(origin.port()), "echo:hello\n"},
      {"the upstream is down", closed, static_cast<uint16_t>(origin.port()),
       "error: outbound \"node\": SOCKS5 reply 5"},
      {"the target is down", (*dante)->addr(), static_cast<uint16_t>(ts::freePort()),
       "error: outbound \"target\": SOCKS5 reply 5"},
  };
  for (const auto& c : cases) {
    // Readied before the target is known, the chain answers alike.
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(c.name + (prepared ? ", readied first" : ""));
      proxy::forgetSocks5PipeliningForTest();
      // Noted by hand, so that the very first dial already sends ahead. The upstream that is down
      // could never be probed for an answer.
      for (const auto& addr : {(*node)->addr(), c.upstream}) {
        proxy::noteSocks5Pipelining(addr, true);
      }
      // Only the node has a further SOCKS server behind it, so carrying is noted for the node
      // alone.
      proxy::noteSocks5Carrying((*node)->addr(), true);
      auto inst = started(fmt::format(
          R"({{"outbounds":[{{"tag":"node","protocol":"socks","settings":{}}},
            {{"tag":"target","protocol":"socks","settings":{},"proxySettings":{{"tag":"node"}}}}],
          "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"target"}}]}}}})",
          server((*node)->addr()), server(c.upstream)));
      EXPECT_EQ(exchange(*inst, {"127.0.0.1", c.target}, prepared), c.want);
    }
  }
  proxy::forgetSocks5PipeliningForTest();
}

// A readied chain whose first server refuses the login sent ahead: that server has closed with
// the rest unread by the time the request follows, so the request's write fails; the answers
// already in still say why, and nothing is asked again.
TEST(CoreDial, ReadiedChainRefusedByItsFirstServerSaysWhy) {
  // Written by the server's handler while the test waits on its own side, hence atomic.
  std::atomic<int> logins{0};
  ts::TcpServer node([&](int fd) {
    // Reads the 3-byte greeting and answers with method 2, username and password.
    if (ts::readN(fd, 3).size() != 3 || !ts::writeAll(fd, std::string("\x05\x02", 2))) return;
    // The login is version, name length, name, password length, password. For "u" and "not-this"
    // the lengths are 1 and 8. Reading exactly these fields leaves the bytes sent behind them in
    // the socket.
    auto head = ts::readN(fd, 2);
    if (head.size() != 2) return;
    ts::readN(fd, static_cast<unsigned char>(head[1]));
    auto plen = ts::readN(fd, 1);
    if (plen.size() != 1) return;
    ts::readN(fd, static_cast<unsigned char>(plen[0]));
    ++logins;
    // Leaves the CONNECT and the next server's greeting unread: the kernel answers them with a
    // reset.
    ts::writeAll(fd, std::string("\x01\x01", 2));
  });
  const std::string up = "127.0.0.1:" + std::to_string(ts::freePort());
  proxy::forgetSocks5PipeliningForTest();
  for (const auto& addr : {node.addr(), up}) proxy::noteSocks5Pipelining(addr, true);
  proxy::noteSocks5Carrying(node.addr(), true);
  auto inst = started(fmt::format(
      R"({{"outbounds":[{{"tag":"node","protocol":"socks","settings":{}}},
        {{"tag":"target","protocol":"socks","settings":{},"proxySettings":{{"tag":"node"}}}}],
      "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"target"}}]}}}})",
      server(node.addr(), R"(,"users":[{"user":"u","pass":"not-this"}])"), server(up)));
  auto got = runSync([&]() -> asio::awaitable<std::string> {
    auto p = co_await PrepareStream(*inst);
    if (!p || !*p) co_return "not readied";
    // Gives the refusal and the close time to arrive, so that the request is written to a
    // connection the server has already given up. Without the pause the write could still succeed,
    // and the case would go untested.
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await later.async_wait(asio::use_awaitable);
    // Named: g++ 12 destroys a braced temporary inside co_await twice.
    Destination dest{"127.0.0.1", 80};
    auto c = co_await FinishStream(**p, dest);
    co_return c ? "connected" : c.error().text();
  }());
  // The error has to come from the answer already received, not from the failed write, and has to
  // name the first hop.
  EXPECT_EQ(got, "outbound \"node\": SOCKS5 auth failed");
  // One login in all: the refusal didn't lead to a second attempt over a new connection.
  EXPECT_EQ(logins, 1);
  proxy::forgetSocks5PipeliningForTest();
}

// Only a route whose servers are all known to take what is sent ahead is readied before its
// destination is named; the others are dialled once it is, which finds that out.
TEST(CoreDial, OnlyRoutesKnownToTakeBytesAheadAreReadied) {
  ts::TempDir nodeDir;
  auto node = ts::startDante(nodeDir);
  ASSERT_TRUE(node) << node.error().text();
  ts::TcpServer origin(ts::answerLineEcho);
  // Nothing needs to listen here, because the chained case is expected to stop before it is
  // readied.
  const std::string up = "127.0.0.1:" + std::to_string(ts::freePort());
  const std::string alone = fmt::format(
      R"({{"outbounds":[{{"tag":"node","protocol":"socks","settings":{}}}],
      "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"node"}}]}}}})",
      server((*node)->addr()));
  const std::string chained = fmt::format(
      R"({{"outbounds":[{{"tag":"node","protocol":"socks","settings":{}}},
        {{"tag":"target","protocol":"socks","settings":{},"proxySettings":{{"tag":"node"}}}}],
      "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"target"}}]}}}})",
      server((*node)->addr()), server(up));
  // Points an HTTP outbound at the SOCKS server's address on purpose. Both notes for that address
  // are set in this case, so only the outbound's protocol is left to keep the route from being
  // readied.
  const std::string viaHttp = fmt::format(
      R"({{"outbounds":[{{"tag":"node","protocol":"http","settings":{}}}],
      "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"node"}}]}}}})",
      server((*node)->addr()));
  struct Case {
    const char* name;
    std::string config;
    bool readsAhead;
    bool carries;
    std::string want;
  };
  // A single server has nothing to carry on to another, so reading ahead is enough for it; a chain
  // also needs its node to be known to carry.
  const Case cases[] = {
      {"one server, known", alone, true, false, "echo:hello\n"},
      {"one server, not known", alone, false, false, "not readied"},
      {"a chain whose node is not known to pass bytes on", chained, true, false, "not readied"},
      {"an HTTP server", viaHttp, true, true, "not readied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::forgetSocks5PipeliningForTest();
    if (c.readsAhead) {
      for (const auto& addr : {(*node)->addr(), up}) proxy::noteSocks5Pipelining(addr, true);
    }
    if (c.carries) proxy::noteSocks5Carrying((*node)->addr(), true);
    auto inst = started(c.config);
    // The last argument asks for the readied way, which answers "not readied" instead of falling
    // back to a plain dial.
    EXPECT_EQ(exchange(*inst, {"127.0.0.1", static_cast<uint16_t>(origin.port())}, true), c.want);
  }
  proxy::forgetSocks5PipeliningForTest();
}

TEST(CoreDial, UdpLeavesThroughDanteAssociates) {
  ts::TempDir dir1, dir2;
  auto first = ts::startDante(dir1);
  ASSERT_TRUE(first) << first.error().text();
  auto second = ts::startDante(dir2);
  ASSERT_TRUE(second) << second.error().text();
  ts::UdpEcho echo;
  // A freedom hop beneath the SOCKS one must not stand in the way of UDP: the route is "node"
  // carried by "direct", and the datagrams leave through the first server.
  auto node = started(fmt::format(R"({{"outbounds":[{{"tag":"direct","protocol":"freedom"}},
      {{"tag":"node","protocol":"socks","settings":{},"proxySettings":{{"tag":"direct"}}}}],
    "routing":{{"rules":[{{"type":"field","network":"tcp,udp","outboundTag":"node"}}]}}}})",
                                  server((*first)->addr())));
  EXPECT_EQ(udpExchange(*node, echo.port()), "ping|second datagram|");
  // The second association is made through the first, its datagrams inside the first's.
  auto chained = started(fmt::format(R"({{"outbounds":[
      {{"tag":"node","protocol":"socks","settings":{}}},
      {{"tag":"target","protocol":"socks","settings":{},"proxySettings":{{"tag":"node"}}}}],
    "routing":{{"rules":[{{"type":"field","network":"tcp,udp","outboundTag":"target"}}]}}}})",
                                     server((*first)->addr()), server((*second)->addr())));
  EXPECT_EQ(udpExchange(*chained, echo.port()), "ping|second datagram|");
}

TEST(CoreDial, UdpRefusedWhereAStreamHopWouldCarryIt) {
  // Port 9 needs no server, since the expected refusal follows from the protocols on the route.
  // "b" is carried by "a", and while SOCKS5 can relay datagrams, the HTTP hop on top of it can't,
  // so the error names "b".
  auto inst = started(R"({"outbounds":[
      {"tag":"a","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":9}]}},
      {"tag":"b","protocol":"http","settings":{"servers":[{"address":"127.0.0.1","port":9}]},
       "proxySettings":{"tag":"a"}}],
    "routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"b"}]}})");
  Destination dest{"127.0.0.1", 53};
  auto r = runSync(Dial(*inst, Network::UDP, dest));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "outbound \"b\": http does not carry udp");
}

TEST(CoreDial, ClosedInstanceDialsNothing) {
  ts::TcpServer origin(ts::answerLineEcho);
  auto inst = started(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],
    "routing":{"rules":[{"type":"field","network":"tcp","outboundTag":"direct"}]}})");
  // The route itself is valid and its origin is listening, so the closed instance is the one
  // reason left for the dial to fail. The count of 0 below shows that it failed before connecting.
  inst->Close();
  EXPECT_EQ(exchange(*inst, {"127.0.0.1", static_cast<uint16_t>(origin.port())}),
            "error: instance closed");
  EXPECT_EQ(origin.accepted(), 0);
}

}  // namespace
}  // namespace zorv::core
