#include "engine/appproxy/udpsessions.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>

#include "engine/appproxy/tests/held_conn.h"
#include "engine/appproxy/tests/line_log.h"
#include "engine/appproxy/tests/synthetic.h"
#include "engine/appproxy/tests/wait.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/directdial.h"
#include "tests/support/peers.h"

namespace zorv::appproxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Sent = UDPSessions::Sent;

using synthetic::ip;
constexpr uint32_t kLoopback = ip(127, 0, 0, 1);
constexpr uint32_t kClient = ip(10, 0, 0, 2);

// A dialer that connects a plain UDP socket to 127.0.0.1:port whatever it is asked for.
DialFunc udpTo(int port, std::vector<std::string>* asked = nullptr, std::mutex* mu = nullptr) {
  return [=](std::string address) -> asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
    if (asked) {
      std::lock_guard lock(*mu);
      asked->push_back(address);
    }
    co_return co_await proxy::dialUDP("127.0.0.1:" + std::to_string(port));
  };
}

// A session of app.exe (listed) from kClient.
udpRoute via(std::string domain = "", bool direct = false,
             udpOwner owner = {200, "app.exe", true}) {
  return udpRoute{kClient, divert::Address{}, std::move(domain), direct, std::move(owner)};
}

struct Rig {
  FakeClock clock;
  fakedns::Map fake{fakedns::udpNetwork(), clock};
  TaskGroup tasks;
  std::mutex mu;
  DialFunc dialer = heldDial();
  RouteFunc route = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  std::vector<std::pair<udpPeer, std::string>> replies;
  std::unique_ptr<UDPSessions> udp;

  Rig() {
    udp = std::make_unique<UDPSessions>(UDPSessions::Env{
        .tasks = tasks,
        .clock = clock,
        .fake = fake,
        .dialer =
            [this] {
              std::lock_guard lock(mu);
              return dialer;
            },
        .route = [this](const std::string& n, const std::string& t) { return route(n, t); },
        .label = [] { return std::string("socks5://upstream"); },
        .procText = [](std::string_view name, uint32_t) { return std::string(name); },
        .reply =
            [this](const udpPeer& p, std::string_view d) {
              std::lock_guard lock(mu);
              replies.emplace_back(p, std::string(d));
            },
        // Dials held open by a test must outlast its slowest run.
        .dialTimeout = std::chrono::hours(1),
    });
  }
  ~Rig() {
    udp.reset();
    tasks.BeginStop();
    tasks.Join();
  }
  void setDialer(DialFunc d) {
    std::lock_guard lock(mu);
    dialer = std::move(d);
  }
  size_t replyCount() {
    std::lock_guard lock(mu);
    return replies.size();
  }
  Sent send(uint16_t srcPort, uint32_t dst, uint16_t dstPort, std::string payload = "ping",
            udpRoute how = via()) {
    return udp->Send(udpKey{srcPort, dstPort, dst}, how, std::move(payload));
  }
};

TEST(UDPSessions, The4097thSessionIsRefusedWhileOpenOnesKeepSending) {
  Rig r;
  for (uint32_t i = 0; i < UDPSessions::kMaxSessions; ++i) {
    ASSERT_EQ(r.send(static_cast<uint16_t>(1 + i % 60000), ip(93, 184, 216, 34),
                     static_cast<uint16_t>(1000 + i / 60000)),
              Sent::Queued);
  }
  EXPECT_EQ(r.udp->Count(), UDPSessions::kMaxSessions);
  EXPECT_EQ(r.send(9, ip(93, 184, 216, 35), 3478), Sent::Full);
  EXPECT_EQ(r.send(1, ip(93, 184, 216, 34), 1000), Sent::Queued);  // an open session
  EXPECT_EQ(r.udp->Count(), UDPSessions::kMaxSessions);
  ASSERT_TRUE(waitFor([] { return HeldConn::live == int{UDPSessions::kMaxSessions}; }));

  // One session's port closes: room for one new session, and no more.
  r.udp->NoteOwner(1, {200, "app.exe", true});
  r.udp->ClearPort(1, 200);
  EXPECT_EQ(r.send(9, ip(93, 184, 216, 35), 3478), Sent::Queued);
  EXPECT_EQ(r.send(10, ip(93, 184, 216, 35), 3478), Sent::Full);
  r.udp->CloseAll();
  EXPECT_EQ(r.udp->Count(), 0u);
  EXPECT_TRUE(waitFor([] { return HeldConn::live == 0; }));
}

