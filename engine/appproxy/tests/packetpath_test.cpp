#include "engine/appproxy/packetpath.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/appproxy/engine.h"
#include "engine/appproxy/proc/tests/fake_procsys.h"
#include "engine/appproxy/proc/tests/fake_socktable.h"
#include "engine/appproxy/tests/fake_machine.h"
#include "engine/appproxy/tests/held_conn.h"
#include "engine/appproxy/tests/line_log.h"
#include "engine/appproxy/tests/synthetic.h"
#include "engine/appproxy/tests/wait.h"
#include "engine/common/dnswire.h"

namespace zorv::appproxy {
namespace {

using namespace synthetic;
using namespace std::chrono_literals;
using flow::Decision;

constexpr uint32_t kSelf = 100;
constexpr uint32_t kApp = 200;    // listed
constexpr uint32_t kOther = 300;  // not listed
constexpr uint32_t kClient = ip(10, 0, 0, 2);
constexpr uint32_t kReal = ip(93, 184, 216, 34);

// Undecided: passed unchanged, its flow left to be looked at again.
enum class Verdict { Pass, Drop, Inject, Redirect, Undecided };
struct Sent {
  Verdict verdict;
  std::vector<uint8_t> packet;
  divert::Address addr;
};

// The capture the path answers on; the test calls the path itself, so nothing is received.
class recording final : public divert::Capture {
 public:
  std::vector<Sent> sent;
  Result<size_t> Recv(std::span<uint8_t>, divert::Address&) override { return fail(Error("no")); }
  Result<std::optional<size_t>> RecvFor(std::span<uint8_t>, divert::Address&,
                                        std::chrono::milliseconds) override {
    return fail(Error("no"));
  }
  Status Reinject(std::span<const uint8_t> p, const divert::Address& a) override {
    sent.push_back({Verdict::Pass, {p.begin(), p.end()}, a});
    return {};
  }
  Status Redirect(std::span<const uint8_t> p, const divert::Address& a) override {
    sent.push_back({Verdict::Redirect, {p.begin(), p.end()}, a});
    return {};
  }
  Status Pass(std::span<const uint8_t> p, const divert::Address& a) override {
    sent.push_back({Verdict::Undecided, {p.begin(), p.end()}, a});
    return {};
  }
  void Drop(const divert::Address& a) override { sent.push_back({Verdict::Drop, {}, a}); }
  Status Inject(std::span<const uint8_t> p, const divert::Address& a) override {
    sent.push_back({Verdict::Inject, {p.begin(), p.end()}, a});
    return {};
  }
  void Shutdown() override {}
  void Close() override {}
};

// An engine on fakes whose loops leave every packet alone, and a packet path driven by hand.
struct Rig : FakeMachine {
  std::unique_ptr<Engine> engine;
  PacketPath path{clock};
  recording net;

  explicit Rig(std::string mode = "app", bool socketEvents = true, bool kernelRedirect = false) {
    platform.diverter.noSocketEvents = !socketEvents;
    platform.diverter.kernelRedirect = kernelRedirect;
    processes.snap = {{kSelf, 1, "zorvnet"}, {kApp, 1, "app.exe"}, {kOther, 1, "other.exe"}};
    processes.paths = {{kSelf, "/opt/zorvnet"}, {kApp, "/opt/app.exe"}, {kOther, "/opt/other.exe"}};
    // Set before the engine's loops read them: a local upstream (pid 555) on 0.0.0.0:1080 and
    // the owners of the UDP ports the DNS and IPv6 cases use.
    sockets.listeners = {{0, 1080, 555}};
    sockets.udp4 = {{41000, kSelf}, {41001, 555}, {53000, kOther}, {44000, kApp}, {44001, kOther}};
    sockets.udp6 = {{42000, kApp}, {42001, kOther}};
    engine = std::make_unique<Engine>(deps(std::make_shared<Pieces>(), kSelf));
    Options o;
    o.Apps = {"app.exe"};
    o.Mode = mode;
    o.ProxyHost = "127.0.0.1";
    o.ProxyPort = 1080;
    o.Dial = heldDial();
    o.DialUDP = heldDial();
    o.ForwardUDP = false;
    auto st = engine->Start(o);
    EXPECT_TRUE(st) << st.error().text();
  }
  ~Rig() { engine->Stop(); }

