// "app:httpRequest" and "app:cancelHttpRequest" through the built host, against a loopback
// server that answers, hangs or sends too much.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "nativehost/host/tests/host_process.h"
#include "tests/support/peers.h"

namespace nativehost::testing {
namespace {

using nlohmann::json;
using zorv::testsupport::TcpServer;
using zorv::testsupport::TempDir;

// 3,145,728 bytes, above the 2,097,152 that HttpLimits allows by default.
constexpr std::size_t kBigBody = 3 * 1024 * 1024;

// /api/echo answers the request as JSON, /api/hang waits for the client to go, /api/big sends
// more than the host takes.
void serve(int fd, std::atomic<int>& hanging) {
  std::string head = zorv::testsupport::readUntil(fd, "\r\n\r\n");
  std::istringstream in(head);
  std::string method, target;
  in >> method >> target;
  std::size_t length = 0;
  json headers = json::object();
  // The first line read is the rest of the request line, " HTTP/1.1"; having no colon it is
  // skipped, as is the blank line that ends the head.
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case so the tests can look them up however the client spelled
    // them.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and the one space after it; the \r that getline leaves goes next, so
    // "X-Language: en\r" gives "en".
    std::string value = line.substr(colon + 2);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    headers[name] = value;
    if (name == "content-length") length = std::stoul(value);
  }
  std::string body = length ? zorv::testsupport::readN(fd, length) : "";
  std::string answer;
  if (target == "/api/hang") {
    // Counted only after the whole request is read and until the client closes, so a test that
    // sees the count knows the transfer is under way.
    ++hanging;
    zorv::testsupport::readAll(fd);
    --hanging;
    return;
  }
  std::string extra;
  if (target == "/api/big") {
    answer = std::string(kBigBody, 'b');
  } else if (target == "/api/control-bytes") {
    // Under the cap as bytes, far over the reply line once escaped.
    answer = std::string(2'000'000, '\x01');
  } else if (target == "/api/latin1") {
    // 0xE9 followed by "." is no valid UTF-8 sequence.
    extra = "Content-Disposition: attachment; filename=\"caf\xE9.txt\"\r\n";
    answer = "{}";
  } else {
    answer =
        json{{"body", body}, {"headers", headers}, {"method", method}, {"target", target}}.dump();
  }
  // Status 201 lets a test tell a forwarded status from a fixed 200. Content-Length counts the
  // bytes of the answer, so the client knows where it ends.
  zorv::testsupport::writeAll(
      fd, "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Reply: yes\r\n" + extra +
              "Connection: close\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
              answer);
}

// Gives each test its own server, home folder and host process, with the server as the host's
// service origin. Members are destroyed in reverse order: the host first, then the server whose
// handler uses hanging_, and the folder with the log last.
class HttpPipe : public ::testing::Test {
 protected:
  // The server comes first because its port is part of the origin the host gets through its
  // environment at start.
  void SetUp() override {
    server_ = std::make_unique<TcpServer>([this](int fd) { serve(fd, hanging_); });
    origin_ = "http://127.0.0.1:" + std::to_string(server_->port());
    auto env = home_env(dir_.path());
    env["QUENLARK_SERVICE_ORIGIN"] = origin_;
    host_ = HostProcess::start(env, std::nullopt, dir_.file("host.log"));
    ASSERT_TRUE(host_);
  }

  // Builds the argument array of one request. Fields in extra replace the defaults, so {{"method",
  // "POST"}} overrides GET while requestId and url stay.
  json request(const std::string& id, const std::string& url, json extra = json::object()) {
    json r{{"requestId", id}, {"url", url}, {"method", "GET"}};
    r.update(extra);
    return json::array({r});
  }

  // Polls with pauses of 1, 2, 4, 8, 16 and then 20 ms until at least n requests hang at the
  // server. Call it only for requests already sent.
  void wait_hanging(int n) {
    for (auto pause = 1ms; hanging_.load() < n; pause = std::min(pause * 2, 20ms)) {
      std::this_thread::sleep_for(pause);
    }
  }

