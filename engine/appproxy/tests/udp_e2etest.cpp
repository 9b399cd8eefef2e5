// A listed program's UDP carried through a real danted (UDP ASSOCIATE) to a loopback echo, and
// the answer injected back towards the program through the driver's capture.

#include <gtest/gtest.h>

#include "engine/appproxy/engine.h"
#include "engine/appproxy/tests/fake_machine.h"
#include "engine/appproxy/tests/held_conn.h"
#include "engine/appproxy/tests/synthetic.h"
#include "engine/appproxy/tests/wait.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/directdial.h"
#include "tests/support/peers.h"

namespace zorv::appproxy {
namespace {

namespace asio = boost::asio;
namespace ts = zorv::testsupport;
using namespace synthetic;
using divert::Role;
using divert::Verdict;

constexpr uint32_t kApp = 200;
constexpr uint32_t kClient = ip(10, 0, 0, 2);
constexpr uint16_t kClientPort = 45000;

TEST(UDPThroughDante, AnswerComesBackAsAnInjectedPacketWithCorrectChecksums) {
  // The byte counter is global to the process, so it is reset first; the exact totals checked at
  // the end would otherwise include traffic from earlier tests.
  traffic::ManualTicker ticker;
  traffic::resetGlobalCounterForTest(ticker);
  ts::TempDir dir;
  auto dante = ts::startDante(dir);
  ASSERT_TRUE(dante) << dante.error().text();
  ts::UdpEcho echo;

  FakeMachine m;
  m.processes.snap = {{100, 1, "zorvnet"}, {kApp, 1, "app.exe"}};
  m.processes.paths = {{100, "/opt/zorvnet"}, {kApp, "/opt/app.exe"}};
  // Ties the datagram's source port to process 200, whose name app.exe is the one listed in Apps
  // below.
  m.sockets.udp4 = {{kClientPort, kApp}};
  Engine e(m.deps(nullptr));

  // The configuration, the list and its mutex are shared pointers because the dial lambda copies
  // its captures and the engine may hold it beyond this scope.
  auto upstream = std::make_shared<const config::ProxyConfig>(
      config::ProxyConfig{(*dante)->addr(), "", "", "socks5"});
  auto asked = std::make_shared<std::vector<std::string>>();
  auto askedMu = std::make_shared<std::mutex>();
  Options o;
  o.Apps = {"app.exe"};
  o.Mode = "app";
  o.ProxyHost = "127.0.0.1";
  o.ProxyPort = static_cast<uint16_t>((*dante)->port());
  o.Label = "socks5://" + (*dante)->addr();
  o.Dial = heldDial();
  o.ForwardUDP = true;
  // danted cannot resolve the test's name, so the association goes to the echo's address; the
  // name the engine asked for is kept to be checked.
  o.DialUDP = [=, echoPort = echo.port()](
                  std::string address) -> asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
    {
      // The inner block releases the mutex before the co_await, so it is not held while the
      // coroutine is suspended.
      std::lock_guard lock(*askedMu);
      asked->push_back(address);
    }
    co_return co_await proxy::dialSOCKS5UDP(*upstream, "127.0.0.1:" + std::to_string(echoPort));
  };
  auto st = e.Start(o);
  ASSERT_TRUE(st) << st.error().text();

  // The program sees only this claimed address, while the engine has to turn it back into
  // echo.test when it dials.
  uint32_t target = e.fake().Claim("echo.test", fakedns::kTypeA)->Address;
  divert::Address out;
  out.SetOutbound(true);
  out.SetIfIdx(7);
  const std::string payload = "ping through dante";
  m.platform.diverter.Arrive(Role::Network, udp(kClient, kClientPort, target, 7, payload), out);

  // Returns a copy of the first injected network packet, or nothing yet; the answer arrives
  // asynchronously, so waitFor polls this.
  auto injected = [&]() -> std::optional<divert::Recorded> {
    for (auto& r : m.platform.diverter.Verdicts()) {
      if (r.role == Role::Network && r.verdict == Verdict::Inject) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return injected().has_value(); }));
  auto r = *injected();
  auto s = parseUDP(r.packet);
  ASSERT_TRUE(s);
  // The answer must appear to come from the claimed address and port 7, where the program sent its
  // datagram, not from the echo's loopback address and port.
  EXPECT_EQ(s->src, target);
  EXPECT_EQ(s->srcPort, 7);
  EXPECT_EQ(s->dst, kClient);
  EXPECT_EQ(s->dstPort, kClientPort);
  // The payload starts after 20 bytes of IPv4 header and 8 of UDP header.
  EXPECT_EQ(std::string(r.packet.begin() + 28, r.packet.end()), payload);
  EXPECT_TRUE(checksumsHold(r.packet));
  // The query left outbound on interface 7, so its answer must enter inbound on the same one.
  EXPECT_FALSE(r.addr.Outbound());
  EXPECT_EQ(r.addr.IfIdx(), 7u);
  {
    std::lock_guard lock(*askedMu);
    // Exactly one dial, by name and with the original port.
    EXPECT_EQ(*asked, std::vector<std::string>{"echo.test:7"});
  }
  // The program's own datagram went no further than the engine.
  auto verdicts = m.platform.diverter.Verdicts();
  EXPECT_EQ(
      std::ranges::count_if(
          verdicts, [](auto& v) { return v.role == Role::Network && v.verdict == Verdict::Drop; }),
      1);
  // Only payload counts: 18 bytes each way, without IP, UDP or SOCKS5 headers.
  auto totals = traffic::globalCounter().Get();
  EXPECT_EQ(totals.UploadBytesTotal, payload.size());
  EXPECT_EQ(totals.DownloadBytesTotal, payload.size());
  e.Stop();
  // Checked without waiting, so Stop must have ended the session before it returns.
  EXPECT_EQ(e.udp().Count(), 0u);
}

}  // namespace
}  // namespace zorv::appproxy