  uint16_t relay() const { return static_cast<uint16_t>(engine->Port()); }
  void owns(uint32_t pid, uint16_t port, uint32_t remote, uint16_t rport) {
    proc::tcpOwnerRow r;
    r.state = proc::kTcpSynSent;
    r.pid = pid;
    r.localPort = port;
    r.remoteIP = remote;
    r.remotePort = rport;
    sockets.owners.push_back(r);
  }
  divert::Address out(uint32_t ifIdx = 7) {
    divert::Address a;
    a.SetOutbound(true);
    a.SetIfIdx(ifIdx);
    return a;
  }
  void send(std::vector<uint8_t> p, divert::Address a) { path.Network(*engine, net, p, a); }
  void event(uint8_t code, uint32_t pid, uint32_t local, uint16_t lport, uint32_t remote,
             uint16_t rport, bool loopback = false) {
    divert::Address a;
    a.SetEvent(code);
    a.SetLoopback(loopback);
    a.SetSocket(pid, kProtoTCP, local, lport, remote, rport);
    path.SocketEvent(*engine, a);
  }
  void flushAt(std::chrono::milliseconds since, Clock::time_point start) {
    clock.set(start + since);
    path.Flush(*engine, net, clock.now());
  }
  // UDP forwarding on, with `dialUDP` as the upstream's UDP dialer.
  void forwardUDP(DialFunc dialUDP, std::string mode = "app",
                  std::vector<std::string> apps = {"app.exe"}) {
    Options o;
    o.Apps = std::move(apps);
    o.Mode = std::move(mode);
    o.ProxyHost = "127.0.0.1";
    o.ProxyPort = 1080;
    o.Dial = heldDial();
    o.DialUDP = std::move(dialUDP);
    o.ForwardUDP = true;
    auto st = engine->Update(o);
    EXPECT_TRUE(st) << st.error().text();
  }
  void udpEvent(uint8_t code, uint32_t pid, uint16_t port) {
    divert::Address a;
    a.SetEvent(code);
    a.SetSocket(pid, kProtoUDP, kClient, port, 0, 0);
    path.SocketEvent(*engine, a);
  }
  Decision decision(uint16_t port) {
    auto f = engine->flows().Lookup(port);
    return f ? f->Decision : Decision::None;
  }
};

bool toRelay(const Sent& s, uint16_t relay, uint16_t clientPort) {
  auto seg = parseTCP(s.packet);
  return s.verdict == Verdict::Pass && seg && seg->dst == ip(127, 0, 0, 1) &&
         seg->src == ip(127, 0, 0, 1) && seg->dstPort == relay && seg->srcPort == clientPort &&
         s.addr.Loopback() && checksumsHold(s.packet);
}

TEST(PacketPath, SynWithEventAfter10msIsRewrittenAtTheNextFlush) {
  Rig r;
  uint32_t target = ip(93, 184, 216, 127);  // ends in .127, never loopback
  auto start = r.clock.now();
  r.path.Flush(*r.engine, r.net, start);
  r.send(tcp(kClient, 5000, target, 443), r.out());
  EXPECT_TRUE(r.net.sent.empty());
  EXPECT_EQ(r.path.HeldCount(), 1u);
  r.flushAt(5ms, start);
  EXPECT_EQ(r.path.HeldCount(), 1u);
  r.clock.set(start + 10ms);
  r.event(divert::Address::kEventConnect, kApp, kClient, 5000, target, 443);
  EXPECT_EQ(r.decision(5000), Decision::Proxy);
  r.flushAt(10ms, start);
  ASSERT_EQ(r.net.sent.size(), 1u);
  EXPECT_TRUE(toRelay(r.net.sent[0], r.relay(), 5000));
  EXPECT_EQ(r.path.HeldCount(), 0u);
  auto f = r.engine->flows().Lookup(5000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TargetIP, target);
  EXPECT_EQ(f->IfIdx, 7u);
}

// At stop nothing decides any more: whatever waits goes on unchanged at once, since a packet
// left unanswered stalls its connection until the sender tries again.
TEST(PacketPath, HeldPacketsGoOnUnchangedWhenReleased) {
  Rig r;
  auto start = r.clock.now();
  r.path.Flush(*r.engine, r.net, start);
  auto syn = tcp(kClient, 5001, kReal, 443);
  auto datagram = udp(kClient, 44012, kReal, 3478);
  r.send(syn, r.out());
  r.send(datagram, r.out());
  ASSERT_EQ(r.path.HeldCount(), 2u);
  r.path.ReleaseHeld(*r.engine, r.net);
  EXPECT_EQ(r.path.HeldCount(), 0u);
  ASSERT_EQ(r.net.sent.size(), 2u);
  EXPECT_EQ(r.net.sent[0].verdict, Verdict::Pass);
  EXPECT_EQ(r.net.sent[0].packet, syn);
  // Its owner never known, the datagram decides nothing for its flow.
  EXPECT_EQ(r.net.sent[1].verdict, Verdict::Undecided);
  EXPECT_EQ(r.net.sent[1].packet, datagram);
}

TEST(PacketPath, SynWithoutEventIsDecidedBetween50And55ms) {
  struct Case {
    const char* name;
    uint32_t owner;
    Decision want;
    bool rewritten;
  };
  const Case kCases[] = {
      {"listed owner goes to the relay", kApp, Decision::Proxy, true},
      {"other owner passes", kOther, Decision::Direct, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.owns(c.owner, 5001, kReal, 443);
    auto start = r.clock.now();
    r.path.Flush(*r.engine, r.net, start);
    r.send(tcp(kClient, 5001, kReal, 443), r.out());
    // The loop flushes on every pass; passes come every millisecond here.
    std::chrono::milliseconds decidedAt{-1};
    for (auto t = 1ms; t <= 100ms; t += 1ms) {
      r.flushAt(t, start);
      if (!r.net.sent.empty()) {
        decidedAt = t;
        break;
      }
    }
    EXPECT_GE(decidedAt, 50ms);
    EXPECT_LE(decidedAt, 55ms);
    EXPECT_EQ(r.decision(5001), c.want);
    ASSERT_EQ(r.net.sent.size(), 1u);
    EXPECT_EQ(toRelay(r.net.sent[0], r.relay(), 5001), c.rewritten);
  }
}

// As on Linux, where the only owner is the one the socket tables name when the SYN leaves.
TEST(PacketPath, WithoutSocketEventsASynIsDecidedByItsOwnerAtOnce) {
  struct Case {
    const char* name;
    uint32_t owner;  // 0: none when the SYN leaves; kApp appears 20 ms later
    bool atOnce;
    Decision want;
  };
  const Case kCases[] = {
      {"listed owner goes to the relay", kApp, true, Decision::Proxy},
      {"other owner passes", kOther, true, Decision::Direct},
      {"owner found within the hold", 0, false, Decision::Proxy},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r("app", false);
    if (c.owner != 0) r.owns(c.owner, 5101, kReal, 443);
    auto start = r.clock.now();
    r.path.Flush(*r.engine, r.net, start);
    r.send(tcp(kClient, 5101, kReal, 443), r.out());
    EXPECT_EQ(r.net.sent.size(), c.atOnce ? 1u : 0u);
    if (!c.atOnce) {
      r.flushAt(20ms, start);
      r.owns(kApp, 5101, kReal, 443);
      r.flushAt(45ms, start);
      EXPECT_TRUE(r.net.sent.empty());
      r.flushAt(50ms, start);
    }
    ASSERT_EQ(r.net.sent.size(), 1u);
    EXPECT_EQ(toRelay(r.net.sent[0], r.relay(), 5101), c.want == Decision::Proxy);
    EXPECT_EQ(r.decision(5101), c.want);
  }
}

// Where the kernel translates addresses (Linux), a connection's first packet goes on unchanged,
// marked for the relay or not, and the flow table keeps what the relay needs to know.
TEST(PacketPath, WithKernelRedirectAConnectionIsMarkedForTheRelayNeverRewritten) {
  struct Case {
    const char* name;
    uint32_t owner;
    const char* fakeName;  // the target is the fake address of this name, else a real one
    Verdict want;
    Decision decision;
  };
  const Case kCases[] = {
      {"listed owner", kApp, nullptr, Verdict::Redirect, Decision::Proxy},
      {"other owner", kOther, nullptr, Verdict::Pass, Decision::Direct},
      {"other owner to a fake address", kOther, "example.com", Verdict::Redirect,
       Decision::RelayDirect},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r("app", false, true);
    EXPECT_EQ(r.platform.diverter.relayPort, r.relay());
    uint32_t target = c.fakeName ? r.fake->Claim(c.fakeName, 1)->Address : kReal;
    r.owns(c.owner, 5102, target, 443);
    auto syn = tcp(kClient, 5102, target, 443);
    r.send(syn, r.out());
    ASSERT_EQ(r.net.sent.size(), 1u);
    EXPECT_EQ(r.net.sent[0].verdict, c.want);
    EXPECT_EQ(r.net.sent[0].packet, syn);
    EXPECT_EQ(r.decision(5102), c.decision);
    if (c.want != Verdict::Redirect) continue;
    // What the relay reads for the connection, found by the client's address and port.
    auto f = r.engine->flows().Lookup(5102);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ClientIP, kClient);
    EXPECT_EQ(f->TargetIP, target);
    EXPECT_EQ(f->TargetPort, 443);
    EXPECT_EQ(f->Domain, c.fakeName ? c.fakeName : "");
  }
}

// Nothing clears a port's slot where no socket events come: the next connection on the port
// is another program's, and what the last one was decided must not carry over.
TEST(PacketPath, WithoutSocketEventsASynOnAUsedPortIsDecidedAfresh) {
  struct Case {
    const char* name;
    uint32_t before, after;
    Decision want;
  };
  const Case kCases[] = {
      {"listed after unlisted", kOther, kApp, Decision::Proxy},
      {"unlisted after listed", kApp, kOther, Decision::Direct},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r("app", false);
    r.owns(c.before, 5102, kReal, 443);
    r.send(tcp(kClient, 5102, kReal, 443), r.out());
    r.sockets.owners.clear();
    r.owns(c.after, 5102, kReal, 443);
    r.send(tcp(kClient, 5102, kReal, 443), r.out());
    ASSERT_EQ(r.net.sent.size(), 2u);
    EXPECT_EQ(toRelay(r.net.sent[1], r.relay(), 5102), c.want == Decision::Proxy);
    EXPECT_EQ(r.decision(5102), c.want);
  }
}

TEST(PacketPath, The4097thHeldSynIsDecidedAtOnce) {
  Rig r;
  for (uint16_t i = 0; i < PacketPath::kMaxHeld; ++i) {
    r.send(tcp(kClient, static_cast<uint16_t>(10000 + i), kReal, 443), r.out());
  }
  EXPECT_EQ(r.path.HeldCount(), PacketPath::kMaxHeld);
  EXPECT_TRUE(r.net.sent.empty());
  r.send(tcp(kClient, 20000, kReal, 443), r.out());
  EXPECT_EQ(r.path.HeldCount(), PacketPath::kMaxHeld);
  ASSERT_EQ(r.net.sent.size(), 1u);
  EXPECT_EQ(r.decision(20000), Decision::Direct);
}

TEST(PacketPath, PacketsThatDoNotAddUpPassUnchanged) {
  Rig r;
  auto syn = tcp(kClient, 5002, kReal, 443);
  auto badOffset = syn;
  badOffset[32] = 0xf0;
  auto shortTotal = syn;
  put16(shortTotal, 2, 2000);
  const std::vector<uint8_t> kCases[] = {badOffset, shortTotal, {0x45, 0, 0}, {}};
  for (const auto& p : kCases) {
    r.net.sent.clear();
    r.send(p, r.out());
    ASSERT_EQ(r.net.sent.size(), 1u);
    EXPECT_EQ(r.net.sent[0].verdict, Verdict::Pass);
    EXPECT_EQ(r.net.sent[0].packet, p);
  }
  EXPECT_EQ(r.path.HeldCount(), 0u);
}

TEST(PacketPath, RelayAnswersGoBackToTheClientOnlyForRelayedPorts) {
  struct Case {
    const char* name;
    Decision decision;
    uint32_t ifIdx;
    bool rewritten;
    bool inbound;
    uint32_t from = ip(127, 0, 0, 1);  // where the answer comes from, at the relay's port
    uint32_t to = ip(127, 0, 0, 1);
  };
  const Case kCases[] = {
      {"proxy entry, client interface", Decision::Proxy, 7, true, true},
      {"relay-direct entry, loopback interface", Decision::RelayDirect, 1, true, false},
      {"direct entry", Decision::Direct, 7, false, false},
      {"no entry", Decision::None, 7, false, false},
      // Another program bound the relay's port number on another address.
      {"program's own port on the network", Decision::Proxy, 7, false, false, kClient,
       ip(203, 0, 113, 9)},
      {"program's own port on another loopback address", Decision::Proxy, 7, false, false,
       ip(127, 0, 0, 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    uint32_t fakeIP = r.fake->Claim("example.com", 1)->Address;
    auto& t = r.engine->flows();
    if (c.decision == Decision::Proxy)
      t.SetProxy(6000, kClient, fakeIP, 443, kApp, "app", true, "");
    if (c.decision == Decision::RelayDirect)
      t.SetRelayDirect(6000, kClient, fakeIP, 443, "", 0, "");
    if (c.decision == Decision::Direct) t.SetDirect(6000, kClient);
    t.NoteClient(6000, kClient, c.ifIdx);
    auto answer = tcp(c.from, r.relay(), c.to, 6000, kFlagSYN | kFlagACK);
    divert::Address a;
    if (c.to >> 24 == 127) {
      a.SetLoopbackOut(1);
    } else {
      a = r.out();
    }
    r.send(answer, a);
    ASSERT_EQ(r.net.sent.size(), 1u);
    const auto& s = r.net.sent[0];
    if (!c.rewritten) {
      EXPECT_EQ(s.packet, answer);
      continue;
    }
    auto seg = parseTCP(s.packet);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->src, fakeIP);
    EXPECT_EQ(seg->srcPort, 443);
    EXPECT_EQ(seg->dst, kClient);
    EXPECT_EQ(!s.addr.Outbound(), c.inbound);
    EXPECT_TRUE(checksumsHold(s.packet));
  }
}

TEST(PacketPath, OwnConnectionToAnUnnamedFakeAddressIsDiscarded) {
  Rig r;
  r.engine->noteSelf(5003, true);
  r.send(tcp(kClient, 5003, ip(198, 18, 0, 127), 443), r.out());
  ASSERT_EQ(r.net.sent.size(), 1u);
  EXPECT_EQ(r.net.sent[0].verdict, Verdict::Drop);
}

TEST(PacketPath, RetransmittedSynOfAProxiedConnectionIsRewrittenAgain) {
  Rig r;
  r.event(divert::Address::kEventConnect, kApp, kClient, 5004, kReal, 443);
  for (int i = 0; i < 2; ++i) r.send(tcp(kClient, 5004, kReal, 443), r.out());
  ASSERT_EQ(r.net.sent.size(), 2u);
  for (const auto& s : r.net.sent) EXPECT_TRUE(toRelay(s, r.relay(), 5004));
  // Later segments of the connection follow it.
  r.send(tcp(kClient, 5004, kReal, 443, kFlagACK, "GET"), r.out());
  ASSERT_EQ(r.net.sent.size(), 3u);
  EXPECT_TRUE(toRelay(r.net.sent[2], r.relay(), 5004));
}

TEST(PacketPath, SocketEventsDecideConnections) {
  struct Case {
    const char* name;
    std::string mode;
    uint32_t pid;
    uint32_t remote;  // 0xffffff00 | n: the n-th claimed fake name
    uint16_t rport;   // 0: the relay's port
    bool loopback;
    Decision want;
  };
  constexpr uint32_t kOCSPName = 0xffffff00;
  constexpr uint32_t kPlainName = 0xffffff01;
  const Case kCases[] = {
      {"listed to a certificate-status name", "app", kApp, kOCSPName, 80, false,
       Decision::RelayDirect},
      {"listed to a real address", "app", kApp, kReal, 443, false, Decision::Proxy},
      {"listed to an address ending in .127", "app", kApp, ip(93, 184, 216, 127), 443, false,
       Decision::Proxy},
      {"listed to the fake .127 address", "app", kApp, ip(198, 18, 0, 127), 443, false,
       Decision::Proxy},
      {"listed to the relay port", "app", kApp, kReal, 0, false, Decision::Direct},
      {"reversed loopback", "app", kApp, ip(1, 0, 0, 127), 8080, true, Decision::Direct},
      {"unlisted to a real address", "app", kOther, kReal, 443, false, Decision::Direct},
      {"unlisted to a named fake address", "app", kOther, kPlainName, 443, false,
       Decision::RelayDirect},
      {"unlisted in isolation", "isolate", kOther, kReal, 443, false, Decision::Drop},
      {"engine to a named fake address", "app", kSelf, kPlainName, 443, false,
       Decision::RelayDirect},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r(c.mode);
    uint32_t ocsp = r.fake->Claim("ocsp.example.com", 1)->Address;
    uint32_t plain = r.fake->Claim("plain.example.com", 1)->Address;
    uint32_t remote = c.remote == kOCSPName ? ocsp : c.remote == kPlainName ? plain : c.remote;
    uint16_t rport = c.rport == 0 ? r.relay() : c.rport;
    uint32_t local = c.loopback ? ip(1, 0, 0, 127) : kClient;
    r.event(divert::Address::kEventConnect, c.pid, local, 7000, remote, rport, c.loopback);
    EXPECT_EQ(r.decision(7000), c.want);
    if (auto f = r.engine->flows().Lookup(7000);
        f && c.want != Decision::Direct && c.want != Decision::Drop) {
      EXPECT_EQ(f->TargetIP, remote);
    }
  }
}

TEST(PacketPath, CloseEventOfProcessZeroClearsAnySlot) {
  Rig r;
  r.event(divert::Address::kEventConnect, kApp, kClient, 7001, kReal, 443);
  r.event(divert::Address::kEventClose, kOther, kClient, 7001, kReal, 443);
  EXPECT_EQ(r.decision(7001), Decision::Proxy);
  r.event(divert::Address::kEventClose, 0, kClient, 7001, kReal, 443);
  EXPECT_EQ(r.decision(7001), Decision::None);
}

TEST(PacketPath, ProcessZeroIsNeverCutOff) {
  Rig r("isolate");
  EXPECT_FALSE(r.engine->classify(0).known);
  EXPECT_FALSE(r.engine->cutOff(0, false));
  EXPECT_TRUE(r.engine->cutOff(kOther, false));
}

// A DNS query packet for `name` of `qtype`, as a program sends it.
std::vector<uint8_t> dnsQuery(std::string_view name, uint16_t qtype, uint16_t sport = 53000,
                              uint16_t dport = 53) {
  std::string q = *dns::BuildQuery(name, 0x4242);
  q[q.size() - 4] = static_cast<char>(qtype >> 8);
  q[q.size() - 3] = static_cast<char>(qtype);
  return udp(kClient, sport, ip(10, 0, 0, 1), dport, q);
}

std::vector<uint8_t> dnsAnswer(std::string_view name, uint16_t qtype, uint16_t dport) {
  std::string q = *dns::BuildQuery(name, 0x4242);
  q[q.size() - 4] = static_cast<char>(qtype >> 8);
  q[q.size() - 3] = static_cast<char>(qtype);
  q[2] = static_cast<char>(0x81);
  return udp(ip(10, 0, 0, 1), 53, kClient, dport, q);
}

TEST(PacketPath, DNSQueriesAndAnswers) {
  enum class Want { Pass, Drop, Answer, Empty };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> packet;
    bool outbound;
    Want want;
    uint32_t address = 0;  // for an answer: 0 means a fresh fake address
  };
  const Case kCases[] = {
      {"A for a new name", [] { return dnsQuery("new.example.com", 1); }, true, Want::Answer},
      {"AAAA", [] { return dnsQuery("v6.example.com", 28); }, true, Want::Empty},
      {"SVCB", [] { return dnsQuery("svcb.example.com", 64); }, true, Want::Empty},
      {"HTTPS", [] { return dnsQuery("https.example.com", 65); }, true, Want::Empty},
      {"MX", [] { return dnsQuery("mx.example.com", 15); }, true, Want::Pass},
      {"name without a dot", [] { return dnsQuery("intranet", 1); }, true, Want::Pass},
      {"reverse lookup", [] { return dnsQuery("4.3.2.1.in-addr.arpa", 1); }, true, Want::Pass},
      {"probe A", [] { return dnsQuery("dns.msftncsi.com", 1); }, true, Want::Answer,
       ip(131, 107, 255, 255)},
      {"probe AAAA", [] { return dnsQuery("dns.msftncsi.com", 28); }, true, Want::Empty},
      {"probe MX", [] { return dnsQuery("dns.msftncsi.com", 15); }, true, Want::Pass},
      {"from the engine's own port", [] { return dnsQuery("self.example.com", 1, 41000); }, true,
       Want::Pass},
      {"from the local proxy's port", [] { return dnsQuery("proxy.example.com", 1, 41001); }, true,
       Want::Pass},
      {"from a bypassed port", [] { return dnsQuery("bypass.example.com", 1, 41002); }, true,
       Want::Pass},
      {"to another port", [] { return dnsQuery("port.example.com", 1, 53000, 5353); }, true,
       Want::Pass},
      {"compressed question",
       [] {
         auto p = dnsQuery("c.example.com", 1);
         p[28 + 12] = static_cast<char>(0xc0);
         p[28 + 13] = 12;
         checksumIPv4UDP(p);
         return p;
       },
       true, Want::Pass},
      {"truncated",
       [] {
         auto p = dnsQuery("t.example.com", 1);
         p.resize(30);
         return p;
       },
       true, Want::Pass},
      {"outbound IPv6", [] { return ipv6(17, std::vector<uint8_t>(16, 1), 53000, 53); }, true,
       Want::Drop},
      {"inbound IPv6", [] { return ipv6(17, std::vector<uint8_t>(16, 1), 53, 53000); }, false,
       Want::Pass},
      {"answer for a faked name", [] { return dnsAnswer("faked.example.com", 1, 53000); }, false,
       Want::Drop},
      {"answer for another name", [] { return dnsAnswer("real.example.com", 1, 53000); }, false,
       Want::Pass},
      {"answer for a faked name to the engine",
       [] { return dnsAnswer("faked.example.com", 1, 41000); }, false, Want::Pass},
      {"answer for a faked name to the local proxy",
       [] { return dnsAnswer("faked.example.com", 1, 41001); }, false, Want::Pass},
      // A DNS server on this machine (a shared connection's, say) is asked by its LAN clients.
      {"query from outside to a local DNS server for a faked name",
       [] {
         std::string q = *dns::BuildQuery("faked.example.com", 0x4242);
         return udp(ip(10, 0, 0, 9), 53001, kClient, 53, q);
       },
       false, Want::Pass},
      // Servers that query from port 53 also answer to port 53.
      {"answer from a local DNS server to port 53",
       [] {
         auto p = dnsAnswer("faked.example.com", 1, 53);
         std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
         checksumIPv4UDP(p);
         return p;
       },
       true, Want::Pass},
      {"name with a line break",
       [] {
         auto p = dnsQuery("line-break.example.com", 1);
         p[28 + 12 + 5] = '\n';
         checksumIPv4UDP(p);
         return p;
       },
       true, Want::Pass},
      // UDP may end before the IPv4 packet does; the query is still answered.
      {"bytes past the UDP length",
       [] {
         auto p = dnsQuery("tail.example.com", 1);
         p.insert(p.end(), {0, 0, 0, 0});
         put16(p, 2, static_cast<uint16_t>(p.size()));
         checksumIPv4UDP(p);
         return p;
       },
       true, Want::Answer},
      {"query of another opcode",
       [] {
         auto p = dnsQuery("notify.example.com", 1);
         p[28 + 2] = static_cast<char>(0x20 | 0x01);  // opcode 4 (NOTIFY), RD
         checksumIPv4UDP(p);
         return p;
       },
       true, Want::Pass},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.fake->Claim("faked.example.com", 1);
    r.fake->Bypass(41002, true);
    auto p = c.packet();
    divert::Address a;
    a.SetOutbound(c.outbound);
    a.SetIPv6(p[0] >> 4 == 6);
    a.SetIfIdx(7);
    r.path.DNS(*r.engine, r.net, p, a);
    auto& sent = r.net.sent;
    if (c.want == Want::Pass || c.want == Want::Drop) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].verdict, c.want == Want::Pass ? Verdict::Pass : Verdict::Drop);
      if (c.want == Want::Pass) {
        EXPECT_EQ(sent[0].packet, p);
      }
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].verdict, Verdict::Inject);
    EXPECT_EQ(sent[1].verdict, Verdict::Drop);
    EXPECT_FALSE(sent[0].addr.Outbound());
    EXPECT_EQ(sent[0].addr.IfIdx(), 7u);
    const auto& reply = sent[0].packet;
    EXPECT_TRUE(checksumsHold(reply));
    auto seg = parseUDP(reply);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->dstPort, 53000);
    EXPECT_EQ(seg->dst, kClient);
    std::string_view msg(reinterpret_cast<const char*>(reply.data()) + 28, reply.size() - 28);
    EXPECT_EQ(msg[3] & 0x0f, 0);  // RCODE
    uint16_t ancount = static_cast<uint16_t>(uint8_t(msg[6]) << 8 | uint8_t(msg[7]));
    EXPECT_EQ(ancount, c.want == Want::Answer ? 1 : 0);
    if (c.want == Want::Answer) {
      auto got = fakedns::firstA(msg);
      ASSERT_TRUE(got);
      if (c.address != 0) {
        EXPECT_EQ(*got, c.address);
      } else {
        EXPECT_TRUE(fakedns::InFakePool(*got));
      }
    }
  }
}