  TempDir dir_;
  // Requests now held by /api/hang; the server's handler changes it while the test reads it, hence
  // atomic.
  std::atomic<int> hanging_{0};
  std::unique_ptr<TcpServer> server_;
  std::string origin_;
  std::unique_ptr<HostProcess> host_;
};

// The lower-case "post" must reach the server as POST, and a header whose value is not a string is
// dropped without failing the request.
TEST_F(HttpPipe, ForwardsTheRequestAndAnswersStatusHeadersAndBody) {
  auto reply = host_->call(
      "app:httpRequest",
      request("r1", origin_ + "/api/echo?x=1",
              {{"method", "post"},
               {"headers",
                {{"X-Language", "en"}, {"Content-Type", "application/json"}, {"X-Dropped", 5}}},
               {"body", R"({"a":"ü"})"}}));
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  const auto& data = reply["data"];
  EXPECT_EQ(data["status"], 201);
  EXPECT_EQ(data["headers"]["x-reply"], "yes");
  // The body is itself JSON text telling what the server saw, so it takes a parse of its own.
  auto seen = json::parse(data["body"].get<std::string>());
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/api/echo?x=1");
  EXPECT_EQ(seen["body"], R"({"a":"ü"})");
  EXPECT_EQ(seen["headers"]["x-language"], "en");
  EXPECT_FALSE(seen["headers"].contains("x-dropped"));
}

TEST_F(HttpPipe, RefusesEveryOtherOriginWithoutConnecting) {
  const auto port = std::to_string(server_->port());
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(server_->port() + 1) + "/api/echo",
      "http://localhost:" + port + "/api/echo",
      "https://127.0.0.1:" + port + "/api/echo",
      "http://user:pw@127.0.0.1:" + port + "/api/echo",
      "http://127.0.0.1:" + port + "@example.invalid/api/echo",
      "ftp://127.0.0.1:" + port + "/api/echo",
      "/api/echo",
      "http://127.0.0.1:" + port + "/api/echo\r\nX: y",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto reply = host_->call("app:httpRequest", request("r", url));
    EXPECT_EQ(reply.value("error", ""), "DESKTOP_API_ORIGIN_REJECTED");
  }
  // No connection was accepted, so each refusal came before any network traffic to this server.
  EXPECT_EQ(server_->accepted(), 0);
}

// The request may run for 60 seconds but its answer is awaited for 10, so the answer has to come
// from the cancel and not from the timeout.
TEST_F(HttpPipe, CancelledRequestAnswersHttpCancelled) {
  const auto id =
      host_->send("app:httpRequest", request("slow", origin_ + "/api/hang", {{"timeout", 60000}}));
  // Makes sure the cancel meets a running transfer; sent sooner, it could take the path of a
  // cancel that comes before its request.
  wait_hanging(1);
  auto cancel = host_->call("app:cancelHttpRequest", json::array({"slow"}));
  EXPECT_EQ(cancel.value("ok", false), true);
  auto reply = host_->reply(id, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("error", ""), "HTTP_CANCELLED");
}

// The cancel names an id the host has not seen yet. It is kept, and the later request with that id
// is answered without a connection.
TEST_F(HttpPipe, CancelThatOvertakesItsRequestStillCancelsIt) {
  host_->call("app:cancelHttpRequest", json::array({"early"}));
  auto reply = host_->call("app:httpRequest", request("early", origin_ + "/api/echo"));
  EXPECT_EQ(reply.value("error", ""), "HTTP_CANCELLED");
  EXPECT_EQ(server_->accepted(), 0);
}

// The wait of 20 seconds is shorter than the default timeout of 30, so a reply in time shows that
// the request's own 300 ms were used.
TEST_F(HttpPipe, SlowServiceAnswersBusinessApiTimeout) {
  auto reply =
      host_->call("app:httpRequest", request("t", origin_ + "/api/hang", {{"timeout", 300}}), 20s);
  EXPECT_EQ(reply.value("error", ""), "BUSINESS_API_TIMEOUT");
}

