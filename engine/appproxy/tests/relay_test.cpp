/*
 * Drives a real relay over loopback and checks both ends of it: what the client reads back, and
 * which addresses the upstream dial function was asked for. The usual path is to start a rig with
 * a recording dial, bind a client socket whose port gets a flow entry, connect, write bytes and
 * read to the end. The entry's target decides how those bytes are read: the configured proxy
 * endpoint makes them a proxy request, and other targets are relayed transparently. Routing
 * policy, fake DNS records and diverted ports are set on the rig before the connection that needs
 * them. The last tests call the routing and host-splitting functions directly, without a relay.
 */
#include "engine/appproxy/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "engine/appproxy/proc/sockets.h"
#include "engine/appproxy/proc/tests/recording_log.h"
#include "engine/appproxy/tests/relay_rig.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/filter/errors.h"
#include "tests/support/peers.h"

namespace zorv::appproxy::testing {
namespace {

namespace ts = zorv::testsupport;
using namespace std::string_literals;

// Polls on the calling thread, about once a millisecond, for effects that other threads produce.
// The condition is tested before the clock, so one that already holds returns true without
// sleeping, and even a limit of zero tests it once.
template <class F>
bool waitFor(F cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives exactly two lower-case digits a byte, so the bytes 05 ff become "05ff". The protocol table
// depends on this when it halves the length of the expected hex to learn how many bytes to read.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Everything the peer sends until it ends its side (or 10 s pass).
std::string rest(int fd) { return ts::readAll(fd); }

// Whether the relay ended the connection without sending a byte.
bool closedSilently(int fd) { return rest(fd).empty(); }

// A loopback server that remembers everything it was sent, answering `reply` after the line
// or head it waits for.
class Origin {
 public:
  // The handler takes delimiter and reply by value because it runs for later connections, when the
  // constructor's parameters are gone. It also holds this, so an Origin must stay at one address
  // while its server runs.
  Origin(std::string delimiter, std::string reply)
      : server_([this, delimiter, reply](int fd) {
          auto got = ts::readUntil(fd, delimiter);
          {
            std::lock_guard lock(mu_);
            // Recorded before the reply is written, so a client that has read the reply will find
            // its request in seen().
            seen_.push_back(got);
          }
          ts::writeAll(fd, reply);
        }) {}
  uint16_t port() const { return static_cast<uint16_t>(server_.port()); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int accepted() const { return server_.accepted(); }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last so that it is built after mu_ and seen_ and destroyed before them; its handler
  // uses both.
  ts::TcpServer server_;
};

// Names of the tests' targets all lead to one loopback server.
RecordingDial::Route toPort(uint16_t port) {
  // The address asked for is ignored here, as RecordingDial has already noted it; the tests check
  // names through asked(), not through where the connection ends up.
  return [port](const std::string&) { return "127.0.0.1:" + std::to_string(port); };
}

// A browser-kind program whose sites the filter sorts: "listed.example" through the upstream,
// "other.example" straight, "busy.example" over its rate limit.
RoutePolicy browserPolicy() {
  return RoutePolicy{
      .overseas = [] { return false; },
      .appNamesLoaded = [] { return true; },
      .appKind =
          [](std::string_view) {
            return std::pair<std::string, bool>{"browser", true};
          },
      .check = [](std::string_view t) -> Status {
        // Success means the upstream. The route table further down expects both the
        // not-in-whitelist error and the blocked-address error to be read as "go direct", and the
        // rate limit to be a refusal.
        if (t == "listed.example") return {};
        if (t == "busy.example") return fail(Error(filter::ErrRateLimitExceeded));
        if (t == "other.example") return fail(Error(filter::ErrDomainNotInWhitelist));
        return fail(Error(filter::ErrIPAddressBlocked));
      },
  };
}

// ---- programs that talk to a proxy themselves -----------------------------------------------

constexpr uint16_t kProxyPort = 1080;

// When served is false, the connection has to end right after replyHex, with no further byte.
struct RequestCase {
  const char* name;
  std::string send;      // the request, in as many bytes as the program sends
  std::string replyHex;  // everything the program gets before its payload, in hex
  const char* dialled;   // the address the upstream was asked for; "" when none
  bool served;           // whether the payload then reaches the target
};

TEST(RelayProxyRequest, EachProtocolIsReadAndAnsweredAsItsClientsExpect) {
  // A SOCKS5 success reply of ten bytes: version 5, code 0, a reserved byte, address type 1, then
  // four address bytes and two port bytes, all zero. The failure rows differ in the second byte,
  // for example 07 for the command that is not served.
  const std::string ok5 = "05000001000000000000";
  // SOCKS4 replies are eight bytes long; 5a in the second byte grants the request and 5b refuses
  // it.
  const std::string ok4 = "005a000000000000";
  const std::string fail4 = "005b000000000000";
  // The pair sits on both sides of the field limit: 255 bytes before the closing zero are
  // accepted, 256 are refused.
  const std::string id255(255, 'u');
  const std::string id256(256, 'u');
  // The s suffix covers the whole run of adjacent literals and keeps their zero bytes, where a
  // plain C string would stop at the first. Literals are split where a hex escape would swallow
  // the next letter: "\x0b" directly followed by "example.com" would be read as \x0be. Ports are
  // big-endian, so \x00\x50 is 80 and \x01\xbb is 443.
  const RequestCase kCases[] = {
      {"socks5 offers login and none: none chosen",
       "\x05\x02\x02\x00"s
       "\x05\x01\x00\x03\x0b"
       "example.com"
       "\x00\x50"s,
       "0500" + ok5, "example.com:80", true},
      {"socks5 offers only login: any login taken",
       "\x05\x01\x02"s
       "\x01\x05"
       "alice"
       "\x06"
       "s3cret"
       "\x05\x01\x00\x01\x0a\x00\x00\x07\x01\xbb"s,
       "0502"
       "0100" +
           ok5,
       "10.0.0.7:443", true},
      {"socks5 ipv6 target",
       "\x05\x01\x00\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s, "0500" + ok5,
       "[::1]:80", true},
      {"socks5 no usable method", "\x05\x01\x01"s, "05ff", "", false},
      {"socks5 udp associate", "\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x35"s,
       "0500"
       "05070001000000000000",
       "", false},
      {"socks5 unknown address type", "\x05\x01\x00\x05\x01\x00\x09"s,
       "0500"
       "05080001000000000000",
       "", false},
      {"socks5 name that is no name",
       "\x05\x01\x00\x05\x01\x00\x03\x08"
       "bad\r\nx:1"
       "\x00\x50"s,
       "0500"
       "05050001000000000000",
       "", false},
      {"socks4 connect",
       "\x04\x01\x00\x50\x0a\x00\x00\x07"
       "user\x00"s,
       ok4, "10.0.0.7:80", true},
      {"socks4a connect by name",
       "\x04\x01\x00\x50\x00\x00\x00\x01\x00"
       "example.com\x00"s,
       ok4, "example.com:80", true},
      {"socks4 bind", "\x04\x02\x00\x50\x0a\x00\x00\x07\x00"s, fail4, "", false},
      {"socks4 user id of 255 bytes", "\x04\x01\x00\x50\x0a\x00\x00\x07"s + id255 + '\0', ok4,
       "10.0.0.7:80", true},
      {"socks4 user id of 256 bytes", "\x04\x01\x00\x50\x0a\x00\x00\x07"s + id256 + '\0', fail4, "",
       false},
      {"socks4a host of 256 bytes", "\x04\x01\x00\x50\x00\x00\x00\x01\x00"s + id256 + '\0', fail4,
       "", false},
      {"connect without a port", "CONNECT example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
       hex("HTTP/1.1 200 Connection Established\r\n\r\n"), "example.com:443", true},
      {"lower-case connect", "connect example.com:8443 HTTP/1.1\r\n\r\n",
       hex("HTTP/1.1 200 Connection Established\r\n\r\n"), "example.com:8443", true},
      {"connect to port 0", "CONNECT example.com:0 HTTP/1.1\r\n\r\n", "", "", false},
      {"connect to a port past 65535", "CONNECT example.com:65536 HTTP/1.1\r\n\r\n", "", "", false},
      {"relative request", "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n", "", "", false},
      {"ftp request", "GET ftp://example.com/a HTTP/1.1\r\n\r\n", "", "", false},
      {"head cut short", "CONNECT example.com:443 HTTP/1.1\r\nHost: exa", "", "", false},
      {"head over 64 KiB",
       "GET http://example.com/ HTTP/1.1\r\nX-Fill: " + std::string(70'000, 'a') + "\r\n\r\n", "",
       "", false},
      {"socks5 cut short", "\x05\x02\x00"s, "", "", false},
  };
  Origin target("\n", "pong\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new rig and dial for each case keep flow entries and noted addresses from carrying over;
    // the origin is shared, since it holds nothing the cases compare.
    RelayRig rig;
    RecordingDial dial(toPort(target.port()));
    rig.start({.dial = dial.func(), .proxyIP = kLoopback, .proxyPort = kProxyPort});
    // The entry's target equals proxyIP and proxyPort given to start(), which is what makes the
    // relay read the bytes as a proxy request.
    int fd = rig.connect(proxied(kLoopback, kProxyPort));
    ASSERT_GE(fd, 0);
    // Greeting, login and request go out together without waiting for the answers in between, so
    // the relay has to keep bytes it has read beyond the current step.
    ASSERT_TRUE(ts::writeAll(fd, c.send));
    // The end of the case's name steers the test. Without the half-close the relay would see an
    // unfinished request that might still continue, not one that was cut off.
    if (std::string_view(c.name).ends_with("cut short")) ::shutdown(fd, SHUT_WR);
    // Two hex digits a byte: "05ff" means two bytes are read, and an empty string means none.
    // Reading an exact count leaves the payload for the checks below.
    std::string reply = ts::readN(fd, c.replyHex.size() / 2);
    EXPECT_EQ(hex(reply), c.replyHex);
    if (c.served) {
      ASSERT_TRUE(ts::writeAll(fd, "ping\n"));
      EXPECT_EQ(ts::readAll(fd), "pong\n");
    } else {
      EXPECT_EQ(rest(fd), "");
    }
    ::close(fd);
    auto asked = dial.asked();
    // An empty record is compared as "", which is how the table writes that the upstream was not
    // asked.
    EXPECT_EQ(asked.empty() ? "" : asked.front(), c.dialled);
  }
}

TEST(RelayProxyRequest, AbsoluteFormIsSentInOriginFormOneRequestOnly) {
  Origin first("\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
  Origin second("\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
  RelayRig rig;
  // Routing by name keeps the two hosts apart: "one.example:80" leads to the first origin and
  // anything else to the second, so a forwarded second request would show up there.
  RecordingDial dial([&](const std::string& a) {
    return "127.0.0.1:" +
           std::to_string(a.starts_with("one.example") ? first.port() : second.port());
  });
  rig.start({.dial = dial.func(), .proxyIP = kLoopback, .proxyPort = kProxyPort});
  int fd = rig.connect(proxied(kLoopback, kProxyPort));
  ASSERT_GE(fd, 0);
  // Two requests on one kept-alive connection, to two hosts.
  ASSERT_TRUE(ts::writeAll(fd,
                           "GET http://one.example/a?b=1 HTTP/1.1\r\nHost: one.example\r\n"
                           "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\n"
                           "Accept: */*\r\n\r\n"
                           "GET http://two.example/ HTTP/1.1\r\nHost: two.example\r\n\r\n"));
  // The first answer, saying it is the last, then the end: the client asks again on a new
  // connection.
  EXPECT_EQ(rest(fd), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfirst");
  ::close(fd);
  ASSERT_EQ(first.seen().size(), 1u);
  // The absolute URL has become a path with its query, both Proxy- headers are gone, and
  // Connection: close now ends the head. The other headers keep their text and order.
  EXPECT_EQ(first.seen()[0],
            "GET /a?b=1 HTTP/1.1\r\nHost: one.example\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // The second request was in the same write as the first, so the relay may already have had it in
  // its buffer; it must still reach neither the dialer nor the second origin.
  EXPECT_EQ(second.accepted(), 0);
  EXPECT_EQ(dial.asked(), std::vector<std::string>{"one.example:80"});
}

TEST(RelayProxyRequest, AnswerEndsAtItsFramingWhenTheOriginStaysOpen) {
  // Keeps its connection after the answer, whatever the request asked, and sends more behind it.
  ts::TcpServer origin([](int fd) {
    ts::readUntil(fd, "\r\n\r\n");
    // The length of 5 covers "first" only, so the "junk" sent along with it must not reach the
    // client.
    ts::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstjunk");
    // Holds the origin's side open, so the end the client sees has to come from the relay
    // following the answer's length, not from the origin closing.
    ts::readAll(fd);
  });
  RelayRig rig;
  RecordingDial dial(toPort(static_cast<uint16_t>(origin.port())));
  rig.start({.dial = dial.func(), .proxyIP = kLoopback, .proxyPort = kProxyPort});
  int fd = rig.connect(proxied(kLoopback, kProxyPort));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ts::writeAll(fd, "GET http://one.example/ HTTP/1.1\r\nHost: one.example\r\n\r\n"));
  // Before, the client waited for the origin to close and then got what followed the answer. The
  // answer says the connection ends with it.
  EXPECT_EQ(rest(fd), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfirst");
  ::close(fd);
}

TEST(RelayProxyRequest, SystemProxyEndpointIsReadAsAProxyRequest) {
  constexpr uint32_t kSysProxy = 0x0a000002;
  Origin target("\n", "pong\n");
  RelayRig rig;
  RecordingDial dial(toPort(target.port()));
  rig.start(
      {.dial = dial.func(),
       .proxyIP = kLoopback,
       .proxyPort = kProxyPort,
       .sysProxyHas = [](uint32_t ip, uint16_t port) { return ip == kSysProxy && port == 8080; }});
  int fd = rig.connect(proxied(kSysProxy, 8080));
  ASSERT_GE(fd, 0);
  // The payload travels in the same write as the CONNECT head, so the bytes behind the head have
  // to be passed on to the target once the tunnel stands.
  ASSERT_TRUE(ts::writeAll(fd, "CONNECT site.example:443 HTTP/1.1\r\n\r\nping\n"));
  EXPECT_EQ(ts::readAll(fd), "HTTP/1.1 200 Connection Established\r\n\r\npong\n");
  ::close(fd);
  EXPECT_EQ(dial.asked(), std::vector<std::string>{"site.example:443"});
}

TEST(RelayProxyRequest, DirectIPv6TargetIsLookedUpAsANameAndFailsWithoutAnAddress) {
  auto log = proc::RecordingLog::Install();
  RelayRig rig;
  // Under this policy "::1" falls to the filter's last branch and goes direct. The fake network
  // has no record for it, so the lookup fails.
  rig.policy = browserPolicy();
  RecordingDial dial(toPort(9));
  rig.start({.dial = dial.func(), .proxyIP = kLoopback, .proxyPort = kProxyPort});
  int fd = rig.connect(proxied(kLoopback, kProxyPort));
  ts::writeAll(fd, "\x05\x01\x00\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s);
  // The greeting is accepted before the target is known, so the failure can only be told in the
  // second reply, with code 05.
  EXPECT_EQ(hex(rest(fd)),
            "0500"
            "05050001000000000000");
  ::close(fd);
  EXPECT_TRUE(dial.asked().empty());
  EXPECT_EQ(log->count("解析 ::1 失败"), 1u);
  proc::RecordingLog::Uninstall();
}

TEST(RelayProxyRequest, UpdateMovesTheUpstreamForNewConnections) {
  Origin before("\n", "before\n");
  Origin after("\n", "after\n");
  RelayRig rig;
  RecordingDial first(toPort(before.port()));
  RecordingDial second(toPort(after.port()));
  rig.start({.dial = first.func(), .proxyIP = kLoopback, .proxyPort = kProxyPort});
  int kept = rig.connect(proxied(kLoopback, kProxyPort));
  ts::writeAll(kept, "CONNECT one.example:80 HTTP/1.1\r\n\r\n");
  // Waiting for the whole reply puts this request ahead of Update(), so it is handled with the
  // first dial function.
  EXPECT_EQ(ts::readUntil(kept, "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");

  rig.relay->Update(second.func(), 0x0a000001, 3128);
  // The former address is now an ordinary target; the new one is read as a proxy request.
  int plain = rig.connect(proxied(kLoopback, kProxyPort, "plain.example"));
  int asked = rig.connect(proxied(0x0a000001, 3128));
  ts::writeAll(asked, "CONNECT two.example:80 HTTP/1.1\r\n\r\nping\n");
  EXPECT_EQ(ts::readAll(asked), "HTTP/1.1 200 Connection Established\r\n\r\nafter\n");
  ts::writeAll(plain, "ping\n");
  EXPECT_EQ(ts::readAll(plain), "after\n");
  // The connection relayed before the change keeps its upstream.
  ts::writeAll(kept, "ping\n");
  EXPECT_EQ(ts::readAll(kept), "before\n");
  for (int fd : {kept, plain, asked}) ::close(fd);
  EXPECT_EQ(first.asked(), std::vector<std::string>{"one.example:80"});
  auto asked2 = second.asked();
  // The two connections run side by side, so the order in which they dial is not fixed.
  std::ranges::sort(asked2);
  // The plain connection takes its port from its flow entry, which still names 1080, the former
  // proxy port.
  EXPECT_EQ(asked2, (std::vector<std::string>{"plain.example:1080", "two.example:80"}));
}

TEST(RelayProxyRequest, GarbageRequestsEndTheirConnectionAndTheRelayServesOn) {
  Origin target("\n", "pong\n");
  RelayRig rig;
  // Whatever the garbage asks for leads nowhere.
  RecordingDial dial(toPort(static_cast<uint16_t>(ts::freePort())));
  rig.start({.dial = dial.func(), .proxyIP = kLoopback, .proxyPort = kProxyPort});
  // A fixed seed gives the same 200 inputs on each run, so a failing one can be repeated; its hex
  // is printed with the failure.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Each protocol's first byte in turn, then noise, then the end of the program's side.
    std::string junk(1 + rng() % 600, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    // The first byte cycles through 4, 5 and 'G', the starts of SOCKS4, SOCKS5 and an HTTP GET, so
    // the noise gets past protocol detection. Lengths run from 1 to 600, so some inputs are that
    // byte alone.
    junk[0] = "\x04\x05G"[i % 3];
    int fd = rig.connect(proxied(kLoopback, kProxyPort));
    ASSERT_GE(fd, 0);
    ts::writeAll(fd, junk);
    ::shutdown(fd, SHUT_WR);
    auto start = std::chrono::steady_clock::now();
    rest(fd);
    // The bound is below the 10 s after which the client's own reads give up, so a connection the
    // relay leaves hanging fails here and does not pass as ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << hex(junk);
    ::close(fd);
  }
  RecordingDial good(toPort(target.port()));
  // Swapping the dial on the running relay means the final request is served by the same relay
  // that took the garbage.
  rig.relay->Update(good.func(), kLoopback, kProxyPort);
  int fd = rig.connect(proxied(kLoopback, kProxyPort));
  ts::writeAll(fd, "CONNECT example.com:80 HTTP/1.1\r\n\r\nping\n");
  EXPECT_EQ(rest(fd), "HTTP/1.1 200 Connection Established\r\n\r\npong\n");
  ::close(fd);
}

// ---- which connections are served -------------------------------------------------------------

TEST(RelayAdmission, OnlyDivertedConnectionsWithAnEntryAreServed) {
  Origin target("\n", "pong\n");
  RelayRig rig;
  RecordingDial dial(toPort(target.port()));
  // With no proxy address given, these connections are relayed transparently to the target in
  // their entry.
  rig.start({.dial = dial.func()});

  // No entry at all.
  int none = rig.boundSocket();
  // Binding has already fixed the port, so the tables, which are keyed by it, can be filled before
  // the relay sees the connection.
  rig.sockets.divert(RelayRig::localPort(none));
  ASSERT_GE(rig.connectRelay(none), 0);
  ts::writeAll(none, "ping\n");
  EXPECT_TRUE(closedSilently(none));
  ::close(none);

  // An entry, but a local program that connected to the relay itself.
  int direct = rig.connect(proxied(kLoopback, 9, "site.example"), false);
  ASSERT_GE(direct, 0);
  ts::writeAll(direct, "ping\n");
  EXPECT_TRUE(closedSilently(direct));
  ::close(direct);

  // Decisions the relay does not serve.
  for (auto d : {flow::Decision::Direct, flow::Decision::Drop}) {
    int fd = rig.boundSocket();
    uint16_t port = RelayRig::localPort(fd);
    rig.sockets.divert(port);
    if (d == flow::Decision::Direct) {
      rig.flows.SetDirect(port, kLoopback);
    } else {
      rig.flows.SetDrop(port, kLoopback);
    }
    ASSERT_GE(rig.connectRelay(fd), 0);
    EXPECT_TRUE(closedSilently(fd));
    ::close(fd);
  }
  // Covers all four refused connections at once: none of them may have reached the dialer.
  EXPECT_TRUE(dial.asked().empty());

  // The same entry, diverted, is served.
  int fd = rig.connect(proxied(kLoopback, 9, "site.example"));
  ts::writeAll(fd, "ping\n");
  EXPECT_EQ(rest(fd), "pong\n");
  ::close(fd);
  EXPECT_EQ(dial.asked(), std::vector<std::string>{"site.example:9"});
}

TEST(RelayAdmission, EntryWrittenJustAfterTheConnectionIsUsed) {
  Origin target("\n", "pong\n");
  RelayRig rig;
  RecordingDial dial(toPort(target.port()));
  rig.start({.dial = dial.func()});
  struct Case {
    const char* name;
    uint32_t pid;
  };
  for (auto c : {Case{"with its process", 77}, Case{"process never learnt", 0}}) {
    SCOPED_TRACE(c.name);
    int fd = rig.boundSocket();
    uint16_t port = RelayRig::localPort(fd);
    rig.sockets.divert(port);
    // Connecting before the entry exists reverses the order rig.connect() uses, so the relay has
    // to look again and not refuse on the first miss.
    ASSERT_GE(rig.connectRelay(fd), 0);
    // The packet path notes the connection a moment after the relay accepted it.
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    // The first letter of the case's name makes the hosts distinct, giving "latew.example" and
    // "latep.example". With pid 0 the process stays unknown, and the connection must be served all
    // the same.
    rig.note(port, proxied(kLoopback, 9, std::string("late") + c.name[0] + ".example", c.pid));
    ts::writeAll(fd, "ping\n");
    EXPECT_EQ(rest(fd), "pong\n");
    ::close(fd);
  }
  EXPECT_EQ(dial.asked(), (std::vector<std::string>{"latew.example:9", "latep.example:9"}));
}

TEST(RelayAdmission, RunningOutOfDescriptorsOnlyPausesTheRelay) {
#ifdef ZORV_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory checks need a free descriptor";
#endif
  Origin target("\n", "pong\n");
  RelayRig rig;
  RecordingDial dial(toPort(target.port()));
  rig.start({.dial = dial.func()});
  int fd = rig.boundSocket();
  ASSERT_GE(fd, 0);
  rig.note(RelayRig::localPort(fd), proxied(kLoopback, 9, "full.example"));
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // A limit at the lowest free descriptor leaves the relay's accept none to take.
  int lowest = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
  // soft one again below.
  rlimit tight = was;
  // New descriptors must be numbered below the limit, while open ones stay usable. If 0 to 11 are
  // open, lowest is 12, and a limit of 12 leaves no number to hand out.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The client's descriptor exists already, and the kernel completes the handshake from the listen
  // queue, so connecting works while accepting cannot.
  int connected = rig.connectRelay(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Restored before the result of the connect is asserted, so a failure there does not leave the
  // rest of the process short of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_GE(connected, 0);
  // The connection that waited is served once descriptors are free again, and so are new ones.
  ts::writeAll(connected, "ping\n");
  EXPECT_EQ(rest(connected), "pong\n");
  ::close(connected);
  int next = rig.connect(proxied(kLoopback, 9, "next.example"));
  ASSERT_GE(next, 0);
  ts::writeAll(next, "ping\n");
  EXPECT_EQ(rest(next), "pong\n");
  ::close(next);
}

TEST(RelayAdmission, DirectClientCheckSeesTheRealSocket) {
  // A plain server stands in for the relay, because this test reads the machine's real socket
  // tables and not the rig's diverting ones.
  ts::TcpServer relayLike([](int fd) { ts::readAll(fd); });
  int fd = ts::connectTo(relayLike.port());
  ASSERT_GE(fd, 0);
  uint16_t port = RelayRig::localPort(fd);
  auto relayPort = static_cast<uint16_t>(relayLike.port());
  EXPECT_TRUE(connectedDirectly(proc::systemSocketTables(), port, relayPort));
  // A relay port off by one must not match: it is the pair of client port and relay port that
  // identifies the connection.
  EXPECT_FALSE(connectedDirectly(proc::systemSocketTables(), port, relayPort + 1));
  EXPECT_FALSE(connectedDirectly(proc::systemSocketTables(), 0, relayPort));
  EXPECT_TRUE(localSocketConnected(kLoopback, port, relayPort));
  EXPECT_FALSE(localSocketConnected(kLoopback, port, relayPort + 1));
  EXPECT_FALSE(localSocketConnected(kLoopback + 1, port, relayPort));
  ::close(fd);
}

// ---- transparent relaying ---------------------------------------------------------------------

TEST(RelayTransparent, BrowserRoutesAreCountedOnlyThroughTheUpstream) {
  Origin target("\n", "pong\n");
  struct Case {
    const char* domain;
    const char* dialled;  // through the upstream; "" when not
    const char* answer;   // what the program gets
  };
  const Case kCases[] = {
      {"listed.example", "listed.example:80", "pong\n"},
      {"other.example", "", "pong\n"},
      {"busy.example", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    // Each rig resets the global traffic counter, so the byte counts below belong to this case
    // alone.
    RelayRig rig;
    rig.policy = browserPolicy();
    // Gives the direct route a real address to connect to; without the record the lookup would
    // fail.
    rig.net.records[kResolver]["other.example"] = kLoopback;
    RecordingDial dial(toPort(target.port()));
    rig.start({.dial = dial.func()});
    auto f = proxied(0xc6120009, 80, c.domain);
    // A direct connection goes to the resolved address at the entry's own port, so the entry has
    // to carry the origin's actual port.
    f.TargetPort = target.port();
    int fd = rig.connect(f);
    ASSERT_GE(fd, 0);
    ts::writeAll(fd, "ping\n");
    EXPECT_EQ(rest(fd), c.answer);
    ::close(fd);
    auto asked = dial.asked();
    std::string dialled = c.dialled;
    // The port is only known at run time, so the table's ":80" serves as a mark that the upstream
    // is expected, and the address is rebuilt here.
    if (!dialled.empty()) dialled = std::string(c.domain) + ":" + std::to_string(target.port());
    EXPECT_EQ(asked.empty() ? "" : asked.front(), dialled);
    auto s = traffic::Snapshot();
    if (!dialled.empty()) {
      // The counter may be updated after the client has read the answer, hence the wait. "ping\n"
      // and "pong\n" are five bytes each.
      EXPECT_TRUE(waitFor([&] { return traffic::Snapshot().DownloadBytesTotal == 5; }));
      EXPECT_EQ(traffic::Snapshot().UploadBytesTotal, 5u);
    } else {
      EXPECT_EQ(s.UploadBytesTotal, 0u);
      EXPECT_EQ(s.DownloadBytesTotal, 0u);
    }
  }
}

TEST(RelayTransparent, DirectNeverLeavesThroughAFakeAddress) {
  RelayRig rig;
  rig.policy = browserPolicy();
  RecordingDial dial(toPort(9));
  rig.start({.dial = dial.func()});
  // No real address for the name, and an entry that only knows the fake one.
  for (auto f : {relayDirect(0xc6120009, 80, "nowhere.example"), relayDirect(0xc6120009, 80)}) {
    int fd = rig.connect(f);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedSilently(fd));
    ::close(fd);
  }
  EXPECT_TRUE(dial.asked().empty());
}

TEST(RelayTransparent, RelayDirectReachesTheRealTargetUncounted) {
  Origin target("\n", "pong\n");
  RelayRig rig;
  rig.net.records[kResolver]["pki.example"] = kLoopback;
  RecordingDial dial(toPort(target.port()));
  rig.start({.dial = dial.func()});
  // The rig's default policy sends every target upstream, so an empty dial record shows that the
  // entry's RelayDirect decision takes precedence over the policy.
  int fd = rig.connect(relayDirect(0xc6120009, target.port(), "pki.example"));
  ts::writeAll(fd, "ping\n");
  EXPECT_EQ(rest(fd), "pong\n");
  ::close(fd);
  EXPECT_TRUE(dial.asked().empty());
  EXPECT_EQ(traffic::Snapshot().UploadBytesTotal, 0u);
  EXPECT_EQ(traffic::Snapshot().DownloadBytesTotal, 0u);
}

TEST(RelayTransparent, HalfClosedClientGetsTheWholeResponse) {
  // Three MiB take many reads and writes to pass, so a relay that dropped the connection at the
  // client's half-close would lose part of the answer.
  const std::string big(3 << 20, 'r');
  ts::TcpServer target([&](int fd) {
    // Answers only once the client has ended its side.
    auto got = ts::readAll(fd);
    ts::writeAll(fd, got + big);
  });
  RelayRig rig;
  RecordingDial dial(toPort(static_cast<uint16_t>(target.port())));
  rig.start({.dial = dial.func()});
  int fd = rig.connect(proxied(kLoopback, 80, "site.example"));
  ts::writeAll(fd, "request");
  ::shutdown(fd, SHUT_WR);
  std::string got = rest(fd);
  // The seven extra bytes are the echoed "request". They show that the client's half-close reached
  // the origin, which waits for it before it answers.
  EXPECT_EQ(got.size(), big.size() + 7);
  EXPECT_EQ(got.substr(0, 7), "request");
  ::close(fd);
}

std::string clientHello() {
  // A file that cannot be opened yields an empty string and no error here; the caller's size check
  // catches that.
  std::ifstream in(std::string(ZORV_SOURCE_DIR) +
                   "/engine/pkg/core/tests/testdata/clienthello_tls13.hex");
  std::string text, line, out;
  while (std::getline(in, line)) text += line;
  // Two digits make one byte, and the bound i + 1 leaves out an unpaired last digit: five digits
  // give two bytes. Characters that are not hex make std::stoi throw.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(RelayTransparent, ClientHelloSplitOverTwoReadsIsSniffed) {
  std::string hello = clientHello();
  ASSERT_GT(hello.size(), 200u);
  ts::TcpServer target([&](int fd) { ts::writeAll(fd, ts::readN(fd, hello.size())); });
  RelayRig rig;
  RecordingDial dial(toPort(static_cast<uint16_t>(target.port())));
  rig.start({.dial = dial.func()});
  // The entry has no domain, so the name that gets dialled can only come from the ClientHello.
  int fd = rig.connect(proxied(0xc6120009, 443));
  ts::writeAll(fd, hello.substr(0, 100));
  // Lets the relay read the first part on its own before the rest comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The 100 ms pause is well inside the rig's default sniff wait of 2 s, so the relay should still
  // be waiting for the rest of the record.
  EXPECT_TRUE(dial.asked().empty());
  ts::writeAll(fd, hello.substr(100));
  // The bytes held back for sniffing must reach the target complete and in order; the target
  // echoes them for comparison.
  EXPECT_EQ(ts::readN(fd, hello.size()), hello);
  ::close(fd);
  EXPECT_EQ(dial.asked(), std::vector<std::string>{"chat.example.com:443"});
}

TEST(RelayTransparent, SilentConnectionGoesByItsTargetAddressAfterTheSniffWait) {
  Origin target("\n", "pong\n");
  RelayRig rig;
  RecordingDial dial(toPort(target.port()));
  rig.start({.dial = dial.func(), .sniffWait = std::chrono::milliseconds(200)});
  int fd = rig.connect(proxied(0x0a000007, 80));
  // The client stays silent until the dial is seen. Writing earlier could end the sniffing by its
  // data and not by the 200 ms wait.
  ASSERT_TRUE(waitFor([&] { return !dial.asked().empty(); }));
  ts::writeAll(fd, "ping\n");
  EXPECT_EQ(rest(fd), "pong\n");
  ::close(fd);
  EXPECT_EQ(dial.asked(), std::vector<std::string>{"10.0.0.7:80"});
}

TEST(RelayTransparent, PlainHTTPHostIsSniffed) {
  Origin target("\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n");
  RelayRig rig;
  RecordingDial dial(toPort(target.port()));
  rig.start({.dial = dial.func()});
  int fd = rig.connect(proxied(0xc6120009, 80));
  std::string req = "GET / HTTP/1.1\r\nHost: Web.Example:80\r\n\r\n";
  ts::writeAll(fd, req);
  EXPECT_EQ(rest(fd), "HTTP/1.1 204 No Content\r\n\r\n");
  ::close(fd);
  // The Host value is lower-cased and its port taken off for the target; port 80 here comes from
  // the entry.
  EXPECT_EQ(dial.asked(), std::vector<std::string>{"web.example:80"});
  // Only the dialled name is normalised: the request itself arrives byte for byte, still with
  // "Web.Example:80".
  EXPECT_EQ(target.seen(), std::vector<std::string>{req});
}

// A sniffed Host or server name is the client's raw bytes; one that is no host name must not
// become the target (filter, log line and dialer would all get it): the connection goes by the
// address it was made to.
TEST(RelayTransparent, SniffedNameThatIsNoHostGoesByTheTargetAddress) {
  ts::TcpServer target([](int fd) { ts::readAll(fd); });
  // The name with a zero byte needs its length of 11 spelled out, or it would end after the "a".
  const std::string hosts[] = {
      "a\rb.example",
      std::string("a\0b.example", 11),
      "a b.example",
      "a\x01x.example",
      "a/b.example",
      "a:b:c",
      std::string(300, 'a') + ".example",
  };
  for (const auto& h : hosts) {
    // Prints control characters in escaped form, so the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(h));
    auto log = proc::RecordingLog::Install();
    RelayRig rig;
    // Every address leads to the same server, so a wrongly accepted name would also connect; the
    // dial record is what tells them apart.
    RecordingDial dial([&](const std::string&) { return target.addr(); });
    rig.start({.dial = dial.func()});
    int fd = rig.connect(proxied(0x0a000007, 80));
    ASSERT_GE(fd, 0);
    ts::writeAll(fd, "GET / HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    ts::readAll(fd);
    ::close(fd);
    EXPECT_EQ(dial.asked(), std::vector<std::string>{"10.0.0.7:80"});
    EXPECT_EQ(log->count("\r"), 0u);
    proc::RecordingLog::Uninstall();
  }
}

// ---- the route --------------------------------------------------------------------------------

TEST(RouteRelay, FollowsRegionApplicationKindAndFilter) {
  struct Case {
    const char* name;
    bool overseas;
    bool loaded;
    bool listed;
    const char* kind;
    const char* target;
    const char* want;  // "upstream", "direct" or the refusal's text
  };
  // The first four rows use "other.example", which the filter would send direct, so "upstream"
  // there shows that the filter's answer did not count. From the fifth row on, the filter decides.
  constexpr Case kCases[] = {
      {"overseas: all through", true, true, true, "browser", "other.example", "upstream"},
      {"app kind: filter not asked", false, true, true, "app", "other.example", "upstream"},
      {"names not loaded", false, false, false, "", "other.example", "upstream"},
      {"no process name", false, true, false, "", "other.example", "upstream"},
      {"unlisted: read as browser", false, true, false, "", "other.example", "direct"},
      {"browser, listed domain", false, true, true, "browser", "listed.example", "upstream"},
      {"browser, other domain", false, true, true, "browser", "other.example", "direct"},
      {"browser, ip target", false, true, true, "browser", "10.0.0.7", "direct"},
      {"browser, rate limited", false, true, true, "browser", "busy.example",
       "busy.example: rate limit exceeded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from the browser policy to keep its filter and replaces the other three answers with
    // the row's values.
    auto p = browserPolicy();
    p.overseas = [&] { return c.overseas; };
    p.appNamesLoaded = [&] { return c.loaded; };
    p.appKind = [&](std::string_view) { return std::pair<std::string, bool>{c.kind, c.listed}; };
    // One row is recognised by its name and gets an empty program name, so renaming that row
    // changes what it tests.
    std::string name = std::string(c.name) == "no process name" ? "" : "prog.exe";
    auto r = routeRelay(name, c.target, p);
    std::string got = !r ? r.error().text() : *r == Route::Upstream ? "upstream" : "direct";
    EXPECT_EQ(got, c.want);
    if (!r) {
      // The message gains the target as a prefix, "busy.example: rate limit exceeded", yet the
      // error must still match the filter's own value for callers that test for it.
      EXPECT_TRUE(is(r.error(), filter::ErrRateLimitExceeded));
    }
  }
}

TEST(SplitHost, DefaultsAndBadPorts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The expected text is "host|port", or the error's message. Brackets are taken off, and a bare
  // "::1" is a whole address, not a host with port 1. A colon with nothing after it is an error
  // and does not fall back to the default of 443.
  constexpr Case kCases[] = {
      {"example.com", "example.com|443"},
      {"example.com:8080", "example.com|8080"},
      {"[::1]:80", "::1|80"},
      {"[::1]", "::1|443"},
      {"::1", "::1|443"},
      {"example.com:0", "HTTP 代理端口无效"},
      {"example.com:x", "HTTP 代理端口无效"},
      {"example.com:", "HTTP 代理端口无效"},
      {"example.com:65536", "HTTP 代理端口无效"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = splitHost(c.in, 443);
    EXPECT_EQ(r ? fmt::format("{}|{}", r->first, r->second) : r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace zorv::appproxy::testing
