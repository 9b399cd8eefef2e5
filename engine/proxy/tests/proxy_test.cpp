#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/proxy/directdial.h"
#include "engine/proxy/domainfilter.h"
#include "engine/proxy/filter/errors.h"
#include "engine/proxy/httpproxy.h"
#include "engine/proxy/httpserver.h"
#include "engine/proxy/resolver.h"
#include "engine/proxy/socks/socks.h"
#include "engine/proxy/tests/fake_domainfilter.h"
#include "engine/proxy/tests/testutil.h"
#include "engine/proxy/tunnelmanager.h"
#include "tests/support/peers.h"

namespace zorv::proxy::testing {
namespace {

namespace ts = zorv::testsupport;
using namespace std::string_literals;

// One exchange with a local port: send `request`, half-close, read to the end.
std::string exchange(int port, std::string_view request) {
  int fd = ts::connectTo(port);
  EXPECT_GE(fd, 0);
  ts::writeAll(fd, request);
  shutdown(fd, SHUT_WR);
  auto got = ts::readAll(fd);
  close(fd);
  return got;
}

// A client of a local port that gives up reading after 10 s rather than hold up the test; -1 when
// the port refuses it.
int clientOf(int port) {
  int fd = ts::connectTo(port);
  if (fd >= 0) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

std::string socksConnect(std::string_view addrBytes, char command = 1) {
  return "\x05\x01\x00\x05"s + command + '\x00' + std::string(addrBytes);
}

std::string domainAddr(std::string_view host, uint16_t port) {
  return "\x03"s + static_cast<char>(host.size()) + std::string(host) +
         static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

// Reads a request head and what its Content-Length announces.
std::string readRequest(int fd) {
  std::string head = ts::readUntil(fd, "\r\n\r\n");
  auto at = head.find("Content-Length: ");
  if (at != std::string::npos) head += ts::readN(fd, std::stoul(head.substr(at + 16)));
  if (head.find("Transfer-Encoding: chunked") != std::string::npos)
    head += ts::readUntil(fd, "0\r\n\r\n");
  return head;
}

// A SOCKS5 upstream that records the one target asked for and refuses it.
struct RecordingSocksUpstream {
  std::mutex mu;
  std::string target;
  ts::TcpServer server{[this](int fd) {
    ts::readN(fd, 3);
    ts::writeAll(fd, "\x05\x00"s);
    auto head = ts::readN(fd, 5);
    if (head.size() < 5) return;
    auto rest = ts::readN(fd, static_cast<uint8_t>(head[4]) + 2);
    {
      std::lock_guard lock(mu);
      target = socks::Addr(head.substr(3) + rest).String();
    }
    ts::writeAll(fd, "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s);
  }};
  std::string seen() {
    std::lock_guard lock(mu);
    return target;
  }
};

// Reads all the client sends, then answers it back: a peer that needs the half-close.
ts::TcpServer echoAfterEnd() {
  return ts::TcpServer([](int fd) { ts::writeAll(fd, ts::readAll(fd)); });
}

class ProxyTest : public DataPathTest {
 protected:
  void TearDown() override {
    SetDomainFilter(nullptr);
    SetEngineFactory(nullptr);
    forgetSocks5PipeliningForTest();
    DataPathTest::TearDown();
  }
  // The hand-written upstreams here answer each step before reading the next, and count every
  // connection: they are taken to be known as such, so that no probe reaches them.
  static std::unique_ptr<ProxyInstance> startPort(ProxyConfigPtr cfg) {
    if (!cfg->IsNoProxy() && !cfg->IsHTTP()) noteSocks5Pipelining(cfg->Addr, false);
    return testing::startPort(std::move(cfg));
  }
};

TEST_F(ProxyTest, Socks5RepliesAreExactAndAnsweredOnce) {
  ts::TcpServer upstreamSeen([](int) {});
  SetDomainFilter(std::make_shared<AllowListFilter>(std::set<std::string>{"allowed.test"}));
  struct Case {
    const char* name;
    bool overseas;
    std::string upstream;
    std::string request;
    std::string want;
  };
  const std::string closedPort = "127.0.0.1:" + std::to_string(ts::freePort());
  const Case cases[] = {
      {"blocked target", false, upstreamSeen.addr(), socksConnect(domainAddr("blocked.test", 80)),
       "\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"upstream down", true, closedPort, socksConnect(domainAddr("a.test", 80)),
       "\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"bind", true, closedPort, socksConnect(domainAddr("a.test", 80), 2),
       "\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"login method only", true, closedPort,
       "\x05\x01\x02\x05\x01\x00"s + domainAddr("a.test", 80),
       "\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"bad address type", true, closedPort, "\x05\x01\x00\x05\x01\x00\x09"s, "\x05\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vv::setRegionFlagsForTest(c.overseas, false);
    auto port = startPort(record("socks5", c.upstream));
    EXPECT_EQ(exchange(port->Port(), c.request), c.want);
  }
  EXPECT_EQ(upstreamSeen.accepted(), 0);
}

TEST_F(ProxyTest, Socks5UdpAssociateAnswersTheLocalAddress) {
  auto port = startPort(record("socks5", "127.0.0.1:1"));
  int fd = ts::connectTo(port->Port());
  ts::writeAll(fd, socksConnect("\x01\x00\x00\x00\x00\x00\x00"s, 3));
  auto reply = ts::readN(fd, 12);
  uint16_t p = static_cast<uint16_t>(port->Port());
  EXPECT_EQ(reply, "\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(p >> 8) +
                       static_cast<char>(p & 0xff));
  close(fd);
}

// The client's address in a refusal's log line is looked up when the line is written.
TEST_F(ProxyTest, BlockedTargetsAreLoggedWithTheClientsAddress) {
  SetDomainFilter(std::make_shared<AllowListFilter>(std::set<std::string>{"allowed.test"}));
  auto logs = std::make_shared<RecordingWriter>();
  log::detail::runLogger().setWriter(logs);
  vv::setRegionFlagsForTest(false, false);
  const std::string closedPort = "127.0.0.1:" + std::to_string(ts::freePort());
  auto port = startPort(record("socks5", closedPort));
  for (const std::string& request :
       {socksConnect(domainAddr("blocked.test", 80)),
        "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test\r\n\r\n"s}) {
    EXPECT_FALSE(exchange(port->Port(), request).empty());
  }
  int found = 0;
  for (const auto& l : logs->lines()) {
    if (l.find("blocked") != std::string::npos && l.find(" from 127.0.0.1:") != std::string::npos)
      ++found;
  }
  EXPECT_EQ(found, 2);
  log::detail::runLogger().setWriter(std::make_shared<log::ConsoleWriter>());
}

TEST_F(ProxyTest, HttpCannedRepliesAreExact) {
  SetDomainFilter(std::make_shared<AllowListFilter>(std::set<std::string>{"allowed.test"}));
  const std::string closedPort = "127.0.0.1:" + std::to_string(ts::freePort());
  struct Case {
    const char* name;
    bool overseas;
    std::string request;
    std::string_view want;
  };
  const Case cases[] = {
      {"blocked CONNECT", false, "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test\r\n\r\n",
       kBlockedConnectResponse},
      {"blocked GET", false, "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n",
       kBlockedResponse},
      {"upstream down", true, "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test\r\n\r\n",
       kBadGatewayResponse},
      {"head too large", true,
       "GET http://a.test/ HTTP/1.1\r\nX-Big: " + std::string(kMaxRequestHead, 'x') + "\r\n\r\n",
       kBadRequestResponse},
      {"socks4 greeting", true, "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, ""},
  };
  EXPECT_EQ(kBlockedConnectResponse.size(), 47u);
  EXPECT_EQ(kBlockedResponse.size(), 85u);
  EXPECT_EQ(kBadGatewayResponse.size(), 49u);
  EXPECT_EQ(kConnectEstablishedResponse.size(), 60u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vv::setRegionFlagsForTest(c.overseas, false);
    auto port = startPort(record("socks5", closedPort));
    EXPECT_EQ(exchange(port->Port(), c.request), c.want);
  }
}

TEST_F(ProxyTest, CoreRefusalIsAnsweredAsBlocked) {
  struct refusingCore : Dialer {
    Error err;
    explicit refusingCore(Error e) : err(std::move(e)) {}
    asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view,
                                                        std::string_view) override {
      co_return fail(err);
    }
    std::string String() const override { return "zorv(***)"; }
  };
  vv::setRegionFlagsForTest(false, false);
  SetDomainFilter(std::make_shared<AllowListFilter>(std::set<std::string>{"a.test"}));
  struct Case {
    Error refusal;
    std::string request;
    std::string_view want;
  };
  const Case cases[] = {
      {wrap(Error(filter::ErrDomainBlocked), "routing"),
       "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test\r\n\r\n", kBlockedConnectResponse},
      {wrap(Error(filter::ErrRateLimitExceeded), "routing"),
       "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", kBlockedResponse},
      {Error("node unreachable"), "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
       kBadGatewayResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.text());
    SetEngineFactory([&](const config::ProxyConfig*) {
      return Result<std::unique_ptr<Dialer>>(std::make_unique<refusingCore>(c.refusal));
    });
    auto port = startPort(record("socks5", "127.0.0.1:1"));
    EXPECT_EQ(exchange(port->Port(), c.request), c.want);
  }
}

TEST_F(ProxyTest, TargetsWithoutPortGetTheDefaultPort) {
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"CONNECT example.test HTTP/1.1\r\nHost: example.test\r\n\r\n", "example.test:443"},
      {"GET http://example.test/x HTTP/1.1\r\nHost: example.test\r\n\r\n", "example.test:80"},
      {"GET /x HTTP/1.1\r\nHost: other.test\r\n\r\n", "other.test:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RecordingSocksUpstream upstream;
    auto port = startPort(record("socks5", upstream.server.addr()));
    EXPECT_EQ(exchange(port->Port(), c.request), kBadGatewayResponse);
    EXPECT_EQ(upstream.seen(), c.want);
  }
}

TEST_F(ProxyTest, NoByteLostBehindConnectOrAfterHalfClose) {
  auto echo = echoAfterEnd();
  auto port = startPort(record("noproxy", ""));
  std::string big(300'000, 'b');
  auto got =
      exchange(port->Port(), "CONNECT " + echo.addr() + " HTTP/1.1\r\nHost: x\r\n\r\nHELLO" + big);
  EXPECT_EQ(got, std::string(kConnectEstablishedResponse) + "HELLO" + big);

  uint16_t p = static_cast<uint16_t>(echo.port());
  std::string ip =
      "\x01\x7f\x00\x00\x01"s + static_cast<char>(p >> 8) + static_cast<char>(p & 0xff);
  got = exchange(port->Port(), socksConnect(ip) + "ping");
  EXPECT_EQ(got, "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + "ping");
  // Replies are not traffic; carried bytes are, both ways.
  EXPECT_TRUE(eventually([&] {
    auto s = traffic::Snapshot();
    return s.UploadBytesTotal >= 5 + big.size() + 4 && s.DownloadBytesTotal >= 5 + big.size() + 4;
  }));
  auto s = traffic::Snapshot();
  EXPECT_EQ(s.UploadBytesTotal, 5 + big.size() + 4);
  EXPECT_EQ(s.DownloadBytesTotal, 5 + big.size() + 4);
}

TEST_F(ProxyTest, SlowReaderGetsEveryByteInOrderAndEachIsCountedOnce) {
  // More than the sockets on both sides can hold, so the relay has to wait for the reader.
  constexpr size_t kSize = size_t{32} << 20;
  ts::TcpServer source([](int fd) {
    std::string chunk(1 << 20, '\0');
    for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((sent + i) % 251);
      if (!ts::writeAll(fd, chunk)) return;
    }
  });
  auto port = startPort(record("noproxy", ""));
  uint16_t p = static_cast<uint16_t>(source.port());
  std::string ip =
      "\x01\x7f\x00\x00\x01"s + static_cast<char>(p >> 8) + static_cast<char>(p & 0xff);
  int fd = ts::connectTo(port->Port());
  ts::writeAll(fd, socksConnect(ip));
  ASSERT_EQ(ts::readN(fd, 12).size(), 12u);
  size_t got = 0;
  size_t firstWrong = SIZE_MAX;
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (firstWrong == SIZE_MAX && buf[i] != static_cast<char>((got + i) % 251))
        firstWrong = got + i;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(firstWrong, SIZE_MAX);
  EXPECT_TRUE(eventually([&] { return traffic::Snapshot().DownloadBytesTotal >= kSize; }));
  EXPECT_EQ(traffic::Snapshot().DownloadBytesTotal, kSize);
  EXPECT_EQ(traffic::Snapshot().UploadBytesTotal, 0u);
}

TEST_F(ProxyTest, PlainRequestReachesTheOriginInOriginForm) {
  std::mutex mu;
  std::string seen;
  ts::TcpServer origin([&](int fd) {
    auto req = readRequest(fd);
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    ts::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // Under the overseas policy a "noproxy" port dials the origin itself.
  auto port = startPort(record("noproxy", ""));
  auto got = exchange(port->Port(), "GET http://" + origin.addr() +
                                        "/p/a%20b?q=1 HTTP/1.1\r\nHost: ignored\r\n"
                                        "Proxy-Connection: keep-alive\r\n"
                                        "Proxy-Authorization: Basic Zm9vOmJhcg==\r\n"
                                        "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
                                        "Accept: */*\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  std::lock_guard lock(mu);
  // One exchange per request: the origin ends the connection after its answer.
  EXPECT_EQ(seen, "GET /p/a%20b?q=1 HTTP/1.1\r\nHost: " + origin.addr() +
                      "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST_F(ProxyTest, ForwardedRequestCarriesUpstreamLoginAndBody) {
  struct Case {
    const char* name;
    std::string request;
    std::string wantTail;
  };
  const Case cases[] = {
      {"length",
       "POST http://o.test/p?q=1 HTTP/1.1\r\nHost: o.test\r\nContent-Length: 10\r\n"
       "Proxy-Authorization: Basic Zm9vOmJhcg==\r\n\r\n0123456789",
       "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789"},
      {"chunked",
       "POST http://o.test/p?q=1 HTTP/1.1\r\nHost: o.test\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
       "Transfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string seen;
    ts::TcpServer upstream([&](int fd) {
      auto req = readRequest(fd);
      {
        std::lock_guard lock(mu);
        seen = req;
      }
      ts::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto port = startPort(record("http", upstream.addr(), "alice", "pw"));
    EXPECT_EQ(exchange(port->Port(), c.request),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    std::lock_guard lock(mu);
    EXPECT_TRUE(
        seen.starts_with("POST http://o.test/p?q=1 HTTP/1.1\r\nHost: o.test\r\n"
                         "Proxy-Authorization: Basic YWxpY2U6cHc=\r\n"))
        << seen;
    EXPECT_TRUE(seen.ends_with(c.wantTail)) << seen;
    EXPECT_EQ(seen.find("Zm9vOmJhcg=="), std::string::npos);
  }
}

// A server refusing a large upload answers before it has read the body and hangs up; the client,
// still sending, must get that answer instead of a reset.
TEST_F(ProxyTest, AnswerGivenBeforeTheBodyIsReadReachesTheClient) {
  const std::string refusal =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!";
  ts::TcpServer server([&](int fd) {
    ts::readUntil(fd, "\r\n\r\n");
    ts::writeAll(fd, refusal);
  });
  for (const char* protocol : {"noproxy", "http"}) {
    SCOPED_TRACE(protocol);
    // As origin itself, or as the HTTP upstream the request is forwarded to.
    auto port = startPort(record(protocol, protocol == "http"s ? server.addr() : ""));
    int fd = clientOf(port->Port());
    ASSERT_GE(fd, 0);
    ts::writeAll(fd, "POST http://" + server.addr() +
                         "/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                         std::string(64 * 1024, 'b'));
    EXPECT_EQ(ts::readN(fd, refusal.size()), refusal);
    close(fd);
  }
}

// A body that breaks off in a malformed chunk leaves the server waiting for the rest: the
// exchange ends on both sides instead of holding them until the client gives up.
TEST_F(ProxyTest, MalformedRequestBodyEndsTheExchange) {
  std::promise<std::string> seen;
  ts::TcpServer origin([&](int fd) { seen.set_value(ts::readAll(fd)); });
  auto port = startPort(record("noproxy", ""));
  int fd = clientOf(port->Port());
  ASSERT_GE(fd, 0);
  ts::writeAll(fd, "POST http://" + origin.addr() +
                       "/p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\nzz\r\n");
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0);
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(got.get().ends_with("\r\n\r\n5\r\nhello\r\n"));
  close(fd);
}

// An origin that ignores "Connection: close" keeps its connection after the answer: the exchange
// ends where the answer's framing says, and what the origin sends behind it never reaches the
// client. The client, which sent its next request right behind the first, is told by the answer
// that the connection ends with it, so that it knows to send that request again.
TEST_F(ProxyTest, AnswerFromAnOriginThatStaysOpenEndsAtItsFraming) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    // What the origin sends after the answer, and whether it then closes.
    std::string behind;
    bool closes;
    // The answer as the client gets it.
    std::string shown;
  };
  const std::string hugeChunkLine = std::string(200'000, '0');
  const Case cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\n",
       false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"chunked with trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n!\r\n"
       "0\r\nX-Sum: 6\r\n\r\n",
       "5\r\nextra\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-Sum: 6\r\n\r\n"},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", "abc", false,
       "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n", "abc",
       false, "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"continue first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "junk", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"keeps alive", "GET",
       "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\nKeep-Alive: timeout=5,\r\n max=100\r\n"
       "Content-Length: 2\r\n\r\nok",
       "junk", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"keeps alive, old version", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\nX-A: b\r\n\r\nok", "junk",
       false, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX-A: b\r\nConnection: close\r\n\r\nok"},
      // Keep-alive as some clients read it: in Proxy-Connection, or in a later header.
      {"proxy keep-alive, old version", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nok", "junk",
       false, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"close, then keep-alive, old version", "GET",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 2\r\nConnection: keep-alive\r\n"
       "\r\nok",
       "junk", false, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      // Answers that already end the connection are passed on as they are.
      {"says close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       "junk", false, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"old version", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "junk", false,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nall of it", "", true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it"},
      // Answers whose framing does not parse are carried as before, until the origin closes.
      {"broken chunk size", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "more", true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n"},
      {"huge chunk line", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hugeChunkLine,
       "5\r\nhello\r\n0\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           hugeChunkLine},
      {"nul in a header", "GET", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 1\r\n\r\nx"s,
       "yz", true, "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 1\r\n\r\nx"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TcpServer origin([&](int fd) {
      auto head = readRequest(fd);
      // Sent apart, so the relay meets the answer's end both inside a read and at its edge.
      ts::writeAll(fd, c.answer);
      ts::writeAll(fd, c.behind);
      if (!c.closes) ts::readAll(fd);
    });
    for (const char* protocol : {"noproxy", "http"}) {
      SCOPED_TRACE(protocol);
      // As origin itself, or as the HTTP upstream the request is forwarded to.
      auto port = startPort(record(protocol, protocol == "http"s ? origin.addr() : ""));
      int fd = clientOf(port->Port());
      ASSERT_GE(fd, 0);
      std::string body = c.method == "POST"s ? "Content-Length: 4\r\n\r\nbody" : "\r\n";
      std::string request =
          c.method + " http://"s + origin.addr() + "/p HTTP/1.1\r\nHost: x\r\n" + body;
      // Two requests in one write, as a client that pipelines sends them.
      ts::writeAll(fd, request + request);
      std::string want = c.closes ? c.shown + c.behind : c.shown;
      // The client keeps its side open, as one that would reuse the connection does.
      EXPECT_EQ(ts::readAll(fd), want);
      close(fd);
    }
  }
}

// A client that sends its next request while the answer still streams gets that answer alone;
// the next request goes nowhere.
TEST_F(ProxyTest, RequestSentWhileTheAnswerStreamsIsNotMixedIn) {
  std::promise<void> secondSent;
  auto sent = secondSent.get_future().share();
  std::promise<std::string> behind;
  ts::TcpServer origin([&](int fd) {
    readRequest(fd);
    ts::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
    sent.wait();
    ts::writeAll(fd, "def");
    behind.set_value(ts::readAll(fd));
  });
  auto port = startPort(record("noproxy", ""));
  int fd = clientOf(port->Port());
  ASSERT_GE(fd, 0);
  std::string request = "GET http://" + origin.addr() + "/p HTTP/1.1\r\nHost: x\r\n\r\n";
  ts::writeAll(fd, request);
  EXPECT_EQ(ts::readUntil(fd, "abc"),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabc");
  ts::writeAll(fd, request);
  secondSent.set_value();
  EXPECT_EQ(ts::readAll(fd), "def");
  close(fd);
  auto got = behind.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "");
}

// A reason phrase is optional, and some upstreams send none, not even the space before it.
TEST_F(ProxyTest, BytesBehindTheConnectAnswerAreDelivered) {
  for (std::string status :
       {"HTTP/1.1 200 Connection established", "HTTP/1.1 200", "HTTP/1.0 200 "}) {
    SCOPED_TRACE(status);
    ts::TcpServer upstream([&](int fd) {
      ts::readUntil(fd, "\r\n\r\n");
      ts::writeAll(fd, status + "\r\n\r\nEARLY");
      ts::writeAll(fd, ts::readAll(fd));
    });
    auto got = runSync([&]() -> asio::awaitable<std::string> {
      directDialer d(record("http", upstream.addr()));
      auto c = co_await d.Dial("tcp", "target.test:443");
      if (!c) co_return c.error().text();
      co_await (*c)->write_all("LATE");
      (void)(*c)->shutdown_send();
      std::string all;
      std::array<char, 64> buf;
      while (auto n = co_await (*c)->read_some(buf)) all.append(buf.data(), *n);
      co_return all;
    }());
    EXPECT_EQ(got, "EARLYLATE");
  }
}

// The upstream's reason phrase reaches the error, and so a log line for every client: a long one
// is cut, and nothing in it may break that line or reorder what it shows.
TEST_F(ProxyTest, ConnectRefusalsKeepTheUpstreamsReasonShortAndEscaped) {
  struct Case {
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {"Proxy Authentication Required", "proxy returned 407 Proxy Authentication Required"},
      {std::string(60000, 'r'), "proxy returned 407 " + std::string(64, 'r') + "... (60000 bytes)"},
      {"Denied\xe2\x80\xa8"
       "2024-01-01 00:00:00|INFO|forged",
       R"(proxy returned 407 Denied\u20282024-01-01 00:00:00|INFO|forged)"},
      {"Denied \xe2\x80\xae\xd8\x9c"
       "gpj.exe\t",
       R"(proxy returned 407 Denied \u202e\u061cgpj.exe\t)"},
      // Cut inside a separator: the piece left is escaped too.
      {std::string(63, 'r') + "\xe2\x80\xa8",
       "proxy returned 407 " + std::string(63, 'r') + R"(\xe2... (66 bytes))"},
      // None given: the status's own.
      {"", "proxy returned 407 Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 40));
    ts::TcpServer upstream([&](int fd) {
      ts::readUntil(fd, "\r\n\r\n");
      ts::writeAll(fd, "HTTP/1.1 407" + (c.reason.empty() ? "" : " " + c.reason) +
                           "\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
      ts::readAll(fd);
    });
    auto r = runSync(directDialer(record("http", upstream.addr(), "alice", "s3cret-pw"))
                         .Dial("tcp", "target.test:443"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read CONNECT response: " + c.want);
  }
}

TEST_F(ProxyTest, RelayEndsWhenTheRemainingDirectionIdles) {
  // Stays open after the half-close reaches it, and says nothing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ts::TcpServer silent([released](int fd) {
    ts::readAll(fd);
    released.wait();
  });
  ts::TcpServer endsAtOnce([](int fd) {
    shutdown(fd, SHUT_WR);
    ts::readAll(fd);
  });
  auto ended = runSync([&]() -> asio::awaitable<bool> {
    auto client = co_await dialTCP(endsAtOnce.addr());
    auto upstream = co_await dialTCP(silent.addr());
    if (!client || !upstream) co_return false;
    co_await Relay(**client, **upstream, {.halfCloseIdle = std::chrono::milliseconds(50)});
    co_return true;
  }());
  EXPECT_TRUE(ended);
  release.set_value();
}

TEST_F(ProxyTest, ReadDeadlineEndsASilentRead) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ts::TcpServer silent([released](int) { released.wait(); });
  auto got = runSync([&]() -> asio::awaitable<std::string> {
    auto c = co_await dialTCP(silent.addr());
    if (!c) co_return c.error().text();
    (*c)->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    std::array<char, 8> buf;
    auto n = co_await (*c)->read_some(buf);
    co_return n ? "read" : n.error().text();
  }());
  EXPECT_EQ(got, "i/o timeout");
  release.set_value();
}

// Over loopback a connection is made within the call; elsewhere it is not, and the dial waits
// for it. A listener whose queue is full drops the first attempt, as a distant server does.
TEST_F(ProxyTest, DialWaitsForAConnectionNotMadeAtOnce) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  // Fill the queue: later attempts are dropped until it is drained.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto dialled = std::async(std::launch::async, [port] {
    return runSync([port]() -> asio::awaitable<std::string> {
      auto c = co_await dialTCP("127.0.0.1:" + std::to_string(port));
      if (!c) co_return c.error().text();
      auto w = co_await (*c)->write_all("hello");
      co_return w ? "sent" : w.error().text();
    }());
  });
  EXPECT_EQ(dialled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Drain the queue until the dial's own connection is taken and carries its bytes.
  std::string got;
  for (int i = 0; i < 8 && got.empty(); ++i) {
    int c = accept(lfd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) got = ts::readN(c, 5);
    close(c);
  }
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(dialled.get(), "sent");
  for (int fd : fillers) close(fd);
  close(lfd);
}

// Waits under a deadline, on a connection whose peer speaks after 50 ms (or never): the
// deadline ends a wait, spares one that is answered, and a caller racing the wait against its
// own timer still cancels it long before the deadline.
TEST_F(ProxyTest, DeadlinesEndWaitsAndCallersCanStillCancelThem) {
  using namespace asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  enum class Wait { Read, Readable };
  struct Case {
    const char* name;
    Wait wait;
    bool peerSpeaks;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds callerGivesUp;  // 0: never
    std::string want;
  };
  const Case cases[] = {
      {"read, silent peer", Wait::Read, false, 30ms, 0ms, "i/o timeout"},
      {"readable, silent peer", Wait::Readable, false, 30ms, 0ms, "i/o timeout"},
      {"read, peer speaks first", Wait::Read, true, 10s, 0ms, "got hi"},
      {"readable, peer speaks first", Wait::Readable, true, 10s, 0ms, "readable"},
      {"read, caller gives up", Wait::Read, false, 10s, 30ms, "caller gave up"},
      {"readable, caller gives up", Wait::Readable, false, 10s, 30ms, "caller gave up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ts::TcpServer peer([&c, released](int fd) {
      if (c.peerSpeaks) {
        std::this_thread::sleep_for(50ms);
        ts::writeAll(fd, "hi");
      }
      released.wait();
    });
    auto start = std::chrono::steady_clock::now();
    auto got = runSync([&]() -> asio::awaitable<std::string> {
      auto conn = co_await dialTCP(peer.addr());
      if (!conn) co_return conn.error().text();
      auto& tcp = dynamic_cast<TcpConn&>(**conn);
      tcp.set_read_deadline(std::chrono::steady_clock::now() + c.deadline);
      auto wait = [&]() -> asio::awaitable<std::string> {
        if (c.wait == Wait::Readable) {
          auto st = co_await tcp.wait_readable();
          co_return st ? "readable" : st.error().text();
        }
        std::array<char, 8> buf;
        auto n = co_await tcp.read_some(buf);
        co_return n ? "got " + std::string(buf.data(), *n) : n.error().text();
      };
      if (c.callerGivesUp == 0ms) co_return co_await wait();
      asio::steady_timer giveUp(co_await asio::this_coro::executor, c.callerGivesUp);
      auto r = co_await (wait() || giveUp.async_wait(asio::use_awaitable));
      co_return r.index() == 0 ? std::get<0>(r) : "caller gave up";
    }());
    EXPECT_EQ(got, c.want);
    // Not a speed check: a cancellation that did not reach the wait would hold it for 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    release.set_value();
  }
}

// Alarms set out of order, one cancelled, one whose ring sets another; the last to ring reports
// the order in which they rang.
struct AlarmScenario {
  struct Named {
    AlarmScenario* s;
    std::string name;
    std::function<void()> then;
  };
  static void ring(void* arg) {
    auto* n = static_cast<Named*>(arg);
    n->s->rang.push_back(n->name);
    if (n->then) n->then();
  }
  std::vector<std::string> rang;
  std::promise<std::vector<std::string>> finished;
  Named farN{this, "far", {}}, lateN{this, "late", [this] { finished.set_value(rang); }};
  Named earlyN{this, "early", {}}, droppedN{this, "dropped", {}};
  // Timed from the start, not from the ring: a loop that rings late (a busy machine) must still
  // ring them in this order.
  Named chainedN{this, "chained", {}},
      chainN{this, "chain", [this] { chained->set(base + std::chrono::milliseconds(45)); }};
  std::chrono::steady_clock::time_point base;
  std::optional<Alarm> far, late, early, dropped, chained, chain;

  // On the thread that runs `ex`.
  void start(const asio::any_io_executor& ex) {
    using namespace std::chrono_literals;
    for (auto [alarm, named] : {std::pair{&far, &farN},
                                {&late, &lateN},
                                {&early, &earlyN},
                                {&dropped, &droppedN},
                                {&chained, &chainedN},
                                {&chain, &chainN}}) {
      alarm->emplace(ex, &AlarmScenario::ring, named);
    }
    auto now = base = std::chrono::steady_clock::now();
    far->set(now + 10s);
    late->set(now + 80ms);
    dropped->set(now + 30ms);
    early->set(now + 20ms);
    chain->set(now + 40ms);
    dropped->cancel();
  }
  void stop() {
    far.reset(), late.reset(), early.reset(), dropped.reset(), chained.reset(), chain.reset();
  }
};

// Alarms share one timer that moves only for an alarm earlier than the one it waits for: one
// set for later must not hold back the others, and a ring may set the next alarm itself. Rung
// on a data loop right away, elsewhere through the owner's executor.
TEST(AlarmTest, RingInTimeOrderAndNeverWaitBehindALaterOne) {
  using namespace std::chrono_literals;
  const std::vector<std::string> want{"early", "chain", "chained", "late"};
  {
    SCOPED_TRACE("a data loop");
    auto& loop = dataContext();
    AlarmScenario s;
    auto got = s.finished.get_future();
    auto start = std::chrono::steady_clock::now();
    asio::post(loop, [&] { s.start(loop.get_executor()); });
    ASSERT_EQ(got.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(got.get(), want);
    // Not a speed check: an alarm held behind the far one would ring only after 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::promise<void> stopped;
    asio::post(loop, [&] {
      s.stop();
      stopped.set_value();
    });
    stopped.get_future().wait();
  }
  SCOPED_TRACE("a context of its own");
  // Outlives the context, as an object holding an alarm may.
  std::optional<Alarm> outlives;
  {
    asio::io_context ioc;
    AlarmScenario s;
    auto got = s.finished.get_future();
    auto start = std::chrono::steady_clock::now();
    s.start(ioc.get_executor());
    outlives.emplace(ioc.get_executor(), &AlarmScenario::ring, &s.farN);
    outlives->set(start + 10s);
    while (got.wait_for(0s) != std::future_status::ready && ioc.run_one_for(8s) > 0) {
    }
    ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(got.get(), want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    s.stop();
  }
  // The context is gone with an alarm still set; dropping the alarm now must not touch it.
  outlives.reset();
}

// On a context run by several threads a deadline's ring reaches its owner through the owner's
// executor, never while the owner is running elsewhere or after it is gone: many short waits
// that end at their deadline or just before it (the sanitizer build would catch a ring that
// ran into a finished wait).
TEST(AlarmTest, DeadlinesOnASharedContextRingThroughTheirOwner) {
  using namespace std::chrono_literals;
  ts::TcpServer peer([](int fd) {
    char c;
    while (read(fd, &c, 1) == 1) {
    }
  });
  std::vector<std::future<int>> runs;
  for (int t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [&] {
      return runSync([&]() -> asio::awaitable<int> {
        auto conn = co_await dialTCP(peer.addr());
        if (!conn) co_return -1;
        int timedOut = 0;
        for (int i = 0; i < 200; ++i) {
          (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 1ms);
          std::array<char, 1> b;
          auto n = co_await (*conn)->read_some(b);
          if (!n && is(n.error(), ErrTimeout)) ++timedOut;
        }
        co_return timedOut;
      }());
    }));
  }
  for (auto& r : runs) EXPECT_EQ(r.get(), 200);
}

TEST_F(ProxyTest, StopRefusesNewClientsAndLetsOpenOnesFinish) {
  ts::TcpServer echo([](int fd) {
    char c;
    while (read(fd, &c, 1) == 1) ts::writeAll(fd, std::string(1, c));
  });
  auto port = startPort(record("noproxy", ""));
  int fd = ts::connectTo(port->Port());
  ts::writeAll(fd, "CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ts::readN(fd, kConnectEstablishedResponse.size()), kConnectEstablishedResponse);
  int p = port->Port();
  port->Stop();
  EXPECT_LT(ts::connectTo(p), 0);
  ts::writeAll(fd, "x");
  EXPECT_EQ(ts::readN(fd, 1), "x");
  close(fd);
}

TEST_F(ProxyTest, DialerChoiceFollowsRegionAndProtocol) {
  struct fakeCore : Dialer {
    asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view,
                                                        std::string_view) override {
      co_return fail(Error("core dial refused"));
    }
    std::string String() const override { return "zorv(***)"; }
  };
  struct Case {
    bool overseas;
    bool core;
    std::string protocol;
    std::string want;  // description, or the Connect error
  };
  const Case cases[] = {
      {true, false, "socks5", "direct socks5://***@1.2.3.4:1080"},
      {true, false, "noproxy", "direct"},
      {false, false, "NOPROXY",
       "create dialer error: unsupported target proxy protocol: NOPROXY (only http and socks5 "
       "are supported)"},
      {false, false, "noproxy",
       "create dialer error: create vv engine failed: no vv base config "
       "available"},
      {false, true, "noproxy", "zorv(***)"},
      {false, true, " HTTP ", "http( HTTP ://***@1.2.3.4:1080) -> zorv(***)"},
      {false, true, "socks5", "zorv(***)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    vv::setRegionFlagsForTest(c.overseas, false);
    SetEngineFactory(c.core ? EngineFactory([](const config::ProxyConfig*) {
      return Result<std::unique_ptr<Dialer>>(std::make_unique<fakeCore>());
    })
                            : EngineFactory());
    TunnelManager tm(record(c.protocol, "1.2.3.4:1080", "u", "p"));
    auto d = tm.CreateDialer();
    if (d) {
      EXPECT_EQ((*d)->String(), c.want);
    } else {
      auto t = runSync(tm.Connect("a.test"));
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), c.want);
    }
  }
  vv::setRegionFlagsForTest(true, false);
  auto udp = runSync(TunnelManager(record("http", "1.2.3.4:1")).ConnectUDP("a.test:53"));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().text(), "http proxy does not support udp");
  auto fwd = runSync(TunnelManager(record("socks5", "1.2.3.4:1")).ConnectHTTPForward());
  ASSERT_FALSE(fwd);
  EXPECT_EQ(fwd.error().text(), "target proxy is not HTTP: socks5");
}

TEST_F(ProxyTest, Socks5ClientHandshakeFailures) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string wantGreeting;
    std::string answer;
    std::string wantError;
  };
  const Case cases[] = {
      {"no acceptable method", "u", "p", "\x05\x01\x02"s, "\x05\xff"s, "SOCKS5 auth method 255"},
      {"user without password", "u", "", "\x05\x01\x00"s, "\x05\x00\x05\x05\x00\x01"s,
       "SOCKS5 reply 5"},
      {"wrong version", "", "", "\x05\x01\x00"s, "\x04\x00"s, "SOCKS5 version 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string greeting;
    ts::TcpServer upstream([&](int fd) {
      auto g = ts::readN(fd, 3);
      {
        std::lock_guard lock(mu);
        greeting = g;
      }
      ts::writeAll(fd, c.answer);
      ts::readAll(fd);
    });
    auto cfg = record("socks5", upstream.addr(), c.user, c.password);
    auto r = runSync(dialSOCKS5TCP(*cfg, "a.test:80"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.wantError);
    std::lock_guard lock(mu);
    EXPECT_EQ(greeting, c.wantGreeting);
  }
}

TEST_F(ProxyTest, SocksAddressesAndRelayPlaces) {
  EXPECT_EQ(*splitSocksRelay("0.0.0.0:40000", "10.1.2.3:1080"), "10.1.2.3:40000");
  EXPECT_EQ(*splitSocksRelay("[::]:40000", "[::1]:1080"), "[::1]:40000");
  EXPECT_EQ(*splitSocksRelay("10.9.9.9:5", "10.1.2.3:1080"), "10.9.9.9:5");
  struct Case {
    std::string target;
    std::string want;  // bytes, or the error text
  };
  const Case cases[] = {
      {"1.2.3.4:80", "\x01\x01\x02\x03\x04\x00\x50"s},
      {"[::ffff:1.2.3.4]:80", "\x01\x01\x02\x03\x04\x00\x50"s},
      {"h.test:443", "\x03\x06h.test\x01\xbb"s},
      {"h.test", "invalid address h.test"},
      {"h.test:http", "invalid port http"},
      {"h.test:65536", "invalid port 65536"},
      {":80", "invalid host "},
      {std::string(256, 'a') + ":1", "invalid host " + std::string(256, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = socks5Addr(c.target);
    EXPECT_EQ(a ? *a : a.error().text(), c.want);
  }
}

TEST_F(ProxyTest, DestinationCheckFollowsRegionAndFilter) {
  vv::setRegionFlagsForTest(false, false);
  auto st = checkDestination("a.test:443");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), filter::ErrDomainNotInWhitelist));
  EXPECT_EQ(st.error().text(), "domain not in whitelist: filter not ready");
  EXPECT_TRUE(IsBlocked(st.error()));
  EXPECT_FALSE(IsBlocked(Error("dial failed")));
  SetDomainFilter(std::make_shared<AllowListFilter>(std::set<std::string>{"a.test"}));
  EXPECT_TRUE(checkDestination("A.test:443"));
  EXPECT_FALSE(checkDestination("b.test:443"));
  vv::setRegionFlagsForTest(true, false);
  EXPECT_TRUE(checkDestination("b.test:443"));
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Open sockets only: a relay keeps a pipe per thread once it has moved bytes.
size_t openSockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Sockets of this host whose local port is `port`, the listener left out: connections the port
// has not accepted yet or not closed (CLOSE-WAIT).
int connectionsOnPort(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state;
    row >> slot >> local >> remote >> state;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state != "0A") ++n;
  }
  return n;
}

// What the open descriptors are, for a failure message.
std::string describeDescriptors() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "->" +
           std::filesystem::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}

// Ends the connection with a reset instead of a FIN.
void closeWithReset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The socket of this process whose peer is `peer` (a client's local address), or -1.
int socketWithPeer(const sockaddr_in& peer) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && len == sizeof a &&
        a.sin_family == AF_INET && a.sin_port == peer.sin_port &&
        a.sin_addr.s_addr == peer.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

// Small answers go out at once (no Nagle delay behind an unacknowledged one) and a client that
// vanishes is found out, from the moment a connection is accepted, before it has sent a byte.
TEST_F(ProxyTest, AcceptedClientsHaveNoDelayAndKeepAlive) {
  using namespace std::chrono_literals;
  auto port = startPort(record("noproxy", ""));
  int fd = ts::connectTo(port->Port());
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  int served = -1;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       served < 0 && std::chrono::steady_clock::now() < until;)
    served = socketWithPeer(local);
  ASSERT_GE(served, 0) << describeDescriptors();
  auto option = [&](int level, int name) {
    int v = 0;
    socklen_t n = sizeof v;
    EXPECT_EQ(getsockopt(served, level, name, &v, &n), 0);
    return v;
  };
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  close(fd);
}

TEST_F(ProxyTest, ClientsThatLeaveEarlyFreeTheirDescriptors) {
  struct Case {
    const char* name;
    std::string sent;
    bool reset;
  };
  const Case cases[] = {
      {"no byte then FIN", "", false},
      {"no byte then RST", "", true},
      {"half a greeting", "\x05"s, false},
      {"greeting only", "\x05\x01\x00"s, false},
      {"half a SOCKS5 request",
       "\x05\x01\x00\x05\x01\x00\x03\x05"
       "ab"s,
       true},
      {"half a head", "GET http://a.test/ HTTP/1.1\r\nHo", false},
      {"half a head then RST", "CONNECT a.test:443 HTTP/1.1\r\n", true},
  };
  auto port = startPort(record("noproxy", ""));
  size_t baseline = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 50; ++i) {
      int fd = ts::connectTo(port->Port());
      ASSERT_GE(fd, 0);
      ts::writeAll(fd, c.sent);
      if (c.reset) {
        closeWithReset(fd);
      } else {
        close(fd);
      }
    }
    // A reset connection leaves /proc/net/tcp while it still waits to be accepted; one that
    // ends with a FIN stays listed until the port closes it. Connections are accepted in order,
    // so once this last one is gone every one before it has been accepted.
    close(ts::connectTo(port->Port()));
    // Every connection accepted and closed by the port, and no descriptor left behind.
    auto settled = [&] {
      return connectionsOnPort(port->Port()) == 0 && openDescriptors() <= baseline;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(connectionsOnPort(port->Port()), 0);
    EXPECT_LE(openDescriptors(), baseline) << describeDescriptors();
  }
}

// A SOCKS5 or HTTP upstream that keeps what each connection sent and how many are open. Its
// SOCKS5 side answers the greeting, then grants a request with "ok" as the target's answer.
class CountingUpstream {
 public:
  explicit CountingUpstream(bool socks) : socks_(socks) {}
  int open() const { return open_.load(); }
  int accepted() const { return server_.accepted(); }
  int port() const { return server_.port(); }
  std::string addr() const { return server_.addr(); }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve(int fd) {
    ++open_;
    std::string got;
    if (socks_) {
      got = ts::readN(fd, 3);
      if (got.size() == 3) ts::writeAll(fd, "\x05\x00"s);
      auto head = ts::readN(fd, 5);
      got += head;
      if (head.size() == 5) {
        got += ts::readN(fd, static_cast<uint8_t>(head[4]) + 2);
        ts::writeAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
      }
    }
    got += ts::readAll(fd, 4096);
    {
      std::lock_guard lock(mu_);
      received_.push_back(got);
    }
    --open_;
  }

  bool socks_;
  std::atomic<int> open_{0};
  std::mutex mu_;
  std::vector<std::string> received_;
  ts::TcpServer server_{[this](int fd) { serve(fd); }};
};

// Returns once every connection made to the upstream before the call has been accepted:
// connections are accepted in turn, and this one has been served to its end.
void waitForEarlierConnections(CountingUpstream& upstream) {
  int fd = ts::connectTo(upstream.port());
  ts::writeAll(fd, "earlier?"s);
  close(fd);
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(upstream.received(),
                               [](const std::string& got) { return got.starts_with("earlier?"); });
  }));
}

// Connects and greets as SOCKS5 clients do, waiting for the answer; the descriptor.
int greeted(int port) {
  int fd = ts::connectTo(port);
  EXPECT_GE(fd, 0);
  ts::writeAll(fd, "\x05\x01\x00"s);
  EXPECT_EQ(ts::readN(fd, 2), "\x05\x00"s);
  return fd;
}

// Client descriptors closed however the test ends: a client left open by a failed assertion would
// keep its thread's preparations, and fail the tests after it.
struct Clients {
  std::vector<int> fds;
  Clients() = default;
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  ~Clients() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

// A UDP association may last for hours: it holds no upstream connection, nor a place among a
// thread's preparations.
TEST_F(ProxyTest, UdpAssociationsKeepNoUpstreamConnectionReadiedForThem) {
  CountingUpstream upstream(true);
  auto port = startPort(record("socks5", upstream.addr()));
  // More than every data thread may hold in preparations at once.
  Clients held;
  for (int i = 0; i < 8 * (kMaxPreparedPerThread + 1); ++i) {
    int fd = greeted(port->Port());
    held.fds.push_back(fd);
    ts::writeAll(fd, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s);
    ASSERT_EQ(ts::readN(fd, 10).substr(0, 4), "\x05\x00\x00\x01"s);
  }
  EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }))
      << upstream.open() << " upstream connections held for associations";
  // A client that greets is still served through a readied connection, and so has one readied
  // for the next client: a dial of its own would ready none.
  int fd = greeted(port->Port());
  ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
  EXPECT_EQ(ts::readN(fd, 12), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
  close(fd);
  EXPECT_TRUE(eventually([&] { return upstream.accepted() == 2; }))
      << upstream.accepted() << ": nothing readied while the associations last";
  // The associations end before the next test: a data thread still serving them would be
  // passed over by its listeners, and given fewer clients than the others.
  for (int& h : held.fds) close(std::exchange(h, -1));
  EXPECT_TRUE(eventually([&] { return connectionsOnPort(port->Port()) == 0; }));
}

// Associations opened and dropped by the thousand, silent or sending bytes on their TCP
// connection, ended with a FIN or a reset: each gives its socket back as it ends.
TEST_F(ProxyTest, DroppedUdpAssociationsGiveTheirSocketsBack) {
  auto port = startPort(record("socks5", "127.0.0.1:" + std::to_string(ts::freePort())));
  size_t baseline = openSockets();
  for (int round = 0; round < 5; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
      int fd = ts::connectTo(port->Port());
      ts::writeAll(fd, socksConnect("\x01\x00\x00\x00\x00\x00\x00"s, 3));
      fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      ASSERT_EQ(ts::readN(fds[i], 12).substr(0, 4), "\x05\x00\x05\x00"s);
      if (i % 3 == 1) ts::writeAll(fds[i], std::string(70'000, '\0'));
      if (i % 2 == 0) {
        closeWithReset(fds[i]);
      } else {
        close(fds[i]);
      }
    }
  }
  EXPECT_TRUE(eventually([&] { return openSockets() <= baseline; })) << describeDescriptors();
  EXPECT_TRUE(eventually([&] { return connectionsOnPort(port->Port()) == 0; }));
}

// A client that greets and waits is refused, asks for an association or leaves before its target
// has passed the checks: its upstream, or the proxy core's node, never sees a connection for it.
TEST_F(ProxyTest, ClientsThatGreetOpenNoUpstreamConnectionUntilTheirTargetPasses) {
  // The proxy core of the mainland road, cut short: it readies a connection to the upstream.
  struct readyingCore : Dialer {
    std::string addr;
    std::unique_ptr<Conn> readied;
    explicit readyingCore(std::string a) : addr(std::move(a)) {}
    asio::awaitable<bool> Prepare() override {
      auto c = co_await dialTCP(addr);
      if (c) readied = std::move(*c);
      co_return bool(c);
    }
    asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view,
                                                        std::string_view) override {
      if (readied) co_return std::move(readied);
      co_return co_await dialTCP(addr);
    }
    std::string String() const override { return "core"; }
  };
  const std::string refused = "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s;
  struct Case {
    const char* name;
    // "socks5 ahead": the upstream is known to read ahead, so its greeting would go out unanswered.
    const char* protocol;
    bool overseas;
    std::string request;
    // Read before the client leaves; nothing is read when empty.
    std::string want;
  };
  const Case cases[] = {
      {"blocked name through the core", "socks5", false, domainAddr("blocked.test", 80), refused},
      {"hostile name", "socks5", true, domainAddr("x..a.test", 80), refused},
      {"hostile name, ahead", "socks5 ahead", true, domainAddr("x..a.test", 80), refused},
      {"hostile name, http", "http", true, domainAddr("x..a.test", 80), refused},
      {"udp association", "socks5", true, "\x01\x00\x00\x00\x00\x00\x00"s, ""},
      {"leaves after the greeting", "socks5", true, "", ""},
  };
  SetDomainFilter(std::make_shared<AllowListFilter>(std::set<std::string>{"a.test"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string protocol = c.protocol;
    CountingUpstream upstream(protocol != "http");
    SetEngineFactory([addr = upstream.addr()](const config::ProxyConfig*) {
      return Result<std::unique_ptr<Dialer>>(std::make_unique<readyingCore>(addr));
    });
    vv::setRegionFlagsForTest(c.overseas, false);
    auto port = startPort(record(protocol == "http" ? "http" : "socks5", upstream.addr()));
    if (protocol == "socks5 ahead") noteSocks5Pipelining(upstream.addr(), true);
    int fd = greeted(port->Port());
    if (c.request.size() == 7) {
      ts::writeAll(fd, "\x05\x03\x00"s + c.request);
      EXPECT_EQ(ts::readN(fd, 4), "\x05\x00\x00\x01"s);
    } else if (!c.request.empty()) {
      ts::writeAll(fd, "\x05\x01\x00"s + c.request);
      EXPECT_EQ(ts::readAll(fd), c.want);
    }
    close(fd);
    waitForEarlierConnections(upstream);
    EXPECT_EQ(upstream.accepted(), 1) << "an upstream connection was made for the client";
  }
}

// Clients that greet and then wait, more than every data thread may hold in preparations, open no
// upstream connection; once they name their targets each is served.
TEST_F(ProxyTest, ClientsThatOnlyGreetOpenNoUpstreamConnections) {
  CountingUpstream upstream(true);
  auto port = startPort(record("socks5", upstream.addr()));
  const int clients = kMaxPreparedPerThread * 8 + 40;
  Clients greeters;
  for (int i = 0; i < clients; ++i) greeters.fds.push_back(greeted(port->Port()));
  waitForEarlierConnections(upstream);
  EXPECT_EQ(upstream.accepted(), 1);
  for (int& fd : greeters.fds) {
    ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
    EXPECT_EQ(ts::readN(fd, 12), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
    close(std::exchange(fd, -1));
  }
  // Besides, each thread that served a request readies one connection for its next client.
  int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  EXPECT_GE(upstream.accepted(), 1 + clients);
  EXPECT_LE(upstream.accepted(), 1 + clients + threads);
}

TEST_F(ProxyTest, UpstreamThatRefusesTheReadiedLoginIsAskedOnce) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"wrong login", "\x05\x02\x01\x01"s},
      {"no acceptable method", "\x05\xff"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TcpServer upstream([&](int fd) {
      ts::readN(fd, 3);
      ts::writeAll(fd, c.answer.substr(0, 2));
      if (c.answer.size() > 2) {
        ts::readN(fd, 2 + 5 + 1 + 6);
        ts::writeAll(fd, c.answer.substr(2));
      }
      ts::readAll(fd, 4096);
    });
    auto port = startPort(record("socks5", upstream.addr(), "alice", "wrong!"));
    int fd = greeted(port->Port());
    ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
    EXPECT_EQ(ts::readAll(fd), "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s);
    close(fd);
    EXPECT_EQ(upstream.accepted(), 1);
  }
}

TEST_F(ProxyTest, UpstreamThatDropsTheWaitingConnectionIsDialledAgain) {
  struct Case {
    const char* name;
    // What the upstream does with the connection readied for the client.
    std::string first;
  };
  const Case cases[] = {
      {"socks5 closes after its greeting", "\x05\x00"s},
      {"socks5 closes at once", ""},
  };
  for (const auto& c : cases) {
    for (bool readsAhead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (readsAhead ? ", greeting sent ahead" : ""));
      std::atomic<int> n{0};
      ts::TcpServer upstream([&](int fd) {
        if (n++ == 0) {
          ts::readN(fd, 3);
          ts::writeAll(fd, c.first);
          shutdown(fd, SHUT_RDWR);
          return;
        }
        ts::readN(fd, 3);
        ts::writeAll(fd, "\x05\x00"s);
        auto head = ts::readN(fd, 5);
        ts::readN(fd, static_cast<uint8_t>(head[4]) + 2);
        ts::writeAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
      });
      auto port = startPort(record("socks5", upstream.addr()));
      noteSocks5Pipelining(upstream.addr(), readsAhead);
      int fd = greeted(port->Port());
      ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
      EXPECT_EQ(ts::readAll(fd), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
      close(fd);
      EXPECT_EQ(n.load(), 2);
    }
  }
}

// A dead upstream (whose connects time out only after minutes) must cost a client one connect
// wait, not a readied one and then a dial of its own.
TEST_F(ProxyTest, ReadiedConnectionToAnUnreachableUpstreamAnswersItsFailure) {
  const std::string down = "127.0.0.1:" + std::to_string(ts::freePort());
  for (const char* protocol : {"socks5", "http"}) {
    SCOPED_TRACE(protocol);
    auto answer = runSync([cfg = record(protocol, down)]() -> asio::awaitable<std::string> {
      auto owner = std::make_shared<int>();
      auto prepared = PreparedDial::Take(co_await asio::this_coro::executor, cfg, owner);
      if (!prepared) co_return "nothing readied";
      auto c = co_await prepared->Finish("a.test:80");
      if (!c) co_return "dial again";
      co_return *c ? "connected" : (*c).error().text();
    }());
    EXPECT_NE(answer.find("proxy " + down), std::string::npos) << answer;
  }
}

// An upstream that takes the connection but never answers its greeting costs a client one
// handshake timeout, not the readied connection's and then a dial of its own.
TEST_F(ProxyTest, UpstreamSilentOnTheReadiedGreetingIsWaitedForOnce) {
  constexpr auto kTimeout = std::chrono::milliseconds(600);
  setHandshakeTimeoutForTest(kTimeout);
  struct Restore {
    ~Restore() { setHandshakeTimeoutForTest(std::chrono::seconds(30)); }
  } restore;
  ts::TcpServer silent([](int fd) { ts::readAll(fd); });
  auto port = startPort(record("socks5", silent.addr()));
  auto start = std::chrono::steady_clock::now();
  int fd = greeted(port->Port());
  ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
  EXPECT_EQ(ts::readAll(fd), "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s);
  auto waited = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_LT(waited, 2 * kTimeout);
}

// The connection readied ahead for a later client is not that client's wait: if its greeting
// times out after the client took it, the client dials afresh instead of failing.
TEST_F(ProxyTest, ReadiedAheadConnectionSilentOnItsGreetingIsDialledAgain) {
  constexpr auto kTimeout = std::chrono::milliseconds(600);
  setHandshakeTimeoutForTest(kTimeout);
  struct Restore {
    ~Restore() { setHandshakeTimeoutForTest(std::chrono::seconds(30)); }
  } restore;
  // Serves every connection but the second, the one readied after the first client.
  std::atomic<int> seen{0};
  ts::TcpServer upstream([&seen](int fd) {
    if (++seen == 2) {
      ts::readAll(fd);
      return;
    }
    if (ts::readN(fd, 3).size() != 3 || !ts::writeAll(fd, "\x05\x00"s)) return;
    auto head = ts::readN(fd, 5);
    if (head.size() != 5 || ts::readN(fd, size_t(uint8_t(head[4])) + 2).empty()) return;
    ts::writeAll(fd, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01x"s);
  });
  auto port = startPort(record("socks5", upstream.addr()));
  for (int client = 1; client <= 2; ++client) {
    SCOPED_TRACE(client);
    int fd = greeted(port->Port());
    ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
    EXPECT_EQ(ts::readAll(fd), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00x"s);
    close(fd);
  }
  EXPECT_GE(upstream.accepted(), 3);
}

TEST_F(ProxyTest, ListenersLoopKeepsNewConnectionsUntilItServesSeveral) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one data loop only";
  auto& home = dataContext();
  std::vector<DataPlace> held;
  while (held.size() < 64 && &DataPlace::choose(home) == &home) held.emplace_back(home);
  // Sequential clients stay on the thread that accepted them; a busy one hands over.
  EXPECT_GE(held.size(), 1u);
  EXPECT_LT(held.size(), 64u);
  EXPECT_NE(&DataPlace::choose(home), &home);
  // Ended connections no longer count.
  held.clear();
  EXPECT_EQ(&DataPlace::choose(home), &home);
}

// A SOCKS5 upstream that holds its method answer until the request has come too (or a while
// has passed): whether the request came ahead of it tells how the engine greeted.
class AheadUpstream {
 public:
  // How many connections had their next bytes in before any answer went out.
  int sawAhead() const { return sawAhead_.load(); }
  int accepted() const { return server_.accepted(); }
  std::string addr() const { return server_.addr(); }

 private:
  static bool more(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
  }

  void serve(int fd) {
    bool login = ts::readN(fd, 3) == "\x05\x01\x02"s;
    bool ahead = more(fd);
    if (login && ahead) {
      ts::readN(fd, 2 + 5 + 1 + 2);
      ahead = more(fd);
      ts::writeAll(fd, "\x05\x02\x01\x00"s);
    } else if (login) {
      ts::writeAll(fd, "\x05\x02"s);
      ts::readN(fd, 2 + 5 + 1 + 2);
      ts::writeAll(fd, "\x01\x00"s);
    } else {
      ts::writeAll(fd, "\x05\x00"s);
    }
    if (ahead) ++sawAhead_;
    auto head = ts::readN(fd, 5);
    if (head.size() == 5) {
      ts::readN(fd, static_cast<uint8_t>(head[4]) + 2);
      ts::writeAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
    }
    ts::readAll(fd, 4096);
  }

  std::atomic<int> sawAhead_{0};
  ts::TcpServer server_{[this](int fd) { serve(fd); }};
};

TEST_F(ProxyTest, UpstreamKnownToReadAheadGetsTheRequestWithoutAWait) {
  struct Case {
    const char* name;
    bool readsAhead;
    const char* user;
  };
  const Case cases[] = {
      {"reads ahead", true, ""},
      {"reads ahead, login", true, "alice"},
      {"step by step", false, ""},
      {"step by step, login", false, "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AheadUpstream upstream;
    auto cfg = record("socks5", upstream.addr(), c.user, *c.user ? "pw" : "");
    auto port = testing::startPort(cfg);
    noteSocks5Pipelining(upstream.addr(), c.readsAhead);
    for (bool waits : {true, false}) {
      // A client that waits for the greeting's answer is served through a readied connection;
      // one that sends its request along gets a dial of its own.
      int fd = waits ? greeted(port->Port()) : ts::connectTo(port->Port());
      ts::writeAll(fd,
                   (waits ? ""s : "\x05\x01\x00"s) + "\x05\x01\x00"s + domainAddr("a.test", 80));
      EXPECT_EQ(ts::readN(fd, waits ? 12 : 14),
                (waits ? ""s : "\x05\x00"s) + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
      close(fd);
    }
    // The first client's request answered, a connection is readied for the next one.
    ASSERT_TRUE(eventually([&] { return upstream.accepted() == 3; }));
    EXPECT_EQ(upstream.sawAhead(), c.readsAhead ? 2 : 0);
  }
}

// Under the mainland policy a client that waits for the greeting's answer is served through the
// proxy core's readied connection, and the next client one readied during its exchange; a core
// that readies nothing, or whose readied connection is gone, is dialled as before.
TEST_F(ProxyTest, CoreConnectionsAreReadiedForClientsThatWaitForEachAnswer) {
  ts::TcpServer echo([](int fd) {
    char c;
    while (read(fd, &c, 1) == 1) ts::writeAll(fd, std::string(1, c));
  });
  // Static: a readied dialer may outlive the case that made it on a data thread.
  static std::atomic<int> prepares, readiedDials, freshDials;
  static std::string origin;
  // What the core was asked, in turn: "p" to ready a connection, "d" to dial one.
  static std::mutex orderMu;
  static std::string order;
  origin = echo.addr();
  struct fakeCore : Dialer {
    bool readies, drops, readied = false;
    fakeCore(bool r, bool d) : readies(r), drops(d) {}
    static void note(char step) {
      std::lock_guard lock(orderMu);
      order += step;
    }
    asio::awaitable<bool> Prepare() override {
      ++prepares;
      note('p');
      readied = readies;
      co_return readies;
    }
    asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view,
                                                        std::string_view) override {
      ++(readied ? readiedDials : freshDials);
      note('d');
      if (readied && drops) co_return fail(Error(ErrEOF));
      co_return co_await dialTCP(origin);
    }
    std::string String() const override { return "zorv(***)"; }
  };
  struct Case {
    const char* name;
    bool readies, drops;
    int wantPrepares, wantReadied, wantFresh;
    // Empty: not checked.
    std::string wantOrder;
  };
  const int clients = 3;
  const Case cases[] = {
      // Each client's connection was readied; one more waits for the next client. The next
      // client's is readied only once this client's request is out.
      {"readied", true, false, clients + 1, clients, 0, "pdpdpdp"},
      {"nothing readied", false, false, clients, 0, clients, ""},
      // A readied connection that fails is not replaced before another has served.
      {"readied ones are gone", true, true, clients, clients, clients, ""},
  };
  vv::setRegionFlagsForTest(false, false);
  SetDomainFilter(std::make_shared<AllowListFilter>(std::set<std::string>{"a.test"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepares = readiedDials = freshDials = 0;
    {
      std::lock_guard lock(orderMu);
      order.clear();
    }
    SetEngineFactory([readies = c.readies, drops = c.drops](const config::ProxyConfig*) {
      return Result<std::unique_ptr<Dialer>>(std::make_unique<fakeCore>(readies, drops));
    });
    auto port = startPort(record("socks5", "127.0.0.1:1"));
    for (int i = 0; i < clients; ++i) {
      int fd = greeted(port->Port());
      ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80) + "x");
      EXPECT_EQ(ts::readN(fd, 11), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00x"s);
      close(fd);
    }
    EXPECT_TRUE(eventually([&] { return prepares == c.wantPrepares; })) << prepares;
    EXPECT_EQ(readiedDials, c.wantReadied);
    EXPECT_EQ(freshDials, c.wantFresh);
    if (!c.wantOrder.empty()) {
      std::lock_guard lock(orderMu);
      EXPECT_EQ(order, c.wantOrder);
    }
  }
}

TEST_F(ProxyTest, ClientsOneAfterAnotherFindTheirUpstreamAlreadyGreeted) {
  AheadUpstream upstream;
  auto port = testing::startPort(record("socks5", upstream.addr()));
  noteSocks5Pipelining(upstream.addr(), true);
  const int clients = 4;
  for (int i = 0; i < clients; ++i) {
    int fd = greeted(port->Port());
    ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
    EXPECT_EQ(ts::readN(fd, 12), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
    close(fd);
  }
  // Each client after the first took the connection readied after the one before, and one
  // waits for the next: a connection readied and then dropped unused would count twice.
  ASSERT_TRUE(eventually([&] { return upstream.accepted() >= clients + 1; }));
  EXPECT_EQ(upstream.accepted(), clients + 1);
  // Only the first client's was readied once that client had named its target, and sent its
  // greeting ahead of the request; the others had time to be greeted in full before their
  // client came.
  EXPECT_EQ(upstream.sawAhead(), 1);
}

// A SOCKS5 upstream that asks for a login and refuses it on its `refuse`-th connection; it
// grants requests with "ok" as the target's answer.
class LoginUpstream {
 public:
  explicit LoginUpstream(int refuse) : refuse_(refuse) {}
  int accepted() const { return server_.accepted(); }
  std::string addr() const { return server_.addr(); }
  // When the refusal went out, once it has.
  std::optional<std::chrono::steady_clock::time_point> refusedAt() {
    std::lock_guard lock(mu_);
    return refusedAt_;
  }

 private:
  void serve(int fd) {
    int n = ++seen_;
    if (ts::readN(fd, 3) != "\x05\x01\x02"s) return;
    ts::writeAll(fd, "\x05\x02"s);
    auto user = ts::readN(fd, 2);
    if (user.size() != 2) return;
    ts::readN(fd, static_cast<uint8_t>(user[1]));
    auto password = ts::readN(fd, 1);
    if (password.size() != 1) return;
    ts::readN(fd, static_cast<uint8_t>(password[0]));
    if (n == refuse_) {
      ts::writeAll(fd, "\x01\x01"s);
      std::lock_guard lock(mu_);
      refusedAt_ = std::chrono::steady_clock::now();
      return;
    }
    ts::writeAll(fd, "\x01\x00"s);
    auto head = ts::readN(fd, 5);
    if (head.size() != 5) return;
    ts::readN(fd, static_cast<uint8_t>(head[4]) + 2);
    ts::writeAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
    ts::readAll(fd, 4096);
  }

  int refuse_;
  std::atomic<int> seen_{0};
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> refusedAt_;
  ts::TcpServer server_{[this](int fd) { serve(fd); }};
};

// What was readied for a next client that does not come is let go after the hold: a held
// connection is closed and its socket given back, a refused login is asked anew.
TEST_F(ProxyTest, ConnectionsReadiedForClientsThatNeverComeAreLetGoAfterTheirHold) {
  CountingUpstream upstream(true);
  LoginUpstream refusesSecond(2);
  auto port = testing::startPort(record("socks5", upstream.addr()));
  auto loginPort = testing::startPort(record("socks5", refusesSecond.addr(), "alice", "pw"));
  noteSocks5Pipelining(upstream.addr(), false);
  noteSocks5Pipelining(refusesSecond.addr(), false);
  size_t baseline = openSockets();
  auto served = [](int p) {
    int fd = greeted(p);
    ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
    auto answer = ts::readN(fd, 12);
    close(fd);
    return answer == "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s;
  };
  EXPECT_TRUE(served(port->Port()));
  EXPECT_TRUE(served(loginPort->Port()));
  // The clients' connections are gone; the ones readied for the next clients wait, and the
  // second upstream has refused its login.
  ASSERT_TRUE(eventually([&] { return upstream.accepted() == 2 && upstream.open() == 1; }));
  ASSERT_TRUE(eventually([&] { return refusesSecond.refusedAt().has_value(); }));
  auto until = std::chrono::steady_clock::now() + kPreparedHold + std::chrono::seconds(3);
  while ((upstream.open() > 0 || openSockets() > baseline) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(upstream.open(), 0);
  EXPECT_LE(openSockets(), baseline) << describeDescriptors();
  // Held as long as a connection would be, the refusal is not answered after that.
  std::this_thread::sleep_until(*refusesSecond.refusedAt() + kPreparedHold +
                                std::chrono::milliseconds(500));
  EXPECT_TRUE(served(loginPort->Port()));
}

// Clients that leave early through a SOCKS5 upstream, where served clients get an upstream
// connection readied for the next client: every upstream connection but the one waiting for the
// next client is closed, and the sockets come back.
TEST_F(ProxyTest, ClientsThatLeaveEarlyCloseTheUpstreamConnectionsReadiedForThem) {
  CountingUpstream upstream(true);
  auto port = startPort(record("socks5", upstream.addr()));
  size_t baseline = openSockets();
  auto serve = [&] {
    int fd = greeted(port->Port());
    ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
    EXPECT_EQ(ts::readN(fd, 12), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
    close(fd);
  };
  const std::string departures[] = {
      "",
      "\x05"s,
      "\x05\x01\x00"s,
      "\x05\x01\x00\x05\x01\x00\x03\x05"
      "ab"s,
      "\x05\x01\x00\x05\x01\x00\x03\x07"
      "a\0b.com\x00\x50"s,
  };
  serve();
  for (const auto& sent : departures) {
    for (bool reset : {false, true}) {
      for (int i = 0; i < 40; ++i) {
        int fd = ts::connectTo(port->Port());
        ts::writeAll(fd, sent);
        if (reset) {
          closeWithReset(fd);
        } else {
          close(fd);
        }
      }
    }
    serve();
  }
  // The connection readied for the next client has both its ends in this process.
  auto settled = [&] { return upstream.open() <= 1 && openSockets() <= baseline + 2; };
  EXPECT_TRUE(eventually(settled))
      << "upstream connections open: " << upstream.open() << "; " << describeDescriptors();
}

TEST_F(ProxyTest, FirstConnectionToAnUpstreamFindsOutWhetherItReadsAhead) {
  CountingUpstream upstream(true);
  auto port = testing::startPort(record("socks5", upstream.addr()));
  int fd = greeted(port->Port());
  ts::writeAll(fd, "\x05\x01\x00"s + domainAddr("a.test", 80));
  EXPECT_EQ(ts::readN(fd, 12), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00ok"s);
  close(fd);
  // The probe asks for a UDP association in one write; this upstream reads it step by step
  // and answers, so it counts as reading ahead.
  ASSERT_TRUE(eventually([&] { return socks5Pipelining(upstream.addr()).has_value(); }));
  EXPECT_EQ(socks5Pipelining(upstream.addr()), std::optional<bool>(true));
  // The client's, the probe's and the one readied for the next client.
  EXPECT_TRUE(eventually([&] { return upstream.accepted() == 3; })) << upstream.accepted();
}

// Lets every host under ".allowed.test" through, as the pattern ".*\.allowed\.test" does.
class SuffixFilter : public DomainFilter {
 public:
  Status CheckTarget(std::string_view target) const override {
    if (ExtractHost(target).ends_with(".allowed.test")) return {};
    return fail(Error(filter::ErrDomainNotInWhitelist));
  }
};

TEST_F(ProxyTest, HostileNamesAreRefusedBeforeFilterAndDial) {
  ts::TcpServer upstream([](int fd) { ts::readAll(fd, 4096); });
  // The proxy core of the mainland road, cut short: it goes straight to the upstream.
  struct toUpstream : Dialer {
    std::string addr;
    explicit toUpstream(std::string a) : addr(std::move(a)) {}
    asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view,
                                                        std::string_view) override {
      co_return co_await dialTCP(addr);
    }
    std::string String() const override { return "core"; }
  };
  SetEngineFactory([&](const config::ProxyConfig*) {
    return Result<std::unique_ptr<Dialer>>(std::make_unique<toUpstream>(upstream.addr()));
  });
  SetDomainFilter(std::make_shared<SuffixFilter>());
  // 254 bytes in labels of at most 63.
  const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(49, 'd') + ".allowed.test";
  const std::string socksRefused = "\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s;
  struct Case {
    const char* name;
    std::string request;
    std::string_view want;
  };
  const Case cases[] = {
      {"socks5 NUL", socksConnect(domainAddr("localhost\0.allowed.test"s, 80)), socksRefused},
      {"socks5 CR/LF", socksConnect(domainAddr("x.allowed.test\r\nX-Evil: 1\r\n.allowed.test", 80)),
       socksRefused},
      {"socks5 254+ bytes", socksConnect(domainAddr(longName, 80)), socksRefused},
      {"socks5 empty label", socksConnect(domainAddr("x..allowed.test", 80)), socksRefused},
      {"socks5 blank", socksConnect(domainAddr("a b.allowed.test", 80)), socksRefused},
      {"connect host:port:suffix", "CONNECT localhost:80:.allowed.test HTTP/1.1\r\n\r\n",
       kBadRequestResponse},
      {"connect 254+ bytes", "CONNECT " + longName + ":443 HTTP/1.1\r\n\r\n", kBadRequestResponse},
      {"connect empty label", "CONNECT x..allowed.test:443 HTTP/1.1\r\n\r\n", kBadRequestResponse},
      {"get # before @", "GET http://evil.test#@x.allowed.test/ HTTP/1.1\r\n\r\n",
       kBadRequestResponse},
      {"get backslash before @", "GET http://evil.test\\@x.allowed.test/ HTTP/1.1\r\n\r\n",
       kBadRequestResponse},
      {"get 60 KB name",
       "GET http://" + std::string(60'000, 'a') + ".allowed.test/ HTTP/1.1\r\n\r\n",
       kBadRequestResponse},
  };
  for (bool overseas : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (overseas ? " overseas" : " mainland"));
      vv::setRegionFlagsForTest(overseas, false);
      for (const char* protocol : {"socks5", "http"}) {
        auto port = startPort(record(protocol, upstream.addr()));
        EXPECT_EQ(exchange(port->Port(), c.request), c.want);
      }
    }
  }
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_F(ProxyTest, HostileNameFromAWaitingClientNeverReachesTheUpstream) {
  const std::string names[] = {"localhost\0.a.test"s, "x.a.test\r\nX-Evil: 1\r\n.a.test",
                               "x..a.test", std::string(254, 'a')};
  // "socks5 ahead": the upstream is known to read ahead, so its greeting goes out unanswered.
  for (std::string protocol : {"socks5", "socks5 ahead", "http"}) {
    CountingUpstream upstream(protocol != "http");
    auto port = startPort(record(protocol == "http" ? "http" : "socks5", upstream.addr()));
    if (protocol == "socks5 ahead") noteSocks5Pipelining(upstream.addr(), true);
    for (const auto& name : names) {
      SCOPED_TRACE(protocol + " " + name);
      int fd = greeted(port->Port());
      ts::writeAll(fd, "\x05\x01\x00"s + domainAddr(name, 80));
      EXPECT_EQ(ts::readAll(fd), "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s);
      close(fd);
    }
    EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }));
    for (const auto& got : upstream.received()) {
      EXPECT_TRUE(got.empty() || got == "\x05\x01\x00"s) << got;
    }
  }
}

// A DNS server that takes every query and never answers.
class SilentDNS {
 public:
  SilentDNS() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[512];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1 && recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
      }
    });
  }
  ~SilentDNS() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST_F(ProxyTest, LookupsThatNeverAnswerDelayNoOtherConnection) {
  SilentDNS dns;
  setLookupServersForTest(dns.addr());
  ts::TcpServer echo([](int fd) { ts::writeAll(fd, ts::readN(fd, 4)); });
  auto port = startPort(record("noproxy", ""));
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    int fd = ts::connectTo(port->Port());
    ts::writeAll(fd, socksConnect(domainAddr("never" + std::to_string(i) + ".test", 80)));
    waiting.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return dns.queries() >= 4; }));

  auto started = std::chrono::steady_clock::now();
  int fd = ts::connectTo(port->Port());
  ts::writeAll(fd, "CONNECT localhost:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nping");
  EXPECT_EQ(ts::readN(fd, kConnectEstablishedResponse.size() + 4),
            std::string(kConnectEstablishedResponse) + "ping");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  close(fd);
  // The four are still waiting for their names: they got the greeting answer and nothing else.
  for (int w : waiting) {
    EXPECT_EQ(ts::readN(w, 2), "\x05\x00"s);
    pollfd p{w, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(w);
  }
  setLookupServersForTest("");
}

TEST_F(ProxyTest, LookupEndsAtItsDeadline) {
  SilentDNS dns;
  setLookupServersForTest(dns.addr());
  auto got = runSync([]() -> asio::awaitable<std::string> {
    auto r = co_await lookupHost("never.test", std::chrono::milliseconds(300));
    if (r) co_return "answered";
    co_return is(r.error(), ErrTimeout) ? r.error().text() : "other: " + r.error().text();
  }());
  EXPECT_EQ(got, "lookup never.test: i/o timeout");
  setLookupServersForTest("");
}

}  // namespace
}  // namespace zorv::proxy::testing