// A dial that never completes: nothing reads its session's queue until the session closes.
DialFunc neverDial() {
  return [](std::string) -> asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return fail(Error("cancelled"));
  };
}

// A program that floods many destinations whose dials wait must not make the engine hold
// every datagram: 4,096 queues of 256 datagrams of 64 KiB would be 64 GiB.
TEST(UDPSessions, DatagramsWaitingForTheirDialsAreBoundedInBytes) {
  Rig r;
  r.setDialer(neverDial());
  const std::string big(65000, 'x');
  auto key = [](uint16_t n) {
    return udpKey{static_cast<uint16_t>(20000 + n), 3478, ip(93, 184, 216, 34)};
  };
  for (int i = 0; i < 100; ++i) r.udp->Send(key(0), via(), big);
  EXPECT_EQ(r.udp->QueuedBytes(), 16 * big.size());  // what fits in one session's budget
  for (uint16_t n = 1; n < 100; ++n) {
    for (int i = 0; i < 20; ++i) r.udp->Send(key(n), via(), big);
  }
  EXPECT_LE(r.udp->QueuedBytes(), UDPSessions::kAllQueuesBytes);
  EXPECT_GT(r.udp->QueuedBytes(), UDPSessions::kAllQueuesBytes - big.size());
  r.udp->CloseAll();
  EXPECT_EQ(r.udp->QueuedBytes(), 0u);
}

// What the upstream relays back: one bad datagram is dropped, and the association reads on.
TEST(UDPSessions, MalformedDatagramFromTheRelayIsDroppedNotFatal) {
  const std::string target = "127.0.0.1:7";
  auto datagram = [&](std::string_view payload) {
    return *proxy::socks5UDPHeader(target) + std::string(payload);
  };
  std::string fragment = datagram("frag");
  fragment[2] = 1;
  const std::pair<const char*, std::string> cases[] = {
      {"fragment", fragment},
      {"short", std::string("\x00\x00", 2)},
      {"unknown address type", std::string("\x00\x00\x00\x09zzzz", 8)},
      {"address cut short", std::string("\x00\x00\x00\x01\x7f\x00", 6)},
  };
  // Named, so that its captures outlive the coroutine it starts.
  auto exchange = [&](testsupport::UdpPeer& relay,
                      std::string bad) -> asio::awaitable<std::string> {
    auto udp = co_await proxy::dialUDP("127.0.0.1:" + std::to_string(relay.port()));
    if (!udp) co_return "dial: " + udp.error().text();
    proxy::socks5UDPConn conn(std::move(*udp), std::make_unique<HeldConn>(),
                              *proxy::socks5UDPHeader(target));
    std::string ping = "ping";
    (void)co_await conn.write(std::span<const char>(ping.data(), ping.size()));
    relay.receive();
    relay.answer(bad);
    relay.answer(datagram("genuine"));
    std::vector<char> buf(65535);
    auto n = co_await conn.read_some(std::span(buf));
    co_return n ? std::string(buf.data(), *n) : "error: " + n.error().text();
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    testsupport::UdpPeer relay;
    asio::io_context io;
    auto got = asio::co_spawn(io, exchange(relay, bad), asio::use_future);
    io.run();
    EXPECT_EQ(got.get(), "genuine");
  }
}

// A SOCKS5 upstream that answers every UDP ASSOCIATE with `relayPort` on 127.0.0.1 and keeps
// the association's connection until told to hang up.
class AssociatingUpstream {
 public:
  explicit AssociatingUpstream(int relayPort)
      : relayPort_(relayPort), server_([this](int fd) { serve(fd); }) {}
  // Lets a handler still waiting go before the server joins it, whatever failed.
  ~AssociatingUpstream() { setHangUp(true); }
  // Ends the associations made so far, or lets the next ones last.
  void setHangUp(bool now) {
    {
      std::lock_guard lock(mu_);
      hangUp_ = now;
    }
    cv_.notify_all();
  }
  // Bytes on the association's connection, which no upstream has reason to send.
  // Returns once they are written.
  void say(std::string bytes) {
    std::unique_lock lock(mu_);
    said_ = std::move(bytes);
    cv_.notify_all();
    cv_.wait(lock, [&] { return said_.empty(); });
  }
  int accepted() const { return server_.accepted(); }
  DialFunc dialer() const {
    auto cfg = std::make_shared<const config::ProxyConfig>(
        config::ProxyConfig{server_.addr(), "", "", "socks5"});
    return [cfg](std::string address) -> asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
      co_return co_await proxy::dialSOCKS5UDP(*cfg, address);
    };
  }

 private:
  void serve(int fd) {
    testsupport::readN(fd, 3);
    testsupport::writeAll(fd, std::string("\x05\x00", 2));
    testsupport::readN(fd, 10);
    std::string reply{5, 0, 0, 1, 127, 0, 0, 1};
    reply.push_back(static_cast<char>(relayPort_ >> 8));
    reply.push_back(static_cast<char>(relayPort_ & 0xff));
    testsupport::writeAll(fd, reply);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return hangUp_ || !said_.empty(); });
      if (hangUp_) return;
      testsupport::writeAll(fd, said_);
      said_.clear();
      cv_.notify_all();
    }
  }

  int relayPort_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hangUp_ = false;
  std::string said_;
  testsupport::TcpServer server_;
};

