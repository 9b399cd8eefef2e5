#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/common/text.h"
#include "engine/proxy/directdial.h"
#include "engine/proxy/domainfilter.h"
#include "engine/proxy/tests/testutil.h"
#include "engine/proxy/tunnelmanager.h"
#include "tests/support/peers.h"

namespace zorv::proxy::testing {
namespace {

namespace ts = zorv::testsupport;
using namespace std::string_literals;

// An HTTP origin answering every request with `body`; it remembers the last request head.
class Origin {
 public:
  explicit Origin(std::string body)
      : body_(std::move(body)), server_([this](int fd) {
          auto head = ts::readUntil(fd, "\r\n\r\n");
          {
            std::lock_guard lock(mu_);
            last_ = head;
          }
          ts::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                               "\r\nConnection: close\r\n\r\n" + body_);
        }) {}
  std::string url() const { return "http://" + server_.addr() + "/file"; }
  std::string addr() const { return server_.addr(); }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  size_t responseSize() const {
    return ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n")
               .size() +
           body_.size();
  }

 private:
  std::string body_;
  std::mutex mu_;
  std::string last_;
  ts::TcpServer server_;
};

std::string curlOut(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = ts::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class PeersTest : public DataPathTest {};

TEST_F(PeersTest, CurlThroughSocks5PortToMicrosocksCountsExactTraffic) {
  auto socks = ts::startMicrosocks("alice", "s3cret");
  ASSERT_TRUE(socks) << socks.error().text();
  Origin origin(std::string(200'000, 'd'));
  auto port = startPort(record("socks5", (*socks)->addr(), "alice", "s3cret"));
  auto body =
      curlOut({"--socks5-hostname", "127.0.0.1:" + std::to_string(port->Port()), origin.url()});
  EXPECT_EQ(body, std::string(200'000, 'd'));
  // Carried bytes only: the request up, the whole response down; no SOCKS5 reply.
  EXPECT_TRUE(eventually([&] {
    auto s = traffic::Snapshot();
    return s.UploadBytesTotal >= origin.last().size() &&
           s.DownloadBytesTotal >= origin.responseSize();
  }));
  auto s = traffic::Snapshot();
  EXPECT_EQ(s.UploadBytesTotal, origin.last().size());
  EXPECT_EQ(s.DownloadBytesTotal, origin.responseSize());
  ASSERT_TRUE(ticker_.started());
  ticker_.tick();
  s = traffic::Snapshot();
  EXPECT_EQ(s.DownloadBytesPerSecond, origin.responseSize());
  EXPECT_EQ(s.UploadBytesPerSecond, origin.last().size());
  ticker_.tick();
  s = traffic::Snapshot();
  EXPECT_EQ(s.DownloadBytesPerSecond, 0u);
  EXPECT_EQ(s.UploadBytesPerSecond, 0u);
  EXPECT_EQ(s.DownloadBytesTotal, origin.responseSize());
}

TEST_F(PeersTest, Socks5LoginIsCheckedByMicrosocks) {
  auto socks = ts::startMicrosocks("alice", "s3cret");
  ASSERT_TRUE(socks) << socks.error().text();
  ts::TcpServer echo([](int fd) {
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      ts::writeAll(fd, std::string_view(buf, static_cast<size_t>(n)));
  });
  auto good = runSync([&]() -> asio::awaitable<std::string> {
    auto c =
        co_await dialSOCKS5TCP(*record("socks5", (*socks)->addr(), "alice", "s3cret"), echo.addr());
    if (!c) co_return c.error().text();
    co_await (*c)->write_all("hi");
    std::array<char, 2> b;
    auto st = co_await (*c)->read_exactly(b);
    co_return st ? std::string(b.data(), 2) : st.error().text();
  }());
  EXPECT_EQ(good, "hi");
  auto bad = runSync(
      TunnelManager(record("socks5", (*socks)->addr(), "alice", "wrong")).Connect(echo.addr()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial " + echo.addr() + " failed: SOCKS5 auth failed");
}

TEST_F(PeersTest, TinyproxyUpstreamForwardsAndTunnels) {
  ts::TempDir dir;
  auto proxy = ts::startTinyproxy(dir, "alice", "s3cret");
  ASSERT_TRUE(proxy) << proxy.error().text();
  Origin origin("hello from origin");
  auto port = startPort(record("http", (*proxy)->addr(), "alice", "s3cret"));
  std::string local = "http://127.0.0.1:" + std::to_string(port->Port());
  // Absolute form to the upstream with its login.
  EXPECT_EQ(curlOut({"-x", local, origin.url()}), "hello from origin");
  // CONNECT through the port, then CONNECT to the upstream.
  EXPECT_EQ(curlOut({"-p", "-x", local, origin.url()}), "hello from origin");
  EXPECT_TRUE(origin.last().starts_with("GET /file HTTP/1.1\r\n")) << origin.last();

  struct Case {
    std::string password;
    std::string status;
  };
  // tinyproxy answers a wrong login 401 and a missing one 407; no password means no login.
  const Case cases[] = {{"wrong", "401 Unauthorized"}, {"", "407 Proxy Authentication Required"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = runSync(TunnelManager(record("http", (*proxy)->addr(), "alice", c.password))
                         .Connect(origin.addr()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "dial " + origin.addr() +
                                    " failed: read CONNECT response: proxy returned " + c.status);
  }
}

TEST_F(PeersTest, UdpThroughDanteAssociateReachesEcho) {
  ts::TempDir dir;
  auto dante = ts::startDante(dir);
  ASSERT_TRUE(dante) << dante.error().text();
  ts::UdpEcho echo;
  auto got = runSync([&]() -> asio::awaitable<std::string> {
    TunnelManager tm(record("socks5", (*dante)->addr()));
    auto t = co_await tm.ConnectUDP("127.0.0.1:" + std::to_string(echo.port()));
    if (!t) co_return t.error().text();
    std::string answers;
    // A reader's buffer that holds any datagram takes it whole, a small one gets a copy.
    for (size_t size : {100, 65535}) {
      for (std::string_view d : {"ping", "second datagram"}) {
        auto w = co_await t->conn->write(std::span(d.data(), d.size()));
        if (!w.status) co_return w.status.error().text();
        if (w.n != d.size()) co_return "short write";
        t->conn->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        std::vector<char> buf(size);
        auto n = co_await t->conn->read_some(buf);
        if (!n) co_return n.error().text();
        answers += std::string(buf.data(), *n) + "|";
      }
    }
    co_return answers;
  }());
  EXPECT_EQ(got, "ping|second datagram|ping|second datagram|");
}

// dante resolves 127.1, 2130706433 and 0x7f.0.0.1 to 127.0.0.1: under a whitelist of every
// name they are addresses all the same, and refused as such.
TEST_F(PeersTest, NumericAddressFormsDoNotPassAWhitelistOfEveryName) {
  ts::TempDir dir;
  auto dante = ts::startDante(dir);
  ASSERT_TRUE(dante) << dante.error().text();
  ts::TcpServer echo([](int fd) { ts::writeAll(fd, ts::readN(fd, 2)); });
  auto upstream = record("socks5", (*dante)->addr());
  // The proxy core of the mainland road, cut short: it goes straight to dante.
  struct toDante : Dialer {
    ProxyConfigPtr proxy;
    explicit toDante(ProxyConfigPtr p) : proxy(std::move(p)) {}
    asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view,
                                                        std::string_view addr) override {
      co_return co_await dialSOCKS5TCP(*proxy, addr);
    }
    std::string String() const override { return "core"; }
  };
  SetEngineFactory([&](const config::ProxyConfig*) {
    return Result<std::unique_ptr<Dialer>>(std::make_unique<toDante>(upstream));
  });
  auto engine = filter::Start([] {
    return Result<std::optional<std::vector<std::string>>>(std::vector<std::string>{"*"});
  });
  SetDomainFilter(std::make_shared<filterEngineAdapter>(engine));
  vv::setRegionFlagsForTest(false, false);
  auto port = startPort(upstream);
  auto connect = [&](const std::string& host) {
    int fd = ts::connectTo(port->Port());
    uint16_t p = static_cast<uint16_t>(echo.port());
    ts::writeAll(fd, "\x05\x01\x00\x05\x01\x00\x03"s + static_cast<char>(host.size()) + host +
                         static_cast<char>(p >> 8) + static_cast<char>(p & 0xff) + "hi");
    auto got = ts::readAll(fd);
    close(fd);
    return got;
  };
  EXPECT_TRUE(connect("localhost").ends_with("hi"));
  for (const std::string host : {"127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(connect(host), "\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s);
  }
  EXPECT_EQ(echo.accepted(), 1);
  SetDomainFilter(nullptr);
  SetEngineFactory(nullptr);
  filter::setCurrentEngineForTest(nullptr);
}

// An HTTP/1.1 origin that keeps each connection for further requests, as most servers do,
// unless the request asks it to close and it honours that.
class KeepAliveOrigin {
 public:
  explicit KeepAliveOrigin(bool honoursClose = true)
      : server_([honoursClose](int fd) {
          for (int n = 1;; ++n) {
            auto head = ts::readUntil(fd, "\r\n\r\n");
            if (head.empty()) return;
            auto path = head.substr(head.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            std::string body = "answer " + std::to_string(n) + " for " + path + "\n";
            bool close =
                honoursClose && head.find("\r\nConnection: close\r\n") != std::string::npos;
            ts::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body);
            if (close) return;
          }
        }) {}
  std::string url(std::string_view path) const {
    return "http://" + server_.addr() + std::string(path);
  }

 private:
  ts::TcpServer server_;
};

TEST_F(PeersTest, KeepAliveClientGetsEveryAnswerThroughEachUpstreamKind) {
  auto socks = ts::startMicrosocks();
  ASSERT_TRUE(socks) << socks.error().text();
  ts::TempDir dir;
  auto http = ts::startTinyproxy(dir, "alice", "s3cret");
  ASSERT_TRUE(http) << http.error().text();
  auto dante = ts::startDante(dir);
  ASSERT_TRUE(dante) << dante.error().text();
  struct Case {
    const char* name;
    ProxyConfigPtr upstream;
  };
  const Case cases[] = {
      {"socks5", record("socks5", (*socks)->addr())},
      {"dante", record("socks5", (*dante)->addr())},
      {"http", record("http", (*http)->addr(), "alice", "s3cret")},
      {"noproxy", record("noproxy", "")},
  };
  // An origin that keeps its connection although asked to close is served as promptly: the
  // answer ends where its length says.
  for (bool honoursClose : {true, false}) {
    SCOPED_TRACE(honoursClose ? "origin closes" : "origin stays open");
    KeepAliveOrigin origin(honoursClose);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto port = startPort(c.upstream);
      std::string local = "http://127.0.0.1:" + std::to_string(port->Port());
      auto r = ts::run({"curl", "-sS", "--noproxy", "", "--max-time", "10", "-x", local,
                        origin.url("/one"), origin.url("/two")});
      EXPECT_EQ(r.status, 0) << r.err;
      // Each answer comes whole and at once; each was the first on its origin connection.
      EXPECT_EQ(r.out, "answer 1 for /one\nanswer 1 for /two\n");
    }
  }
}

// The engine ends the client's connection after one answer, so every answer must say so: curl
// keeps a connection it was not told about and sends its next request on it.
TEST_F(PeersTest, CurlIsToldTheConnectionEndsAfterEachAnswer) {
  struct Case {
    const char* name;
    std::string answer;  // the origin's
    std::string path;    // under the origin; a full URL when it begins with "http"
    std::string body;
  };
  const Case cases[] = {
      {"proxy keep-alive, old version",
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nProxy-Connection: keep-alive\r\n\r\nok\n", "/p",
       "ok\nok\n"},
      {"close, then keep-alive, old version",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nConnection: keep-alive\r\n"
       "\r\nok\n",
       "/p", "ok\nok\n"},
      // The engine's own answer to a name it refuses.
      {"bad request", "", "http://x..a.test/", ""},
  };
  // What curl says of a connection it keeps, seen from a proxy that does not say it ends: its
  // absence below means the engine did.
  {
    ts::TcpServer keeps([&](int fd) {
      ts::readUntil(fd, "\r\n\r\n");
      ts::writeAll(fd, cases[0].answer);
      ts::readAll(fd);
    });
    auto r = ts::run({"curl", "-sS", "-v", "--noproxy", "", "--max-time", "10", "-x",
                      "http://" + keeps.addr(), "http://a.test/p"});
    ASSERT_TRUE(containsText(r.err, "left intact")) << r.err;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps its connection, as an origin that ignores "Connection: close" does.
    ts::TcpServer origin([&](int fd) {
      ts::readUntil(fd, "\r\n\r\n");
      ts::writeAll(fd, c.answer);
      ts::readAll(fd);
    });
    std::string url = c.path.starts_with("http") ? c.path : "http://" + origin.addr() + c.path;
    for (const char* protocol : {"noproxy", "http"}) {
      SCOPED_TRACE(protocol);
      // As origin itself, or as the HTTP upstream the request is forwarded to.
      auto port = startPort(record(protocol, protocol == "http"s ? origin.addr() : ""));
      std::string local = "http://127.0.0.1:" + std::to_string(port->Port());
      auto r = ts::run(
          {"curl", "-sS", "-v", "--noproxy", "", "--max-time", "10", "-x", local, url, url});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.body);
      EXPECT_FALSE(containsText(r.err, "left intact")) << r.err;
    }
  }
}

}  // namespace
}  // namespace zorv::proxy::testing