// Eight quick requests and a settings call are sent while one request hangs, and each has to be
// answered before the slow one is cancelled.
TEST_F(HttpPipe, SlowRequestBlocksNeitherOtherRequestsNorOtherChannels) {
  const auto slow =
      host_->send("app:httpRequest", request("slow", origin_ + "/api/hang", {{"timeout", 60000}}));
  wait_hanging(1);
  std::vector<std::uint64_t> fast;
  for (int i = 0; i < 8; ++i) {
    fast.push_back(
        host_->send("app:httpRequest", request("f" + std::to_string(i), origin_ + "/api/echo")));
  }
  const auto settings = host_->send("settings:get", json::array());
  for (auto id : fast) {
    auto reply = host_->reply(id, 10s);
    ASSERT_TRUE(reply) << "request " << id << " waited behind the slow one";
    EXPECT_EQ((*reply)["data"]["status"], 201);
  }
  ASSERT_TRUE(host_->reply(settings, 10s));
  // The slow request is still open here, which proves the other answers did not wait for it to
  // end.
  EXPECT_EQ(hanging_.load(), 1);
  host_->call("app:cancelHttpRequest", json::array({"slow"}));
  auto reply = host_->reply(slow, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("error", ""), "HTTP_CANCELLED");
}

TEST_F(HttpPipe, ResponseOverTheCapIsRefused) {
  for (const char* path : {"/api/big", "/api/control-bytes"}) {
    SCOPED_TRACE(path);
    auto reply = host_->call("app:httpRequest", request("big", origin_ + path), 30s);
    EXPECT_EQ(reply.value("error", ""), "HTTP_RESPONSE_TOO_LARGE");
  }
}

// JSON text has to be UTF-8, so the stray byte arrives as U+FFFD, the bytes EF BF BD, and the rest
// of the header and the answer survive.
TEST_F(HttpPipe, HeaderBytesThatAreNotUtf8KeepTheAnswer) {
  auto reply = host_->call("app:httpRequest", request("latin1", origin_ + "/api/latin1"));
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply["data"]["status"], 201);
  EXPECT_EQ(reply["data"]["headers"]["content-disposition"],
            "attachment; filename=\"caf\xEF\xBF\xBD.txt\"");
}

// With every request slot held by a hanging request, a cancel is what frees one.
TEST_F(HttpPipe, CancelGetsThroughWhenEverySlotIsTaken) {
  // The 256 requests fill the host's slots and hang until they are cancelled.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 256; ++i) {
    ids.push_back(
        host_->send("app:httpRequest",
                    request("h" + std::to_string(i), origin_ + "/api/hang", {{"timeout", 20000}})));
  }
  // Once all 256 are at the server, the next request is sure to find no slot free.
  wait_hanging(256);
  auto busy = host_->call("app:httpRequest", request("one-more", origin_ + "/api/echo"));
  EXPECT_EQ(busy.value("error", ""), "NATIVE_BUSY");
  // Every slot may still be taken at the first cancel, so a cancel that needed a request slot
  // itself would get NATIVE_BUSY here.
  for (int i = 0; i < 256; ++i) {
    auto cancel = host_->call("app:cancelHttpRequest", json::array({"h" + std::to_string(i)}));
    ASSERT_EQ(cancel.value("ok", false), true) << cancel.dump();
  }
  for (auto id : ids) {
    auto r = host_->reply(id, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("error", ""), "HTTP_CANCELLED");
  }
}