// An association ends with the upstream's TCP connection that made it: a session that went on
// sending into it would lose every datagram until it stood idle for two minutes.
TEST(UDPSessions, SessionEndsWhenTheUpstreamClosesTheAssociationsConnection) {
  Rig r;
  testsupport::UdpPeer relay;
  AssociatingUpstream upstream(relay.port());
  r.setDialer(upstream.dialer());
  ASSERT_EQ(r.send(8000, ip(93, 184, 216, 8), 3478, "first"), Sent::Queued);
  ASSERT_TRUE(relay.receive().ends_with("first"));
  // Stray bytes are no end: the association carries on both ways.
  upstream.say(std::string(1000, 'z'));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  relay.answer(*proxy::socks5UDPHeader("93.184.216.8:3478") + "answer");
  ASSERT_TRUE(waitFor([&] { return r.replyCount() == 1; }));
  ASSERT_EQ(r.send(8000, ip(93, 184, 216, 8), 3478, "more"), Sent::Queued);
  ASSERT_TRUE(relay.receive().ends_with("more"));
  EXPECT_EQ(r.udp->Count(), 1u);
  EXPECT_EQ(upstream.accepted(), 1) << "the stray bytes ended the association";
  upstream.setHangUp(true);
  // The relay's socket stays open, so no ICMP tells the session anything.
  EXPECT_TRUE(waitFor([&] { return r.udp->Count() == 0; }, std::chrono::seconds(5)))
      << "the session outlived its association";
  // The next datagram opens a fresh association instead of vanishing into the old one.
  upstream.setHangUp(false);
  ASSERT_EQ(r.send(8000, ip(93, 184, 216, 8), 3478, "second"), Sent::Queued);
  EXPECT_TRUE(relay.receive().ends_with("second"));
  EXPECT_EQ(upstream.accepted(), 2);
}