TEST(PacketPath, SecondQueryForANameGetsTheSameAddress) {
  Rig r;
  uint32_t first = 0;
  for (int i = 0; i < 2; ++i) {
    r.net.sent.clear();
    auto p = dnsQuery("same.example.com", 1);
    divert::Address a;
    a.SetOutbound(true);
    r.path.DNS(*r.engine, r.net, p, a);
    ASSERT_EQ(r.net.sent.size(), 2u);
    const auto& reply = r.net.sent[0].packet;
    auto got = fakedns::firstA(
        std::string_view(reinterpret_cast<const char*>(reply.data()) + 28, reply.size() - 28));
    ASSERT_TRUE(got);
    if (i == 0) first = *got;
    EXPECT_EQ(*got, first);
  }
}

TEST(PacketPath, IPv6OfListedProgramsIsDiscarded) {
  std::vector<uint8_t> global(16);
  global[0] = 0x20;
  global[15] = 9;
  std::vector<uint8_t> loop(16);
  loop[15] = 1;
  std::vector<uint8_t> mdns(16);
  mdns[0] = 0xff;
  mdns[1] = 0x02;
  mdns[15] = 0xfb;
  struct Case {
    const char* name;
    bool forwardUDP;
    std::vector<uint8_t> packet;
    bool drop;
  };
  const Case kCases[] = {
      {"listed UDP to 443, forwarding off", false, ipv6(17, global, 42000, 443), true},
      {"listed UDP to 5353, forwarding off", false, ipv6(17, global, 42000, 5353), false},
      {"listed UDP to 5353, forwarding on", true, ipv6(17, global, 42000, 5353), true},
      {"listed UDP to ff02::fb", true, ipv6(17, mdns, 42000, 5353), false},
      {"unlisted UDP", true, ipv6(17, global, 42001, 443), false},
      {"blocked TCP port", false, ipv6(6, global, 43000, 443), true},
      {"blocked TCP port to ::1", false, ipv6(6, loop, 43000, 443), false},
      {"blocked TCP port to the relay", false, ipv6(6, global, 43000, 0), false},
      {"unblocked TCP port", false, ipv6(6, global, 43001, 443), false},
      {"too short", false, std::vector<uint8_t>(47, 0x60), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.forwardUDP) {
      Options o;
      o.Apps = {"app.exe"};
      o.Mode = "app";
      o.ProxyHost = "127.0.0.1";
      o.ProxyPort = 1080;
      o.Dial = heldDial();
      o.DialUDP = heldDial();
      o.ForwardUDP = true;
      ASSERT_TRUE(r.engine->Update(o));
    }
    r.engine->block(kProtoTCP, 43000);
    auto p = c.packet;
    if (p.size() >= 44 && p[6] == kProtoTCP && get16(p, 42) == 0) put16(p, 42, r.relay());
    EXPECT_EQ(dropIPv6(*r.engine, p), c.drop);
  }

  // A datagram whose owner is not found goes on without deciding its flow; an unlisted
  // program's decides it.
  Rig r;
  for (auto [port, want] : {std::pair{uint16_t{42555}, Verdict::Undecided},
                            std::pair{uint16_t{42001}, Verdict::Pass}}) {
    SCOPED_TRACE(port);
    auto p = ipv6(17, global, port, 443);
    auto a = r.out();
    r.path.IPv6(*r.engine, r.net, p, a);
    ASSERT_FALSE(r.net.sent.empty());
    EXPECT_EQ(r.net.sent.back().verdict, want);
  }
  // A second on, still without an owner: its flow is decided.
  r.clock.advance(UDPSessions::kNoOwnerTrust);
  auto p = ipv6(17, global, 42555, 443);
  auto a = r.out();
  r.path.IPv6(*r.engine, r.net, p, a);
  EXPECT_EQ(r.net.sent.back().verdict, Verdict::Pass);
}

