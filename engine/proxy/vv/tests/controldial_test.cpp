/*
 * Checks the control-plane lookup and dial calls against resolvers on loopback. In most tests a
 * handler builds its reply from the raw query bytes, a background thread sends it, and the lookup
 * result is flattened to one string so that addresses and error texts compare alike. Query
 * counters show which transport was used, or that nothing was sent. The dial test uses dnsmasq
 * instead and passes its address through the settings, which it resets at the end.
 */
#include "engine/proxy/vv/controldial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/common/settings.h"
#include "tests/support/controlpeers.h"

namespace zorv::vv {
namespace {

using namespace std::chrono_literals;

// A reply to `query` (same ID and question) with the given flags byte 2 and A records.
std::string replyTo(std::string_view query, std::vector<std::array<uint8_t, 4>> addrs,
                    uint8_t flags2 = 0x81) {
  // Copying the query keeps the two-byte ID and the question in place, and records appended behind
  // them land in the answer section. This relies on the query ending right after its question.
  std::string r(query);
  r[2] = static_cast<char>(flags2);
  r[3] = static_cast<char>(0x80);
  // Only the low byte of the answer count is written, so the list must stay below 256 addresses.
  r[7] = static_cast<char>(addrs.size());
  for (const auto& a : addrs) {
    // The explicit length 12 is needed because the literal contains zero bytes. The record points
    // back to the name at offset 12, then gives type A, class IN, a TTL of 60 and a data length of
    // 4.
    r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    for (uint8_t b : a) r.push_back(static_cast<char>(b));
  }
  return r;
}

// A scripted resolver on one loopback port, UDP and TCP. The handler sees each query and
// whether it came over TCP and answers the bytes to send (for TCP, including the length
// prefix), or nothing to stay silent.
class ScriptedResolver {
 public:
  using Handler = std::function<std::optional<std::string>(std::string_view query, bool tcp)>;

