/*
 * Runs real client programs (curl, socat, openssl) against a relay on the loopback and checks that
 * their traffic arrives where its flow entry or proxy request says. Flow entries are noted for a
 * run of source ports, a client then binds one of those ports and connects to the relay, and the
 * relay dials through a recording wrapper around a real upstream proxy. The wrapper's route turns
 * the requested name into a loopback server, so a test can compare the names asked for with the
 * bytes delivered. A test starts the relay before noting ports, and notes ports before running the
 * client.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "engine/appproxy/relay.h"
#include "engine/appproxy/tests/relay_rig.h"
#include "engine/common/text.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/filter/errors.h"
#include "engine/proxy/proxymanager.h"
#include "engine/proxy/vv/region.h"
#include "tests/support/peers.h"

namespace zorv::appproxy::testing {
namespace {

namespace ts = zorv::testsupport;
using namespace std::string_literals;

// An HTTP origin answering every request with `body`, keeping the connection for more until a
// request asks it to close; it remembers the request heads.
class Origin {
 public:
  // The handler uses the mutex, the head list and the body, so it relies on those members being
  // constructed before the server.
  explicit Origin(std::string body)
      : body_(std::move(body)), server_([this](int fd) {
          for (;;) {
            auto head = ts::readUntil(fd, "\r\n\r\n");
            // A result without the blank line means the connection ended or failed before a full
            // head arrived, so the loop stops. Request bodies are not read, which limits this
            // server to requests without one.
            if (!head.ends_with("\r\n\r\n")) return;
            {
              std::lock_guard lock(mu_);
              // Recorded before the response is written, so a client that has its answer can count
              // on its head being in the list.
              heads_.push_back(head);
            }
            ts::writeAll(fd, response());
            // Lowercasing makes the header match regardless of case, and the surrounding line
            // breaks make it match a whole header line. The last header matches too, because the
            // head keeps its closing blank line.
            if (toLower(head).find("\r\nconnection: close\r\n") != std::string::npos) return;
          }
        }) {}
  uint16_t port() const { return static_cast<uint16_t>(server_.port()); }
  // The exact bytes sent for a request, which the traffic test also uses as the expected download
  // count. A body of 100,000 bytes gives 43 bytes of head and 100,043 in total.
  std::string response() const {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
           body_;
  }
  // Returns a copy taken under the lock, since the handler may append while a test is reading.
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  std::string body_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  // Declared last so that it is constructed after the state its handler touches and destroyed
  // before it.
  ts::TcpServer server_;
};

// The user's upstream as the proxy manager builds its dial function.
struct Upstream {
  std::string name;
  std::function<Result<std::unique_ptr<ts::Peer>>(const ts::TempDir&)> start;
  std::string protocol;
  std::string user;
  std::string password;
};

// The order matters: some tests pick entries by index, 0 for microsocks and 1 for danted, and the
// half-close test depends on getting danted.
const std::vector<Upstream>& upstreams() {
  static const std::vector<Upstream> list{
      {"microsocks", [](const ts::TempDir&) { return ts::startMicrosocks("alice", "s3cret"); },
       "socks5", "alice", "s3cret"},
      {"danted", [](const ts::TempDir& d) { return ts::startDante(d); }, "socks5", "", ""},
      {"tinyproxy", [](const ts::TempDir& d) { return ts::startTinyproxy(d, "bob", "hunter2"); },
       "http", "bob", "hunter2"},
  };
  return list;
}

// A fake address the proxy-speaking programs believe their proxy listens at.
constexpr uint32_t kProxyIP = 0x0a090909;
constexpr uint16_t kProxyPort = 1080;
constexpr uint32_t kFakeTarget = 0xc6120009;
// Number of consecutive source ports noted for one client run.
constexpr int kPorts = 8;

// Holds one upstream, one recording dial and one relay rig for a test. A test calls startThrough,
// then portsFor, then curl or shell; relay() gives a usable address once the relay has started.
class RelayPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The upstream's own dial goes straight to the peer; the relay's route is the rig's policy.
    vv::setRegionFlagsForTest(true, false);
  }
  void TearDown() override { vv::setRegionFlagsForTest(false, false); }

  // Starts `up`, and a relay whose upstream dial goes through it to the loopback server that
  // `route` names.
  void startThrough(const Upstream& up, RecordingDial::Route route) {
    // The upstream has to be running first, because its address goes into the options from which
    // the dial function is built.
    peer_ = up.start(dir_);
    ASSERT_TRUE(peer_) << peer_.error().text();
    auto opts = proxy::appOptions(
        config::ProxyConfig{(*peer_)->addr(), up.user, up.password, up.protocol}, {"curl"}, "app");
    ASSERT_TRUE(opts) << opts.error().text();
    // Wraps the real upstream dial, so the requested name is recorded while the connection goes to
    // the address the route returns.
    dial_ = std::make_unique<RecordingDial>(std::move(route), opts->Dial);
    rig_->start({.dial = dial_->func(), .proxyIP = kProxyIP, .proxyPort = kProxyPort});
  }
  // Ends the relay (waiting for its tasks), then the upstream, for a fresh start.
  void restart() {
    rig_ = nullptr;
    dial_ = nullptr;
    // Replacing the result with a failure destroys the peer it held.
    peer_ = fail(Error("stopped"));
    rig_ = std::make_unique<RelayRig>();
  }

  // A run of free source ports whose connections the packet path sent here with entry `f`
  // (a client may open a second connection), as curl's "--local-port" range.
  std::string portsFor(const flow::Flow& f, bool diverted = true) {
    uint16_t base = static_cast<uint16_t>(ts::freePort());
    // Keeps the run below the top of the port range: a base of 65530 becomes 65522, giving
    // 65522-65529. Without this the 16-bit loop counter would wrap to 0 before reaching base +
    // kPorts, and the loop would not end.
    if (base > 65535 - kPorts) base -= kPorts;
    for (uint16_t p = base; p < base + kPorts; ++p) rig_->note(p, f, diverted);
    // Kept for socat and openssl, which bind a single port instead of taking a range.
    first_ = base;
    return std::to_string(base) + "-" + std::to_string(base + kPorts - 1);
  }
  std::string relay() const { return "127.0.0.1:" + std::to_string(rig_->relay->Port()); }

  ts::RunResult curl(std::vector<std::string> args) {
    // The empty --noproxy list overrides a no_proxy setting in the environment, which could
    // otherwise make curl skip the relay. -sS hides progress but keeps errors for the failure
    // messages, and --max-time bounds a stalled transfer.
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ts::run(argv);
  }
  ts::RunResult shell(const std::string& script) { return ts::run({"sh", "-c", script}); }

  ts::TempDir dir_;
  Result<std::unique_ptr<ts::Peer>> peer_ = fail(Error("not started"));
  std::unique_ptr<RecordingDial> dial_;
  // Last: its tasks end before the dial and the upstream they use go away.
  std::unique_ptr<RelayRig> rig_ = std::make_unique<RelayRig>();
  uint16_t first_ = 0;
};

// Ignores the requested name and sends every dial to one loopback port; the name can still be
// checked in the recorded list.
RecordingDial::Route toPort(uint16_t port) {
  return [port](const std::string&) { return "127.0.0.1:" + std::to_string(port); };
}

// The flow entry names the proxy's own address as its target, so the relay can learn the real
// target only from the SOCKS or HTTP request curl sends.
TEST_F(RelayPeers, ProxySpeakingClientsReachTheTargetThroughEachUpstream) {
  Origin origin("hello from the origin");
  std::string url = "http://web.example:" + std::to_string(origin.port()) + "/file";
  struct Client {
    const char* name;
    std::vector<std::string> args;  // curl's, before the URL
  };
  for (const auto& up : upstreams()) {
    SCOPED_TRACE(up.name);
    restart();
    startThrough(up, toPort(origin.port()));
    // Built inside the loop, after startThrough, because a restarted relay can have a different
    // port.
    const Client kClients[] = {
        {"socks5", {"--socks5-hostname", relay()}},
        {"socks4a", {"--socks4a", relay()}},
        {"http absolute form", {"-x", "http://" + relay()}},
        {"http connect", {"-p", "-x", "http://" + relay()}},
    };
    for (const auto& c : kClients) {
      SCOPED_TRACE(c.name);
      auto args = c.args;
      args.insert(args.end(), {"--local-port",
                               portsFor(flow::Flow{.Decision = flow::Decision::Proxy,
                                                   .TargetIP = kProxyIP,
                                                   .TargetPort = kProxyPort,
                                                   .PID = 31,
                                                   .Name = "curl"}),
                               url});
      auto r = curl(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "hello from the origin");
      ASSERT_FALSE(dial_->asked().empty());
      // The host name must reach the upstream dial unresolved. One relay serves all four clients,
      // so the list grows and the last entry belongs to the current one.
      EXPECT_EQ(dial_->asked().back(), "web.example:" + std::to_string(origin.port()));
    }
  }
}

// Diverted programs that know nothing of the proxy: curl (counted to the byte), socat (its
// half-close passed on) and openssl (named only in its ClientHello).
TEST_F(RelayPeers, TransparentClientsReachTheTargetThroughEachUpstream) {
  Origin origin(std::string(100'000, 'd'));
  ts::TcpServer lines(ts::answerLineEcho);
  auto linePort = static_cast<uint16_t>(lines.port());
  auto cert = dir_.file("cert.pem");
  auto key = dir_.file("key.pem");
  auto made = ts::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                       "-subj", "/CN=tls.example", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.err;
  auto tlsPort = static_cast<uint16_t>(ts::freePort());
  // With -www the server answers a GET with a status page, whose first line the test looks for
  // later.
  auto tls =
      ts::Peer::Start({"openssl", "s_server", "-quiet", "-accept",
                       "127.0.0.1:" + std::to_string(tlsPort), "-cert", cert, "-key", key, "-www"},
                      tlsPort);
  ASSERT_TRUE(tls) << tls.error().text();
  // Picks the loopback server by the prefix of the requested name; a name that is neither web. nor
  // line. goes to the TLS server.
  auto byName = [&](const std::string& a) {
    uint16_t p = a.starts_with("web.")    ? origin.port()
                 : a.starts_with("line.") ? linePort
                                          : tlsPort;
    return "127.0.0.1:" + std::to_string(p);
  };
  for (const auto& up : upstreams()) {
    SCOPED_TRACE(up.name);
    restart();
    startThrough(up, byName);

    auto ports = portsFor(proxied(kFakeTarget, origin.port(), "web.example"));
    // curl connects to the relay as if it were the web server, with no proxy option. The noted
    // entry supplies the target name and port.
    auto r = curl({"--local-port", ports, "-H", "Host: web.example", "http://" + relay() + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(100'000, 'd'));
    ASSERT_FALSE(origin.heads().empty());
    // The bytes carried both ways, nothing of the upstream's own handshake.
    auto head = origin.heads().back();
    auto carried = [&] {
      auto s = traffic::Snapshot();
      return s.UploadBytesTotal == head.size() && s.DownloadBytesTotal == origin.response().size();
    };
    // curl can exit before the relay has added its last bytes, so the totals are polled for up to
    // five seconds. The checks that follow read them again and report the actual numbers on a
    // mismatch. The exact match also needs the totals to start from zero for each upstream.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!carried() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(traffic::Snapshot().UploadBytesTotal, head.size());
    EXPECT_EQ(traffic::Snapshot().DownloadBytesTotal, origin.response().size());

    // The returned range is not needed here, since socat binds first_ alone.
    portsFor(proxied(kFakeTarget, linePort, "line.example"));
    // Keeps its sending side open after the line: microsocks and tinyproxy end a tunnel at the
    // first end of either side (the half-close below goes through danted).
    r = shell("printf 'ping\\n' | socat -t 10 - TCP:" + relay() +
              ",shut-none,bind=127.0.0.1:" + std::to_string(first_));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "echo:ping\n");

    // No domain in the entry: the relay reads it from the ClientHello.
    portsFor(proxied(kFakeTarget, tlsPort));
    // s_client's -quiet also keeps it reading after its input ends, so the response is not cut
    // off. -servername puts the name in the ClientHello, the one place the relay can find it for
    // this connection.
    r = shell("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect " + relay() +
              " -bind 127.0.0.1:" + std::to_string(first_) +
              " -servername tls.example 2>/dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("HTTP/1.0 200 ok"), std::string::npos) << r.out;

    // Compares the whole list in order, so an extra dial, a missing one or a bare address instead
    // of a name fails the test. The TLS entry combines the name from the ClientHello with the port
    // from the flow entry.
    EXPECT_EQ(dial_->asked(),
              (std::vector<std::string>{"web.example:" + std::to_string(origin.port()),
                                        "line.example:" + std::to_string(linePort),
                                        "tls.example:" + std::to_string(tlsPort)}));
  }
}

TEST_F(RelayPeers, DirectRouteIsNotCounted) {
  Origin origin("straight");
  // These policy answers together select the direct route: not overseas, a known browser, and a
  // domain check that fails with the not-in-whitelist error.
  rig_->policy.overseas = [] { return false; };
  rig_->policy.appNamesLoaded = [] { return true; };
  rig_->policy.appKind = [](std::string_view) {
    return std::pair<std::string, bool>{"browser", true};
  };
  rig_->policy.check = [](std::string_view) -> Status {
    return fail(Error(filter::ErrDomainNotInWhitelist));
  };
  // The direct route connects without the upstream, so the name needs an address of its own; this
  // record leads it to the loopback origin.
  rig_->net.records[kResolver]["web.example"] = kLoopback;
  startThrough(upstreams()[1], toPort(origin.port()));
  auto ports = portsFor(proxied(kFakeTarget, origin.port(), "web.example"));
  auto r = curl({"--local-port", ports, "-H", "Host: web.example", "http://" + relay() + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "straight");
  // The upstream is running and would reach the same origin, so the body alone does not prove the
  // route; the empty list does.
  EXPECT_TRUE(dial_->asked().empty());
  EXPECT_EQ(traffic::Snapshot().UploadBytesTotal, 0u);
  EXPECT_EQ(traffic::Snapshot().DownloadBytesTotal, 0u);
}

TEST_F(RelayPeers, SocatHalfCloseIsPassedOnThroughDanted) {
  // Answers once the client has ended its side.
  ts::TcpServer target([](int fd) {
    // Reads until end of input, so the reply depends on socat's half-close crossing both the relay
    // and danted. If it were lost, this read would keep waiting and socat would give up after its
    // 10 seconds with no output.
    auto got = ts::readAll(fd);
    ts::writeAll(fd, "got:" + got);
  });
  startThrough(upstreams()[1], toPort(static_cast<uint16_t>(target.port())));
  portsFor(proxied(kFakeTarget, static_cast<uint16_t>(target.port()), "line.example"));
  auto r = shell("printf 'ping\\n' | socat -t 10 - TCP:" + relay() +
                 ",bind=127.0.0.1:" + std::to_string(first_));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "got:ping\n");
}

TEST_F(RelayPeers, SocatSocks4aWithAnOversizeUserIdIsRefused) {
  ts::TcpServer target(ts::answerLineEcho);
  startThrough(upstreams()[1], toPort(static_cast<uint16_t>(target.port())));
  portsFor(flow::Flow{.Decision = flow::Decision::Proxy,
                      .TargetIP = kProxyIP,
                      .TargetPort = kProxyPort,
                      .PID = 31,
                      .Name = "socat"});
  // Each call binds the next port of the noted run, so the second connection does not reuse the
  // first one's source port. Two calls stay well within kPorts.
  auto socks = [&](const std::string& user) {
    return shell("printf 'ping\\n' | socat -t 10 - SOCKS4A:127.0.0.1:line.example:" +
                 std::to_string(target.port()) +
                 ",socksport=" + std::to_string(rig_->relay->Port()) + ",socksuser=" + user +
                 ",bind=127.0.0.1:" + std::to_string(first_++));
  };
  auto ok = socks(std::string(255, 'u'));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "echo:ping\n");
  // A 255-byte user id was accepted above and 300 bytes must fail; lengths in between are not
  // tested.
  auto refused = socks(std::string(300, 'u'));
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  // One entry, from the accepted request: the refused one must end before any upstream dial.
  EXPECT_EQ(dial_->asked(),
            std::vector<std::string>{"line.example:" + std::to_string(target.port())});
}

TEST_F(RelayPeers, KeptAliveRequestsToTwoHostsEachReachTheirOwnHost) {
  Origin one("first body");
  Origin two("second body");
  // Routes by name, so a second request sent on to the first host would show up as a wrong body
  // and a wrong head count.
  startThrough(upstreams()[0], [&](const std::string& a) {
    return "127.0.0.1:" + std::to_string(a.starts_with("one.") ? one.port() : two.port());
  });
  auto ports = portsFor(flow::Flow{.Decision = flow::Decision::Proxy,
                                   .TargetIP = kProxyIP,
                                   .TargetPort = kProxyPort,
                                   .PID = 31,
                                   .Name = "curl"});
  // Both URLs go through the same HTTP proxy in one curl run, which lets curl keep its proxy
  // connection for the second request. The relay therefore has to choose the target for each
  // request, not once per connection.
  auto r = curl({"--local-port", ports, "-x", "http://" + relay(),
                 "http://one.example:" + std::to_string(one.port()) + "/a",
                 "http://two.example:" + std::to_string(two.port()) + "/b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first bodysecond body");
  ASSERT_EQ(one.heads().size(), 1u);
  ASSERT_EQ(two.heads().size(), 1u);
  // curl sends a proxy the full URL in the request line, while the origin must see just the path,
  // so this checks that the relay rewrites it.
  EXPECT_TRUE(one.heads()[0].starts_with("GET /a HTTP/1.1\r\n"));
  EXPECT_TRUE(two.heads()[0].starts_with("GET /b HTTP/1.1\r\n"));
}

TEST_F(RelayPeers, LocalClientConnectingToTheRelayItselfIsRefused) {
  Origin origin("secret");
  startThrough(upstreams()[0], toPort(origin.port()));
  // Entries exist for the ports, but the program's own socket points at the relay.
  auto ports = portsFor(flow::Flow{.Decision = flow::Decision::Proxy,
                                   .TargetIP = kProxyIP,
                                   .TargetPort = kProxyPort,
                                   .PID = 31,
                                   .Name = "curl"},
                        false);
  // Apart from the entries being noted as not diverted, this is the SOCKS5 request that succeeds
  // in the first test.
  auto r = curl({"--local-port", ports, "--socks5-hostname", relay(),
                 "http://web.example:" + std::to_string(origin.port()) + "/"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The refusal has to come before the upstream is dialled, not merely before a reply is returned.
  EXPECT_TRUE(dial_->asked().empty());
  EXPECT_TRUE(origin.heads().empty());
}

}  // namespace
}  // namespace zorv::appproxy::testing