// A datagram that fits no datagram once the SOCKS5 header leads it (IPv4 carries 65,507 bytes)
// is lost, as UDP may lose it; the session and the answers on their way back are not.
TEST(UDPSessions, DatagramTooLongForTheRelayIsDroppedNotFatal) {
  Rig r;
  testsupport::UdpPeer relay;
  AssociatingUpstream upstream(relay.port());
  r.setDialer(upstream.dialer());
  ASSERT_EQ(r.send(8100, ip(93, 184, 216, 8), 3478, "first"), Sent::Queued);
  ASSERT_TRUE(relay.receive().ends_with("first"));
  ASSERT_EQ(r.send(8100, ip(93, 184, 216, 8), 3478, std::string(65'500, 'x')), Sent::Queued);
  ASSERT_EQ(r.send(8100, ip(93, 184, 216, 8), 3478, "after"), Sent::Queued);
  EXPECT_TRUE(relay.receive().ends_with("after"));
  relay.answer(*proxy::socks5UDPHeader("93.184.216.8:3478") + "answer");
  EXPECT_TRUE(waitFor([&] { return r.replyCount() == 1; }));
  EXPECT_EQ(r.udp->Count(), 1u);
  EXPECT_EQ(upstream.accepted(), 1);
}

TEST(UDPSessions, IdleSessionIsClosedAfter120sAndTrafficEitherWayKeepsItOpen) {
  Rig r;
  testsupport::UdpPeer quiet, answering, sending;
  auto t0 = r.clock.now();
  r.setDialer(udpTo(quiet.port()));
  ASSERT_EQ(r.send(5001, ip(93, 184, 216, 1), 3478, "q"), Sent::Queued);
  ASSERT_EQ(quiet.receive(), "q");
  r.setDialer(udpTo(answering.port()));
  ASSERT_EQ(r.send(5002, ip(93, 184, 216, 2), 3478, "a"), Sent::Queued);
  ASSERT_EQ(answering.receive(), "a");
  r.setDialer(udpTo(sending.port()));
  ASSERT_EQ(r.send(5003, ip(93, 184, 216, 3), 3478, "s"), Sent::Queued);
  ASSERT_EQ(sending.receive(), "s");

  // At 100 s one session hears from its target, another sends again.
  r.clock.set(t0 + 100s);
  answering.answer("late answer");
  ASSERT_TRUE(waitFor([&] { return r.replyCount() == 1; }));
  ASSERT_EQ(r.send(5003, ip(93, 184, 216, 3), 3478, "again"), Sent::Queued);
  ASSERT_EQ(sending.receive(), "again");

  r.udp->Reap(t0 + 120s);
  EXPECT_EQ(r.udp->Count(), 3u) << "closed before 120 s had passed";
  r.udp->Reap(t0 + 121s);
  EXPECT_EQ(r.udp->Count(), 2u);
  r.udp->Reap(t0 + 220s);
  EXPECT_EQ(r.udp->Count(), 2u);
  r.udp->Reap(t0 + 221s);
  EXPECT_EQ(r.udp->Count(), 0u);

  // The reaped key opens a fresh session, dialled again.
  r.clock.set(t0 + 221s);
  ASSERT_EQ(r.send(5001, ip(93, 184, 216, 1), 3478, "back"), Sent::Queued);
  EXPECT_EQ(sending.receive(), "back");
}

TEST(UDPSessions, RefusedDestinationIsBackedOffNotRedialledPerDatagram) {
  lineLog logs;
  {
    Rig r;
    // An upstream that refuses: nothing listens on its port.
    auto upstream = std::make_shared<const config::ProxyConfig>(config::ProxyConfig{
        "127.0.0.1:" + std::to_string(testsupport::freePort()), "", "", "socks5"});
    std::atomic<int> dials{0};
    r.setDialer([&](std::string address) -> asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
      ++dials;
      co_return co_await proxy::dialSOCKS5UDP(*upstream, address);
    });
    constexpr uint32_t kDst = ip(93, 184, 216, 9);
    auto failedOnce = [&](int n) {
      return waitFor([&] { return dials == n && r.udp->Count() == 0; });
    };
    for (int i = 0; i < 20; ++i) r.send(6000, kDst, 3478);
    ASSERT_TRUE(failedOnce(1));
    // Until the back-off ends, no datagram to that destination dials, from any local port.
    for (uint16_t port : {6000, 6001}) EXPECT_EQ(r.send(port, kDst, 3478), Sent::BackingOff);
    EXPECT_EQ(r.send(6000, kDst, 3479), Sent::Queued) << "another destination is not held back";
    ASSERT_TRUE(failedOnce(2));

    struct Step {
      std::chrono::milliseconds advance;
      Sent want;
      int dialsAfter;
    };
    // The wait doubles with each failure: 1 s, then 2 s.
    const Step kSteps[] = {{999ms, Sent::BackingOff, 2},
                           {1ms, Sent::Queued, 3},
                           {1s, Sent::BackingOff, 3},
                           {1s, Sent::Queued, 4}};
    for (const auto& s : kSteps) {
      SCOPED_TRACE(s.dialsAfter);
      r.clock.advance(s.advance);
      EXPECT_EQ(r.send(6000, kDst, 3478), s.want);
      EXPECT_TRUE(failedOnce(s.dialsAfter));
    }
    EXPECT_EQ(logs.count("转发 UDP 93.184.216.9:3478 失败"), 3);

    // A dial that works ends the back-off: the next failure waits 1 s again, not 8 s.
    r.clock.advance(4s);
    auto failing = r.dialer;
    r.setDialer(heldDial());
    EXPECT_EQ(r.send(6000, kDst, 3478), Sent::Queued);
    ASSERT_TRUE(waitFor([] { return HeldConn::live == 1; }));
    r.clock.advance(121s);
    r.udp->Reap(r.clock.now());
    ASSERT_TRUE(waitFor([] { return HeldConn::live == 0; }));
    r.setDialer(failing);
    EXPECT_EQ(r.send(6000, kDst, 3478), Sent::Queued);
    ASSERT_TRUE(failedOnce(5));
    r.clock.advance(1s);
    EXPECT_EQ(r.send(6000, kDst, 3478), Sent::Queued);
    ASSERT_TRUE(failedOnce(6));
  }
  logs.restore();
}

// A refusal of one program's route says nothing of the destination: another listed program's
// datagrams to it are dialled at once.
TEST(UDPSessions, ARouteRefusalOfOneProgramHoldsNoOtherBack) {
  lineLog logs;
  {
    Rig r;
    testsupport::UdpPeer target;
    r.setDialer(udpTo(target.port()));
    r.route = [](const std::string& name, const std::string&) -> Result<bool> {
      if (name == "a.exe") return fail(Error("a.exe: rate limit exceeded"));
      return false;
    };
    constexpr uint32_t kDst = ip(93, 184, 216, 10);
    ASSERT_EQ(r.send(6100, kDst, 3478, "a", via("", false, {201, "a.exe", true})), Sent::Queued);
    ASSERT_TRUE(waitFor([&] { return r.udp->Count() == 0; }));
    EXPECT_EQ(logs.count("转发 UDP 93.184.216.10:3478 失败: a.exe: rate limit exceeded"), 1);
    ASSERT_EQ(r.send(6101, kDst, 3478, "b", via("", false, {202, "b.exe", true})), Sent::Queued);
    EXPECT_EQ(target.receive(), "b");
  }
  logs.restore();
}

TEST(UDPSessions, NothingIsSentOrHandedBackOnceStopHasBegun) {
  traffic::ManualTicker ticker;
  traffic::resetGlobalCounterForTest(ticker);
  Rig r;
  testsupport::UdpPeer target;
  std::vector<std::string> asked;
  std::mutex askedMu;
  r.setDialer(udpTo(target.port(), &asked, &askedMu));
  ASSERT_EQ(r.send(7000, ip(93, 184, 216, 7), 3478, "before"), Sent::Queued);
  ASSERT_EQ(target.receive(), "before");
  target.answer("seen");
  ASSERT_TRUE(waitFor([&] { return r.replyCount() == 1; }));

  r.udp->Refuse();
  EXPECT_EQ(r.send(7000, ip(93, 184, 216, 7), 3478, "after"), Sent::Refused);
  EXPECT_EQ(r.send(7001, ip(93, 184, 216, 8), 3478, "new"), Sent::Refused);
  // An answer read after stop began is counted as carried but not handed to the client.
  target.answer("too late");
  ASSERT_TRUE(waitFor([] { return traffic::globalCounter().Get().DownloadBytesTotal == 4 + 8; }));
  EXPECT_EQ(r.replyCount(), 1u);
  std::lock_guard lock(askedMu);
  EXPECT_EQ(asked.size(), 1u);
}

TEST(UDPSessions, ProxiedBytesAreCountedDirectOnesAreNot) {
  traffic::ManualTicker ticker;
  traffic::resetGlobalCounterForTest(ticker);
  Rig r;
  testsupport::UdpEcho echo;
  r.setDialer(udpTo(echo.port()));
  ASSERT_EQ(r.send(8000, ip(93, 184, 216, 8), 3478, "through"), Sent::Queued);
  ASSERT_TRUE(waitFor([&] { return r.replyCount() == 1; }));
  // The real address of a direct session is the key's own address here: the loopback echo.
  ASSERT_EQ(r.send(8001, kLoopback, static_cast<uint16_t>(echo.port()), "straight",
                   via("", true, {300, "other.exe", false})),
            Sent::Queued);
  ASSERT_TRUE(waitFor([&] { return r.replyCount() == 2; }));

  auto totals = traffic::globalCounter().Get();
  EXPECT_EQ(totals.UploadBytesTotal, 7u);
  EXPECT_EQ(totals.DownloadBytesTotal, 7u);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.replies[1].second, "straight");
  EXPECT_EQ(r.replies[1].first.key.srcPort, 8001);
  EXPECT_EQ(r.replies[1].first.clientIP, kClient);
}

TEST(UDPSessions, DialTargetsAndFailures) {
  struct Case {
    std::string name;
    uint32_t dst;
    std::string domain;
    bool direct;
    std::function<Result<bool>()> route;
    bool noDialer;
    std::string wantAsked;  // the upstream dial's address, or empty
    std::string wantLine;   // the failure line, or empty
  };
  auto upstream = [] { return Result<bool>(false); };
  auto straight = [] { return Result<bool>(true); };
  auto refuse = [] { return Result<bool>(fail(Error("example.test: rate limit exceeded"))); };
  const Case kCases[] = {
      {"domain through the upstream", ip(198, 18, 0, 5), "example.test", false, upstream, false,
       "example.test:3478", ""},
      {"address through the upstream", ip(93, 184, 216, 34), "", false, upstream, false,
       "93.184.216.34:3478", ""},
      {"name with a colon", ip(198, 18, 0, 6), "2001:db8::1", false, upstream, false,
       "[2001:db8::1]:3478", ""},
      {"refused by the route", ip(198, 18, 0, 5), "example.test", false, refuse, false, "",
       "转发 UDP example.test:3478 失败: example.test: rate limit exceeded"},
      {"no UDP upstream", ip(93, 184, 216, 34), "", false, upstream, true, "",
       "转发 UDP 93.184.216.34:3478 失败: 没有 UDP 上游"},
      {"route says direct, name unresolvable", ip(198, 18, 0, 5), "gone.test", false, straight,
       false, "", "转发 UDP gone.test:3478 失败: 解析 gone.test 失败"},
      {"direct name unresolvable", ip(198, 18, 0, 5), "gone.test", true, upstream, false, "",
       "转发 UDP gone.test:3478 失败: 解析 gone.test 失败"},
      {"direct fake address without a name", ip(198, 18, 0, 9), "", true, upstream, false, "",
       "转发 UDP 198.18.0.9:3478 失败: 没有真实地址"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    lineLog logs;
    {
      Rig r;  // no resolvers: no name resolves
      testsupport::UdpPeer target;
      std::vector<std::string> asked;
      std::mutex askedMu;
      r.setDialer(c.noDialer ? DialFunc{} : udpTo(target.port(), &asked, &askedMu));
      std::vector<std::string> routed;
      r.route = [&](const std::string& name, const std::string& t) {
        std::lock_guard lock(askedMu);
        routed.push_back(name + "|" + t);
        return c.route();
      };
      ASSERT_EQ(r.send(9000, c.dst, 3478, "x", via(c.domain, c.direct)), Sent::Queued);
      if (!c.wantAsked.empty()) {
        ASSERT_EQ(target.receive(), "x");
        std::lock_guard lock(askedMu);
        EXPECT_EQ(asked, std::vector<std::string>{c.wantAsked});
      } else {
        ASSERT_TRUE(waitFor([&] { return r.udp->Count() == 0; }));
        EXPECT_EQ(logs.count(c.wantLine), 1);
      }
      if (!c.direct) {
        std::lock_guard lock(askedMu);
        EXPECT_EQ(routed,
                  std::vector<std::string>{
                      "app.exe|" + (c.domain.empty() ? std::string("93.184.216.34") : c.domain)});
      }
    }
    logs.restore();
  }
}

TEST(UDPSessions, ClosedPortEndsItsSessionsUnlessAnotherProcessHoldsIt) {
  Rig r;
  r.udp->NoteOwner(4000, {200, "app.exe", true});
  EXPECT_TRUE(r.udp->FirstDrop(4000));
  EXPECT_FALSE(r.udp->FirstDrop(4000));
  ASSERT_EQ(r.send(4000, ip(93, 184, 216, 1), 3478), Sent::Queued);
  ASSERT_EQ(r.send(4000, ip(93, 184, 216, 2), 3478), Sent::Queued);
  ASSERT_EQ(r.send(4001, ip(93, 184, 216, 1), 3478), Sent::Queued);

  r.udp->ClearPort(4000, 999);  // a process that no longer holds it
  EXPECT_EQ(r.udp->Count(), 3u);
  EXPECT_TRUE(r.udp->CachedOwner(4000));

  r.udp->ClearPort(4000, 200);
  EXPECT_EQ(r.udp->Count(), 1u);
  EXPECT_FALSE(r.udp->CachedOwner(4000));
  EXPECT_TRUE(r.udp->FirstDrop(4000)) << "a closed port's discards are logged again";
  EXPECT_TRUE(waitFor([] { return HeldConn::live == 1; }));
}

}  // namespace
}  // namespace zorv::appproxy