  explicit ScriptedResolver(Handler h) : handler_(std::move(h)) {
    auto s = testsupport::bindDnsSockets();
    udp_ = s.udp;
    tcp_ = s.tcp;
    port_ = s.port;
    ::listen(tcp_, 8);
    // The threads start last because they use the descriptors and the handler as soon as they run.
    udpThread_ = std::jthread([this] { serveUDP(); });
    tcpThread_ = std::jthread([this] { serveTCP(); });
  }
  // The shutdown calls wake the blocked recvfrom and accept, which ends both loops; a jthread stop
  // request alone would not. The descriptors are closed only after the joins, so neither thread
  // can touch a reused number.
  ~ScriptedResolver() {
    ::shutdown(udp_, SHUT_RDWR);
    ::shutdown(tcp_, SHUT_RDWR);
    udpThread_.join();
    tcpThread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int udpQueries() const { return udpQueries_; }
  int tcpQueries() const { return tcpQueries_; }

 private:
  void serveUDP() {
    char buf[1500];
    while (true) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      // Counted before the handler runs, so a query that gets no answer is still visible to a
      // waiting test.
      ++udpQueries_;
      if (auto r = handler_(std::string_view(buf, static_cast<size_t>(n)), false)) {
        ::sendto(udp_, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  // Serves one connection at a time and reads one query from each. The count goes up before the
  // reply is sent, so a client holding an answer has already been counted.
  void serveTCP() {
    while (true) {
      int c = ::accept(tcp_, nullptr, nullptr);
      if (c < 0) return;
      char head[2];
      if (::recv(c, head, 2, MSG_WAITALL) == 2) {
        // The casts stop bytes of 0x80 and above from being sign-extended. A query for svc.test
        // has 12 + 10 + 4 = 26 bytes, so its prefix is 0x00 0x1a.
        size_t len = (static_cast<uint8_t>(head[0]) << 8) | static_cast<uint8_t>(head[1]);
        std::string q(len, '\0');
        if (::recv(c, q.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len)) {
          ++tcpQueries_;
          if (auto r = handler_(q, true)) ::send(c, r->data(), r->size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  // Called from both server threads, so a handler that keeps state would have to synchronise it.
  Handler handler_;
  int udp_ = -1, tcp_ = -1, port_ = 0;
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
  std::jthread udpThread_, tcpThread_;
};

// Puts the two-byte big-endian length of DNS over TCP in front; a 58-byte reply gets 0x00 0x3a.
// The message must not exceed 65535 bytes.
std::string framed(const std::string& msg) {
  std::string f{static_cast<char>(msg.size() >> 8), static_cast<char>(msg.size() & 0xff)};
  return f + msg;
}

std::string render(const Result<std::vector<IP>>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s;
  for (const auto& a : r->empty() ? std::vector<IP>{} : *r)
    s += (s.empty() ? "" : " ") + a.to_string();
  return s;
}

TEST(ControlDNS, TruncatedUDPAnswerFallsBackToTCP) {
  ScriptedResolver r([](std::string_view q, bool tcp) -> std::optional<std::string> {
    // 0x83 is the usual 0x81 plus the truncation bit 0x02, which sends the lookup on to TCP.
    if (!tcp) return replyTo(q, {}, 0x83);
    return framed(replyTo(q, {{203, 0, 113, 9}, {203, 0, 113, 10}}));
  });
  EXPECT_EQ(render(lookupRealIPs(Context::background(), "svc.test", {r.address()})),
            "203.0.113.9 203.0.113.10");
  EXPECT_EQ(r.tcpQueries(), 1);
}

TEST(ControlDNS, OverlongTCPLengthIsTheResolversError) {
  ScriptedResolver r([](std::string_view q, bool tcp) -> std::optional<std::string> {
    if (!tcp) return replyTo(q, {}, 0x83);
    // The prefix 0x1388 declares 5000 bytes while only 42 follow: a 26-byte query copy and one
    // 16-byte record.
    return std::string("\x13\x88", 2) + replyTo(q, {{1, 2, 3, 4}});
  });
  EXPECT_EQ(render(lookupRealIPs(Context::background(), "svc.test", {r.address()})),
            "error: DNS TCP 长度异常");
}

TEST(ControlDNS, WrongIdAsksTheNextResolver) {
  ScriptedResolver liar([](std::string_view q, bool) -> std::optional<std::string> {
    std::string r = replyTo(q, {{6, 6, 6, 6}});
    // XOR with a non-zero constant changes the ID whatever value the query happened to carry.
    r[0] = static_cast<char>(r[0] ^ 0x5a);
    return r;
  });
  ScriptedResolver good([](std::string_view q, bool) -> std::optional<std::string> {
    return replyTo(q, {{198, 18, 0, 5}, {203, 0, 113, 7}});
  });
  EXPECT_EQ(
      render(lookupRealIPs(Context::background(), "svc.test", {liar.address(), good.address()})),
      "203.0.113.7");
  // Over UDP the mismatched ID was an error, so TCP was tried at the liar too.
  EXPECT_EQ(liar.tcpQueries(), 1);
}

TEST(ControlDNS, UnbuildableNamesAreNeverQueried) {
  ScriptedResolver r([](std::string_view q, bool) -> std::optional<std::string> {
    return replyTo(q, {{1, 2, 3, 4}});
  });
  // A DNS label holds at most 63 bytes, so 64 is the shortest one that cannot be encoded.
  std::string host = std::string(64, 'a') + ".test";
  EXPECT_EQ(render(lookupRealIPs(Context::background(), host, {r.address()})),
            "error: 无法构造 DNS 查询: " + host);
  EXPECT_EQ(render(lookupRealIPs(Context::background(), "svc.test", {})),
            "error: 没有可用的控制面 DNS");
  EXPECT_EQ(r.udpQueries(), 0);
}

TEST(ControlDNS, CancelStopsASilentResolverAtOnce) {
  ScriptedResolver silent([](std::string_view, bool) { return std::optional<std::string>(); });
  auto ctx = Context::withCancel(Context::background());
  // Cancels only once the query has arrived, so the lookup is interrupted while waiting and not
  // before it starts. The thread is declared after the objects it uses and is therefore joined
  // before they go away.
  std::jthread canceller([&] {
    testsupport::waitFor([&] { return silent.udpQueries() > 0; });
    ctx->cancel();
  });
  auto r = lookupRealIPs(ctx, "svc.test", {silent.address()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
}

// Never accepts; the kernel completes handshakes from the backlog, which is enough for a dial to
// succeed. The port is left at zero in bind, so the system picks a free one and getsockname reads
// it back.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// dnsmasq is the real resolver: names cost one query each, IP literals none.
TEST(ControlDial, ResolvesNamesThroughTheControlResolversOnly) {
  testsupport::Dnsmasq dns({{"svc.test", "127.0.0.1"}, {"fake.test", "198.18.0.9"}});
  Listener target;
  Settings s;
  s.controlResolvers = {dns.address()};
  setSettings(s);

  auto byName =
      dialControl(Context::background(), "tcp", "svc.test:" + std::to_string(target.port()));
  ASSERT_TRUE(byName) << byName.error().text();
  EXPECT_EQ(dns.queriesFor("svc.test"), 1);

  auto literal =
      dialControl(Context::background(), "tcp", "127.0.0.1:" + std::to_string(target.port()));
  ASSERT_TRUE(literal) << literal.error().text();
  // With no resolver list given, the lookup takes the configured one. A fake-range address is kept
  // here because there is no real one to prefer.
  EXPECT_EQ(render(lookupRealIPs(Context::background(), "fake.test")), "198.18.0.9");
  EXPECT_EQ(dns.queriesFor("127.0.0.1"), 0);

  // The name has only an IPv4 address, so restricting the dial to tcp6 leaves no candidate.
  auto v6only =
      dialControl(Context::background(), "tcp6", "svc.test:" + std::to_string(target.port()));
  ASSERT_FALSE(v6only);
  EXPECT_EQ(v6only.error().text(), "没有可用的真实地址: svc.test");
  EXPECT_EQ(dialControl(Context::background(), "tcp", "svc.test").error().text(),
            "address svc.test: missing port in address");
  setSettings(Settings{});
}

}  // namespace
}  // namespace zorv::vv