// Each case is refused before a connection is made. The third lacks only its requestId, and the
// header value with a line break would otherwise add a second header line, X-B.
TEST_F(HttpPipe, MalformedRequestsAreRefused) {
  const std::pair<json, std::string> cases[] = {
      {json::array(), "INVALID_ARGUMENT"},
      {json::array({"text"}), "INVALID_ARGUMENT"},
      {json::array({{{"url", origin_ + "/api/echo"}}}), "INVALID_ARGUMENT"},
      {request("m", origin_ + "/api/echo", {{"method", "TRACE"}}), "HTTP_METHOD_UNSUPPORTED"},
      {request("m", origin_ + "/api/echo", {{"body", {{"a", 1}}}}),
       "DESKTOP_HTTP_BODY_UNSUPPORTED"},
      {request("m", origin_ + "/api/echo", {{"headers", {{"X-A", "a\r\nX-B: b"}}}}),
       "HTTP_HEADER_INVALID"},
      {request("m", origin_ + "/api/echo", {{"headers", {{"Bad Name", "a"}}}}),
       "HTTP_HEADER_INVALID"},
      {request("m", origin_ + "/api/echo", {{"timeout", -1}}), "INVALID_ARGUMENT"},
  };
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(host_->call("app:httpRequest", args).value("error", ""), code);
  }
  EXPECT_EQ(server_->accepted(), 0);
}

// The origin check holds only while the request goes out as the URL says: a Host header of the
// page's would name another site to the server (or the CDN in front of it), and framing headers
// would let the body be read as a second request. A browser never lets a page set these.
TEST_F(HttpPipe, HeadersThatRouteOrFrameTheRequestAreRefused) {
  // "HOST" stands beside "Host" because header names are the same in any case, and so must the
  // check be.
  const std::pair<std::string, std::string> headers[] = {
      {"Host", "other.example"},        {"HOST", "other.example"},    {"Content-Length", "0"},
      {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"},
      {"Upgrade", "websocket"},         {"TE", "trailers"},           {"Trailer", "X-Later"},
  };
  for (const auto& [name, value] : headers) {
    SCOPED_TRACE(name);
    auto reply =
        host_->call("app:httpRequest", request("f", origin_ + "/api/echo",
                                               {{"method", "POST"},
                                                {"headers", {{name, value}}},
                                                {"body", "GET /api/echo HTTP/1.1\r\n\r\n"}}));
    EXPECT_EQ(reply.value("error", ""), "HTTP_HEADER_INVALID") << reply.dump();
  }
  EXPECT_EQ(server_->accepted(), 0);
}

// Covers a request that succeeds and one that runs into its 200 ms timeout, since a failure may
// log other things than a success.
TEST_F(HttpPipe, LogHoldsNoHeaderBodyOrAddress) {
  const std::string secret = "Bearer s3cr3t-t0ken";
  host_->call("app:httpRequest", request("s", origin_ + "/api/echo?token=q5ery",
                                         {{"method", "POST"},
                                          {"headers", {{"Authorization", secret}}},
                                          {"body", "password=b0dy-pw"}}));
  host_->call("app:httpRequest", request("s2", origin_ + "/api/hang?token=q5ery",
                                         {{"timeout", 200}, {"body", "b0dy-pw"}}));
  // Closing the input makes the host exit; the log is read only after that, when nothing more can
  // be added to it.
  host_->close_input();
  ASSERT_TRUE(host_->wait_exit(10s));
  std::ifstream in(dir_.file("host.log"));
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* needle : {"s3cr3t", "b0dy-pw", "q5ery", "/api/"}) {
    EXPECT_EQ(log.find(needle), std::string::npos) << needle << " in the log:\n" << log;
  }
}

// "not a url" contains spaces and so gives no origin. The refusal also shows that a bad setting is
// not replaced by the built-in origin.
TEST(HttpPipeOrigin, WithoutAUsableOriginEveryRequestIsRefused) {
  TempDir dir;
  auto host = HostProcess::start({{"HOME", dir.path()}, {"QUENLARK_SERVICE_ORIGIN", "not a url"}});
  ASSERT_TRUE(host);
  auto reply =
      host->call("app:httpRequest",
                 json::array({{{"requestId", "x"}, {"url", "http://127.0.0.1:9/api/echo"}}}));
  EXPECT_EQ(reply.value("error", ""), "SERVICE_ORIGIN_NOT_CONFIGURED");
}

}  // namespace
}  // namespace nativehost::testing