// Where no socket events come, the SYN's owner decides an IPv6 connection, as a connect event
// would: listed programs fall back to IPv4, and isolation cuts the others.
TEST(PacketPath, WithoutSocketEventsTheOwnerOfAnIPv6SynDecidesIt) {
  std::vector<uint8_t> global(16);
  global[0] = 0x20;
  global[15] = 9;
  auto segment = [&](uint16_t sport, uint8_t flags) {
    auto p = ipv6(kProtoTCP, global, sport, 443);
    p[52] = 0x50;
    p[53] = flags;
    return p;
  };
  struct Case {
    const char* name;
    std::string mode;
    uint32_t owner;  // 0: none found
    bool drop;
  };
  const Case kCases[] = {
      {"listed", "app", kApp, true},
      {"unlisted", "app", kOther, false},
      {"unlisted, isolated", "isolate", kOther, true},
      {"listed, isolated", "isolate", kApp, true},
      {"engine, isolated", "isolate", kSelf, false},
      {"local upstream, isolated", "isolate", 555, false},
      {"owner not found, isolated", "isolate", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r(c.mode, false);
    if (c.owner != 0) r.sockets.connections6 = {{0, 43100, c.owner}};
    EXPECT_EQ(dropIPv6(*r.engine, segment(43100, kFlagSYN)), c.drop);
    // The rest of the connection follows its SYN.
    EXPECT_EQ(dropIPv6(*r.engine, segment(43100, kFlagACK)), c.drop);
    EXPECT_EQ(dropIPv6(*r.engine, segment(43100, kFlagSYN)), c.drop);
  }

  // A port that passes to another owner is decided afresh by the new SYN.
  Rig r("app", false);
  r.sockets.connections6 = {{0, 43100, kApp}};
  EXPECT_TRUE(dropIPv6(*r.engine, segment(43100, kFlagSYN)));
  r.sockets.connections6 = {{0, 43100, kOther}};
  EXPECT_FALSE(dropIPv6(*r.engine, segment(43100, kFlagSYN)));
  EXPECT_FALSE(dropIPv6(*r.engine, segment(43100, kFlagACK)));

  // With socket events the connect event decides, and a SYN looks nothing up.
  Rig events("app", true);
  events.sockets.connections6 = {{0, 43100, kApp}};
  EXPECT_FALSE(dropIPv6(*events.engine, segment(43100, kFlagSYN)));
}

// A UDP dialer that notes each address it is asked for and holds the session open.
struct askedDial {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  DialFunc func() const {
    return
        [mu = mu, asked = asked](
            std::string address) -> boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
          {
            std::lock_guard lock(*mu);
            asked->push_back(address);
          }
          co_return std::unique_ptr<proxy::Conn>(std::make_unique<HeldConn>());
        };
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(*mu);
    return *asked;
  }
};

TEST(PacketPath, UDPDatagramsGoByOwnerAndTarget) {
  enum class Forward { Off, On };
  struct Case {
    const char* name;
    std::string mode;
    Forward forward;
    uint16_t sport;
    uint32_t dst;  // 0: the fake address of svc.example
    uint16_t dport;
    Verdict want;
    size_t sessions;
    std::string asked;  // the upstream dial's address, or empty when none
  };
  constexpr uint16_t kListed = 44000;
  constexpr uint16_t kUnlisted = 44001;
  const Case kCases[] = {
      {"listed QUIC is discarded so it falls back to TCP", "app", Forward::Off, kListed, kReal, 443,
       Verdict::Drop, 0, ""},
      {"listed to a real address passes", "app", Forward::Off, kListed, kReal, 3478, Verdict::Pass,
       0, ""},
      {"listed to a fake address goes direct", "app", Forward::Off, kListed, 0, 3478, Verdict::Drop,
       1, ""},
      {"unlisted to a fake address goes direct", "app", Forward::Off, kUnlisted, 0, 3478,
       Verdict::Drop, 1, ""},
      {"unlisted to a real address passes", "app", Forward::On, kUnlisted, kReal, 3478,
       Verdict::Pass, 0, ""},
      {"listed to a real address goes upstream", "app", Forward::On, kListed, kReal, 3478,
       Verdict::Drop, 1, "93.184.216.34:3478"},
      {"listed to a fake address goes upstream by name", "app", Forward::On, kListed, 0, 3478,
       Verdict::Drop, 1, "svc.example:3478"},
      {"listed QUIC goes upstream when forwarding", "app", Forward::On, kListed, kReal, 443,
       Verdict::Drop, 1, "93.184.216.34:443"},
      {"isolated unlisted program is discarded", "isolate", Forward::Off, kUnlisted, kReal, 3478,
       Verdict::Drop, 0, ""},
      {"isolated unlisted program's fake target too", "isolate", Forward::On, kUnlisted, 0, 3478,
       Verdict::Drop, 0, ""},
      {"listed in isolation passes to a real address", "isolate", Forward::Off, kListed, kReal,
       3478, Verdict::Pass, 0, ""},
      {"to port 53 passes", "isolate", Forward::On, kUnlisted, kReal, 53, Verdict::Pass, 0, ""},
      {"to broadcast passes", "isolate", Forward::On, kUnlisted, 0xffffffff, 9, Verdict::Pass, 0,
       ""},
      {"multicast passes", "isolate", Forward::On, kListed, ip(239, 255, 255, 250), 1900,
       Verdict::Pass, 0, ""},
      {"DHCP passes", "isolate", Forward::On, 68, ip(10, 0, 0, 1), 67, Verdict::Pass, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r(c.mode);
    askedDial dial;
    if (c.forward == Forward::On) r.forwardUDP(dial.func(), c.mode);
    uint32_t dst = c.dst != 0 ? c.dst : r.engine->fake().Claim("svc.example", 1)->Address;
    // Only UDP owner lookups: the engine's own loops may read the TCP tables meanwhile.
    int reads = r.sockets.udpReads;
    r.send(udp(kClient, c.sport, dst, c.dport, "datagram"), r.out());
    ASSERT_EQ(r.net.sent.size(), 1u);
    EXPECT_EQ(r.net.sent[0].verdict, c.want);
    if (c.want == Verdict::Pass) {
      EXPECT_EQ(r.net.sent[0].packet, udp(kClient, c.sport, dst, c.dport, "datagram"));
    }
    EXPECT_EQ(r.engine->udp().Count(), c.sessions);
    if (!c.asked.empty()) {
      EXPECT_TRUE(waitFor([&] { return dial.get() == std::vector<std::string>{c.asked}; }));
    }
    EXPECT_EQ(r.path.HeldCount(), 0u);
    if (c.dport == 53 || c.dport == 67) {
      EXPECT_EQ(r.sockets.udpReads, reads) << "an owner lookup";
    }
  }
}

TEST(PacketPath, UDPOfAnUnknownOwnerWaitsUpTo50msOnceThenIsLookedAtAgain) {
  Rig r;
  askedDial dial;
  r.forwardUDP(dial.func());
  auto start = r.clock.now();
  r.path.Flush(*r.engine, r.net, start);
  // The owner of 44010 appears in a socket event 10 ms later; 44011 never gets one.
  r.send(udp(kClient, 44010, kReal, 3478), r.out());
  r.send(udp(kClient, 44011, kReal, 3478), r.out());
  EXPECT_EQ(r.path.HeldCount(), 2u);
  r.flushAt(5ms, start);
  EXPECT_TRUE(r.net.sent.empty());
  r.udpEvent(divert::Address::kEventConnect, kApp, 44010);
  r.flushAt(10ms, start);
  ASSERT_EQ(r.net.sent.size(), 1u);
  EXPECT_EQ(r.net.sent[0].verdict, Verdict::Drop);  // carried
  EXPECT_EQ(r.engine->udp().Count(), 1u);
  r.flushAt(45ms, start);  // flushes come at most every 5 ms
  EXPECT_EQ(r.path.HeldCount(), 1u);
  r.flushAt(50ms, start);
  ASSERT_EQ(r.net.sent.size(), 2u);
  // Sent without an owner, so its flow is not decided: the next datagram comes again.
  EXPECT_EQ(r.net.sent[1].verdict, Verdict::Undecided);
  EXPECT_EQ(r.path.HeldCount(), 0u);

  // Within the second it is looked at again without waiting and without a new lookup.
  auto last = [&] { return r.net.sent.empty() ? Verdict::Pass : r.net.sent.back().verdict; };
  int reads = r.sockets.udpReads;
  r.send(udp(kClient, 44011, kReal, 3478), r.out());
  EXPECT_EQ(r.path.HeldCount(), 0u);
  ASSERT_EQ(r.net.sent.size(), 3u);
  EXPECT_EQ(last(), Verdict::Undecided);
  EXPECT_EQ(r.sockets.udpReads, reads);
  // A second on, a lookup still finds no owner (a kernel's socket, or one of a user the engine
  // may not read, never gets one): the flow is decided as it is, so its datagrams stop coming.
  r.clock.advance(UDPSessions::kNoOwnerTrust);
  r.send(udp(kClient, 44011, kReal, 3478), r.out());
  EXPECT_EQ(r.path.HeldCount(), 0u);
  ASSERT_EQ(r.net.sent.size(), 4u);
  EXPECT_EQ(last(), Verdict::Pass);
  EXPECT_GT(r.sockets.udpReads, reads);

  // A listed program that holds the port by the second lookup is carried.
  r.send(udp(kClient, 44012, kReal, 3478), r.out());
  r.flushAt(0ms, r.clock.now() + PacketPath::kHoldFor);
  ASSERT_EQ(r.net.sent.size(), 5u);
  EXPECT_EQ(last(), Verdict::Undecided);
  r.sockets.udp4.push_back({44012, kApp});
  r.clock.advance(UDPSessions::kNoOwnerTrust);
  r.send(udp(kClient, 44012, kReal, 3478), r.out());
  ASSERT_EQ(r.net.sent.size(), 6u);
  EXPECT_EQ(last(), Verdict::Drop);  // carried
  EXPECT_EQ(r.engine->udp().Count(), 2u);

  // A miss long past counts for nothing: a later socket on the port is held for its owner again.
  r.send(udp(kClient, 44013, kReal, 3478), r.out());
  r.flushAt(0ms, r.clock.now() + PacketPath::kHoldFor);
  ASSERT_EQ(r.net.sent.size(), 7u);
  EXPECT_EQ(last(), Verdict::Undecided);
  r.clock.advance(UDPSessions::kLookupTrust);
  r.send(udp(kClient, 44013, kReal, 3478), r.out());
  EXPECT_EQ(r.path.HeldCount(), 1u);
  EXPECT_EQ(r.net.sent.size(), 7u);
  r.sockets.udp4.push_back({44013, kApp});
  r.flushAt(0ms, r.clock.now() + PacketPath::kHoldFor);
  ASSERT_EQ(r.net.sent.size(), 8u);
  EXPECT_EQ(last(), Verdict::Drop);  // carried
  EXPECT_EQ(r.engine->udp().Count(), 3u);

  // With the list full, the next datagram of an unknown owner goes on at once, undecided too.
  for (uint16_t i = 0; i < PacketPath::kMaxHeld; ++i) {
    r.send(udp(kClient, static_cast<uint16_t>(20000 + i), kReal, 3478), r.out());
  }
  EXPECT_EQ(r.path.HeldCount(), PacketPath::kMaxHeld);
  r.send(udp(kClient, 30000, kReal, 3478), r.out());
  ASSERT_EQ(r.net.sent.size(), 9u);
  EXPECT_EQ(last(), Verdict::Undecided);
}

// An IPv4 and an IPv6 socket of one port number are different sockets: a miss of the one says
// nothing of the other.
TEST(PacketPath, AMissForAnIPv4PortDoesNotCoverTheIPv6PortOfTheSameNumber) {
  Rig r("app", false);
  askedDial dial;
  r.forwardUDP(dial.func());
  r.path.Flush(*r.engine, r.net, r.clock.now());
  r.send(udp(kClient, 45000, kReal, 3478), r.out());
  r.flushAt(0ms, r.clock.now() + PacketPath::kHoldFor);
  ASSERT_EQ(r.net.sent.size(), 1u);
  EXPECT_EQ(r.net.sent.back().verdict, Verdict::Undecided);
  // The listed program's IPv6 socket on the same port number is looked up, not taken as missed.
  r.sockets.udp6.push_back({45000, kApp});
  std::vector<uint8_t> global(16);
  global[0] = 0x20;
  global[15] = 9;
  int reads = r.sockets.udpReads;
  EXPECT_TRUE(dropIPv6(*r.engine, ipv6(17, global, 45000, 5353)));
  EXPECT_GT(r.sockets.udpReads, reads);
}

// A change of settings changes whether a port's owner is listed, never who the owner is: owners
// already found are not looked up again, and are listed by the new list.
TEST(PacketPath, AnOwnerKnownBeforeAnUpdateIsListedAnewWithoutAnotherLookup) {
  Rig r("app", false);
  askedDial dial;
  r.forwardUDP(dial.func());
  auto verdict = [&](uint16_t sport) {
    r.net.sent.clear();
    r.send(udp(kClient, sport, kReal, 3478), r.out());
    return r.net.sent.empty() ? Verdict::Undecided : r.net.sent.back().verdict;
  };
  EXPECT_EQ(verdict(44000), Verdict::Drop);  // the listed program's, carried
  EXPECT_EQ(verdict(44001), Verdict::Pass);
  int reads = r.sockets.udpReads;
  r.forwardUDP(dial.func(), "app", {"other.exe"});
  EXPECT_EQ(verdict(44000), Verdict::Pass);
  EXPECT_EQ(verdict(44001), Verdict::Drop);
  EXPECT_EQ(r.sockets.udpReads, reads);
}

TEST(PacketPath, UDPOwnerFoundByLookupIsLookedUpAgainAfter5s) {
  Rig r;
  askedDial dial;
  r.forwardUDP(dial.func());
  auto carried = [&](uint16_t sport, uint16_t dport) {
    r.net.sent.clear();
    r.send(udp(kClient, sport, kReal, dport), r.out());
    EXPECT_EQ(r.net.sent.size(), 1u);
    return !r.net.sent.empty() && r.net.sent[0].verdict == Verdict::Drop;
  };
  r.sockets.udp4.push_back({44002, kApp});
  EXPECT_TRUE(carried(44002, 3478));
  // The port changes hands with no close event, as where no socket events come.
  r.sockets.udp4.back().pid = kOther;
  r.clock.advance(4s);
  EXPECT_TRUE(carried(44002, 3479));
  r.clock.advance(1s);
  EXPECT_FALSE(carried(44002, 3480)) << "the unlisted program's datagram went upstream";
  // An owner from a socket event holds until its close event.
  r.udpEvent(divert::Address::kEventConnect, kApp, 44003);
  r.clock.advance(60s);
  EXPECT_TRUE(carried(44003, 3478));
}

TEST(PacketPath, DiscardedUDPIsLoggedOncePerPortUntilItCloses) {
  lineLog logs;
  {
    Rig r("isolate");
    auto datagram = [&] { r.send(udp(kClient, 44001, kReal, 3478), r.out()); };
    const std::string line = "丢弃 UDP other.exe pid=300 10.0.0.2:44001 -> 93.184.216.34:3478";
    datagram();
    datagram();
    EXPECT_EQ(logs.count(line), 1);
    r.udpEvent(divert::Address::kEventClose, 999, 44001);  // not the owner: nothing changes
    datagram();
    EXPECT_EQ(logs.count(line), 1);
    r.udpEvent(divert::Address::kEventClose, kOther, 44001);
    datagram();
    EXPECT_EQ(logs.count(line), 2);
    EXPECT_EQ(r.net.sent.size(), 4u);
    for (const auto& s : r.net.sent) EXPECT_EQ(s.verdict, Verdict::Drop);
  }
  logs.restore();
}

TEST(PacketPath, SessionAnswerIsInjectedInboundOnTheClientsInterface) {
  Rig r;
  udpPeer peer{.key = {51000, 3478, ip(198, 18, 0, 9)}, .clientIP = kClient, .addr = r.out(7)};
  uint64_t relayed = r.engine->statRelay;
  r.path.UDPReply(*r.engine, r.net, peer, "pong!");
  ASSERT_EQ(r.net.sent.size(), 1u);
  const auto& s = r.net.sent[0];
  EXPECT_EQ(s.verdict, Verdict::Inject);
  EXPECT_FALSE(s.addr.Outbound());
  EXPECT_FALSE(s.addr.Loopback());
  EXPECT_EQ(s.addr.IfIdx(), 7u);
  EXPECT_EQ(s.packet, udpReplyPacket(ip(198, 18, 0, 9), 3478, kClient, 51000, "pong!"));
  EXPECT_TRUE(checksumsHold(s.packet));
  EXPECT_EQ(r.engine->statRelay, relayed + 1);
  r.path.UDPReply(*r.engine, r.net, peer, std::string(65535 - 27, 'x'));
  EXPECT_EQ(r.net.sent.size(), 1u) << "an answer too big for one packet is dropped";
}

TEST(PacketPath, EachDecisionIsLoggedOnce) {
  lineLog logs;
  {
    Rig r("isolate");
    // A retransmitted SYN of a proxied connection: one forward line.
    r.event(divert::Address::kEventConnect, kApp, kClient, 8000, kReal, 443);
    for (int i = 0; i < 2; ++i) r.send(tcp(kClient, 8000, kReal, 443), r.out());
    EXPECT_EQ(logs.count("转发 app.exe pid=200 10.0.0.2:8000"), 1);
    // A second connect event for an already blocked IPv6 port: nothing more.
    divert::Address v6;
    v6.SetEvent(divert::Address::kEventConnect);
    v6.SetIPv6(true);
    v6.SetSocket(kOther, kProtoTCP, 0, 8001, 0, 443);
    v6.raw[60] = 0x20;  // a global peer, so the event is not skipped
    for (int i = 0; i < 2; ++i) r.path.SocketEvent(*r.engine, v6);
    EXPECT_EQ(logs.count("丢弃 other.exe pid=300"), 1);
    // A name's first A query: one line; the second: none.
    for (int i = 0; i < 2; ++i) {
      auto p = dnsQuery("once.example.com", 1);
      divert::Address a;
      a.SetOutbound(true);
      r.path.DNS(*r.engine, r.net, p, a);
    }
    EXPECT_EQ(logs.count("FakeDNS once.example.com -> 198.18."), 1);
  }
  logs.restore();
}

// A settings change that changes nothing must not turn a listed owner into an
// unlisted one because the process that first held the port can no longer be read.
TEST(PacketPath, AnUpdateKeepsAListedFlowCarriedWhenItsFirstHolderIsGone) {
  constexpr uint32_t kChild = 201;
  Rig r("app", false);
  r.processes.snap.push_back({kChild, kApp, "app.exe"});
  r.processes.paths[kChild] = "/opt/app.exe";
  r.forwardUDP(heldDial());
  auto verdict = [&](uint16_t sport) {
    r.net.sent.clear();
    r.send(udp(kClient, sport, kReal, 3478), r.out());
    return r.net.sent.empty() ? Verdict::Undecided : r.net.sent.back().verdict;
  };
  ASSERT_EQ(verdict(44000), Verdict::Drop);  // the listed program's, carried
  // The process that opened the socket ends; its child, the same listed program, holds it now.
  std::erase_if(r.processes.snap, [](const proc::procSnap& p) { return p.pid == kApp; });
  r.processes.paths.erase(kApp);
  for (auto& row : r.sockets.udp4) {
    if (row.port == 44000) row.pid = kChild;
  }
  EXPECT_EQ(verdict(44000), Verdict::Drop) << "before the update";
  r.forwardUDP(heldDial());  // the same settings again
  EXPECT_EQ(verdict(44000), Verdict::Drop) << "after an update that changed nothing";
}

}  // namespace
}  // namespace zorv::appproxy
