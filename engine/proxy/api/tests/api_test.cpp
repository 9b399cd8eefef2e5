/*
 * Exercises the control API at two levels. The ApiTest cases pass hand-built requests straight to
 * ApiServer::handle, while the ApiServerSocket cases start a server on a loopback port and speak
 * HTTP to it. Both put a fake manager behind the server, so a test can check the answer as well as
 * the arguments that reached the manager. The socket cases keep server and manager static, because
 * the detached thread started by serveForever goes on using them after the test body returns.
 */
#include "engine/proxy/api/api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/log/logger.h"
#include "engine/log/tests/run_log_recorder.h"

namespace zorv::api {
namespace {

// Stands in for the proxy manager: calls store their arguments in public fields and return fixed
// values, and a filled addErr, removeErr or appErr makes the matching call fail with that text.
// The fields have no lock, so the tests read them after the answer has come back.
class FakeManager : public ProxyManager {
 public:
  std::string ActiveUser() override { return user; }
  Result<int> Add(const config::ProxyConfig& p) override {
    // Stored before the error check, so `added` is set whenever the request got as far as Add,
    // even if Add then fails.
    added = p;
    if (addErr) return fail(Error(*addErr));
    return 20001;
  }
  std::vector<ProxyMapping> List(const std::string& host) override {
    listedHost = host;
    return mappings;
  }
  Result<std::vector<std::string>> ListAppWhitelist() override { return names; }
  Status Remove(int port) override {
    removed = port;
    if (removeErr) return fail(Error(*removeErr));
    return {};
  }
  Result<int> SetAppProxy(const config::ProxyConfig&) override {
    if (appErr) return fail(Error(*appErr));
    return 30000;
  }
  Result<int> SetAppProxyApps(const std::vector<std::string>& a) override {
    apps = a;
    return 30000;
  }
  Result<int> SetProxyMode(const std::string& m) override {
    // Lets a test see an exception leave the manager: the answer must be a 500 with "internal
    // error", without the exception's own text.
    if (m == "boom") throw std::runtime_error("nil map");
    mode = m;
    return 30001;
  }
  void Shutdown() override { shutdowns++; }
  Status StopAppProxy() override { return {}; }
  Status SwitchUser(const std::string& u) override {
    user = u;
    return {};
  }
  traffic::Stats TrafficStats() override {
    traffic::Stats s;
    s.DownloadBytesTotal = 4;
    s.UploadBytesTotal = 3;
    s.DownloadBytesPerSecond = 2;
    s.UploadBytesPerSecond = 1;
    return s;
  }
  Result<TunState> TunEnabled() override { return TunState{true, "wintun"}; }

  std::string user;
  std::optional<config::ProxyConfig> added;
  std::optional<std::string> addErr, removeErr, appErr;
  std::vector<ProxyMapping> mappings;
  std::vector<std::string> names, apps;
  std::string listedHost, mode;
  // Starts at -1 so that a recorded 0, which "/del_proxy" without a port produces, can be told
  // from no call at all.
  int removed = -1;
  int shutdowns = 0;
};

// Handed to handle() as the listening port; the Host value in req() has to name the same number or
// the request is answered with 403.
constexpr int kPort = 4321;

// A request that passes the guards: Host names loopback and kPort, and origin and secFetchSite
// stay absent. Tests of the guards change one of these fields.
Request req(std::string target, std::string body = "") {
  Request r;
  r.target = std::move(target);
  r.body = std::move(body);
  r.host = "127.0.0.1:4321";
  return r;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { server.SetManager(&manager); }
  // Keeps only the answer and drops `after` without running it, so a test of "/shutdown" has to
  // call handle() itself.
  Answer call(const Request& r) { return server.handle(r, kPort).answer; }
  // Declared before the server, hence destroyed after it: the server holds only a raw pointer to
  // the manager.
  FakeManager manager;
  ApiServer server;
};

TEST_F(ApiTest, AnswersCarryTheExactEnvelope) {
  struct Case {
    std::string target, body;
    int status;
    std::string want;
  };
  manager.mappings = {{20001, {"1.2.3.4:1080", "u", "p<&>", "socks5"}}};
  // The cases share one manager and run in order, so what an earlier one records stays until a
  // later one overwrites it. An explicit port=0 is refused, while a missing port reaches Remove as
  // 0. In "a%2Bb+c" the escape gives a plus sign and the bare plus a blank, hence "a+b c". The
  // number 3 and the Chinese text both name the mode "isolate".
  const Case cases[] = {
      {"/set_proxy", R"({"addr":"[::1]:1080","protocol":"socks5"})", 200,
       R"({"code":0,"message":"success","data":{"port":20001}})"},
      {"/set_proxy", R"({"ADDR":"1.2.3.4:1080","Protocol":"socks5","extra":1})", 200,
       R"({"code":0,"message":"success","data":{"port":20001}})"},
      {"/set_proxy", "", 400, R"({"code":1,"message":"invalid proxy format","data":null})"},
      {"/set_proxy", "[1]", 400, R"({"code":1,"message":"invalid proxy format","data":null})"},
      {"/set_proxy", R"({"addr":"u:pw@1.2.3.4:1080","protocol":"socks5"})", 400,
       R"({"code":1,"message":"invalid proxy format","data":null})"},
      {"/set_proxy", R"({"addr":"[a\r\nX-Injected: 1]:3128","protocol":"http"})", 400,
       R"({"code":1,"message":"invalid proxy format","data":null})"},
      {"/set_proxy", R"({"addr":"[::1%lo]:1080","protocol":"socks5"})", 400,
       R"({"code":1,"message":"invalid proxy format","data":null})"},
      {"/del_proxy?port=0", "", 400, R"({"code":1,"message":"invalid port","data":null})"},
      {"/del_proxy?port=x", "", 400, R"({"code":1,"message":"invalid port","data":null})"},
      {"/del_proxy", "", 200, R"({"code":0,"message":"success","data":null})"},
      {"/list_proxy?ip=1.2.3.4", "", 200,
       R"({"code":0,"message":"success","data":[{"port":20001,"proxy":{"addr":"1.2.3.4:1080","user_name":"u","password":"p\u003c\u0026\u003e","protocol":"socks5"}}]})"},
      {"/switch_user?user_id=a%2Bb+c", "", 200,
       R"({"code":0,"message":"success","data":{"user_id":"a+b c"}})"},
      {"/set_proxy_mode", R"({"mode": 3})", 200,
       R"({"code":0,"message":"success","data":{"mode":"isolate","port":30001}})"},
      {"/set_proxy_mode", R"({"Mode": "隔离模式"})", 200,
       R"({"code":0,"message":"success","data":{"mode":"isolate","port":30001}})"},
      {"/set_proxy_mode", "{}", 400, R"({"code":1,"message":"invalid proxy mode","data":null})"},
      {"/set_app_proxy_apps", R"({"apps":"x"})", 400,
       R"({"code":1,"message":"invalid apps format","data":null})"},
      {"/list_app_whitelist", "", 200, R"({"code":0,"message":"success","data":[]})"},
      {"/tun_enabled", "", 200,
       R"({"code":0,"message":"success","data":{"enabled":true,"name":"wintun"}})"},
      {"/traffic_stats", "", 200,
       R"({"code":0,"message":"success","data":{"download_bytes_total":4,"upload_bytes_total":3,"download_bytes_per_second":2,"upload_bytes_per_second":1}})"},
      {"/set_proxy_mode", R"({"mode":"boom"})", 500,
       R"({"code":3,"message":"internal error","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Answer a = call(req(c.target, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.body, c.want + "\n");
  }
  // The second case was the last "/set_proxy" to be accepted. The malformed ones after it must not
  // reach Add, or this would hold another address.
  EXPECT_EQ(manager.added->Addr, "1.2.3.4:1080");
  EXPECT_EQ(manager.added->Protocol, "socks5");
  EXPECT_EQ(manager.removed, 0);
  EXPECT_EQ(manager.listedHost, "1.2.3.4");
}

// Status, code and wording depend on the text of the manager's error. For "/set_app_proxy", an
// unsupported protocol is the caller's mistake (400), "no active user" passes through unchanged as
// a 500, and other text gets the prefix "failed to set app proxy: ".
TEST_F(ApiTest, ManagerErrorsMapToCodes) {
  struct Case {
    std::string target;
    // A pointer to member, so each row chooses which of the fake's error fields is filled.
    std::optional<std::string> FakeManager::*slot;
    std::string err;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"/set_proxy", &FakeManager::addErr, "no active user, call switch_user first", 500,
       R"({"code":3,"message":"failed to add proxy: no active user, call switch_user first","data":null})"},
      {"/del_proxy?port=9", &FakeManager::removeErr, "proxy port 9 does not exist", 404,
       R"({"code":2,"message":"proxy port 9 does not exist","data":null})"},
      {"/del_proxy", &FakeManager::removeErr, "delete from store: disk full", 500,
       R"({"code":3,"message":"delete from store: disk full","data":null})"},
      {"/set_app_proxy", &FakeManager::appErr, "unsupported target proxy protocol: ftp", 400,
       R"({"code":1,"message":"unsupported target proxy protocol: ftp","data":null})"},
      {"/set_app_proxy", &FakeManager::appErr, "no active user", 500,
       R"({"code":3,"message":"no active user","data":null})"},
      {"/set_app_proxy", &FakeManager::appErr, "请用管理员身份运行", 500,
       R"({"code":3,"message":"failed to set app proxy: 请用管理员身份运行","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.err);
    // A new fake for each row, so an error set for one row cannot leak into the next.
    FakeManager m;
    m.*(c.slot) = c.err;
    server.SetManager(&m);
    // An empty object decodes to a default proxy record, so the proxy routes get past decoding and
    // the manager's error decides the answer.
    Answer a = call(req(c.target, "{}"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want + "\n");
  }
}

// Each refused request breaks one rule: a foreign name, a wrong port, an address outside loopback,
// an Origin header, a cross-site fetch, or no Host at all.
TEST_F(ApiTest, RefusesBrowserRequestsAndForeignHosts) {
  auto withHost = [](std::string host) {
    Request r = req("/active_user");
    r.host = std::move(host);
    return r;
  };
  Request origin = req("/active_user");
  origin.origin = "http://evil.test";
  Request crossSite = req("/active_user");
  crossSite.secFetchSite = "cross-site";
  Request noHost = req("/active_user");
  noHost.host.reset();
  for (const Request& r : {withHost("evil.test:4321"), withHost("127.0.0.1:80"),
                           withHost("10.0.0.1:4321"), origin, crossSite, noHost}) {
    SCOPED_TRACE(r.host.value_or("(none)"));
    Answer a = call(r);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "{\"code\":1,\"message\":\"forbidden\",\"data\":null}\n");
  }
  for (const char* ok : {"localhost:4321", "127.0.0.2:4321", "LOCALHOST:4321"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(call(withHost(ok)).status, 200);
  }
}

TEST_F(ApiTest, UnknownPathIsPlainNotFoundAndMissingManagerIs503) {
  Answer a = call(req("/nope"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "404 page not found\n");

  // No SetManager call, so the manager pointer is still null; the request itself passes the guards
  // and must get a 503 instead of a crash.
  ApiServer bare;
  Answer b = bare.handle(req("/active_user"), kPort).answer;
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(b.body, "{\"code\":4,\"message\":\"manager not ready\",\"data\":null}\n");
}

TEST_F(ApiTest, ShutdownRunsOnlyAfterTheAnswer) {
  Handled h = server.handle(req("/shutdown"), kPort);
  EXPECT_EQ(manager.shutdowns, 0);
  EXPECT_EQ(h.answer.body, "{\"code\":0,\"message\":\"success\",\"data\":null}\n");
  // Asserted first because calling an empty std::function throws std::bad_function_call.
  ASSERT_TRUE(h.after);
  h.after();
  EXPECT_EQ(manager.shutdowns, 1);
}

TEST_F(ApiTest, DecodeFailureLogNeverEchoesTheBody) {
  log::RunLogRecorder logged;
  // The stray word follows directly after the password, so a parser message that quoted the text
  // read last would put the password in the log.
  call(req("/set_proxy", R"({"addr":"h:1","password":"hunter2-secret" oops})"));
  std::string text = logged.text();
  EXPECT_NE(text.find("[api] failed decode err: syntax error at byte"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(ApiTest, UserIdsThatCouldForgeLogLinesAreRefused) {
  struct Case {
    std::string query;
    bool ok;
  };
  // Besides line breaks and NUL, the refused ids hold DEL (7F), the C1 control U+0085 (C2 85), a
  // byte that never occurs in UTF-8 (FF), an overlong NUL (C0 80) and a surrogate (ED A0 80). The
  // escaped Chinese text is valid UTF-8 and has to pass.
  const Case cases[] = {
      {"u%0Aforged", false},  {"u%0D", false},       {"u%00x", false},
      {"u%FFx", false},       {"u%C0%80", false},    {"u%7F", false},
      {"u%C2%85", false},     {"u%ED%A0%80", false}, {"u%E7%94%A8%E6%88%B7", true},
      {"user-1_2.3@x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Reset for each case, so an unchanged value proves that SwitchUser was not called.
    manager.user = "before";
    Answer a = call(req("/switch_user?user_id=" + c.query));
    if (c.ok) {
      EXPECT_EQ(a.status, 200);
      EXPECT_NE(manager.user, "before");
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, R"({"code":1,"message":"invalid user_id","data":null})"
                        "\n");
      EXPECT_EQ(manager.user, "before");
    }
  }
}

// Answers one request on a fresh connection to the API: the status line and the body.
std::string askOnce(int port, const std::string& path, const std::string& body = "") {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // "Connection: close" makes the server end the stream after its answer; the read loop below
  // relies on that and does not parse a length.
  asio::write(s,
              asio::buffer("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    // The end of the stream arrives as an error code too, so this is the normal way out of the
    // loop.
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

// A manager whose application-list change waits, like one fetching the remote whitelist.
class StuckAppsManager : public FakeManager {
 public:
  Result<int> SetAppProxyApps(const std::vector<std::string>&) override {
    std::unique_lock l(mu);
    // Counted under the lock and announced, so a test can wait until enough calls are held here.
    // The count never goes down.
    ++waiting;
    changed.notify_all();
    // Waiting gives up `mu`, which lets further calls enter and be counted while this one is held.
    changed.wait(l, [&] { return released; });
    return 30000;
  }
  void release() {
    std::lock_guard l(mu);
    // Stays true, so calls that reach the manager after the release pass straight through.
    released = true;
    changed.notify_all();
  }
  std::mutex mu;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
};

// Starts `server` on an io_context of its own that serves until the process ends, like the
// engine's.
void serveForever(ApiServer& server, ProxyManager& manager) {
  server.SetManager(&manager);
  // Never deleted, since the detached thread runs it until the process ends. Start comes before
  // run() because run() returns at once when it has no work, and because callers read port() as
  // soon as this function returns.
  auto* io = new boost::asio::io_context;
  server.Start(io->get_executor());
  std::thread([io] { io->run(); }).detach();
}

TEST(ApiServerSocket, TrafficStatsAnswersWhileSlowRoutesWait) {
  static StuckAppsManager manager;
  static ApiServer server;
  serveForever(server, manager);
  ASSERT_GT(server.port(), 0);

  // More slow calls than any handler pool has threads.
  constexpr int kSlow = 40;
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < kSlow; ++i) {
    // The launch policy gives each call a thread of its own, so the requests are really
    // outstanding together. No capture is needed as `server` is static.
    slow.push_back(std::async(std::launch::async, [] {
      return askOnce(server.port(), "/set_app_proxy_apps", R"({"apps":["a.exe"]})");
    }));
  }
  {
    std::unique_lock l(manager.mu);
    // Eight held calls are enough to go on; waiting for all 40 could fail, because calls beyond
    // the pool's threads may still be queued and not yet in the manager.
    ASSERT_TRUE(
        manager.changed.wait_for(l, std::chrono::seconds(10), [] { return manager.waiting >= 8; }));
  }
  auto stats =
      std::async(std::launch::async, [] { return askOnce(server.port(), "/traffic_stats"); });
  auto tun = std::async(std::launch::async, [] { return askOnce(server.port(), "/tun_enabled"); });
  bool answered = stats.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                  tun.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Must come before the assertion: a failing ASSERT leaves the function, and the futures from
  // std::async block in their destructors until the held calls finish.
  manager.release();
  ASSERT_TRUE(answered);
  EXPECT_NE(stats.get().find("\"download_bytes_total\":4"), std::string::npos);
  EXPECT_NE(tun.get().find("wintun"), std::string::npos);
  for (auto& f : slow) EXPECT_NE(f.get().find("\"port\":30000"), std::string::npos);
}

// Over a real socket: keep-alive, the body cap and the port announcement.
TEST(ApiServerSocket, ServesKeepAliveAndCapsBodies) {
  namespace asio = boost::asio;
  static FakeManager manager;
  static ApiServer server;
  serveForever(server, manager);
  ASSERT_GT(server.port(), 0);

  asio::io_context clientIo;
  asio::ip::tcp::socket s(clientIo);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  auto exchange = [&](const std::string& request) {
    asio::write(s, asio::buffer(request));
    std::string got;
    char buf[4096];
    // The head, then as many body bytes as it announces.
    size_t headEnd;
    while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
      // This overload throws when the connection closes, so a server that drops keep-alive fails
      // the test instead of looping.
      got.append(buf, s.read_some(asio::buffer(buf)));
    }
    size_t lenAt = got.find("Content-Length: ");
    EXPECT_NE(lenAt, std::string::npos) << got;
    // Adds 4 for the blank line that ends the head; 16 is the length of "Content-Length: ". With
    // the head ending at 100 and 50 announced, the answer is complete at 154 bytes.
    size_t want = headEnd + 4 + std::stoul(got.substr(lenAt + 16));
    while (got.size() < want) got.append(buf, s.read_some(asio::buffer(buf)));
    return got;
  };
  std::string first = exchange("GET /switch_user?user_id=u1 HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  // Sent on the same socket, and it must see the user set by the first request.
  std::string second = exchange("GET /active_user HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(second.find("{\"code\":0,\"message\":\"success\",\"data\":{\"user_id\":\"u1\"}}\n"),
            std::string::npos)
      << second;
  // The announced length alone is refused; the server does not wait for the body.
  std::string third = exchange("POST /set_proxy HTTP/1.1\r\n" + host + "Content-Length: " +
                               std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n");
  EXPECT_NE(third.find("HTTP/1.1 413"), std::string::npos) << third.substr(0, 200);
  // Still empty, so the oversized request was turned away before it reached Add.
  EXPECT_FALSE(manager.added.has_value());
}

// The status code curl saw for a GET of `path`, run with `prefix` in front (another user's
// credentials); "000" when it got no answer.
std::string curlStatus(const std::string& prefix, int port, const std::string& path) {
  // The body is thrown away and only the status is printed. The quotes around the URL keep the
  // shell from treating "?" as a pattern.
  std::string cmd = prefix + " curl -s -o /dev/null -w '%{http_code}' --max-time 10 " +
                    "'http://127.0.0.1:" + std::to_string(port) + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[64];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Another account on the machine reaches the loopback port too; only the engine's own user may
// read the upstream passwords or change anything.
TEST(ApiServerSocket, RefusesConnectionsOfAnotherUser) {
  // Changing the uid with setpriv takes root, and the server then runs as uid 0, so 65534 is
  // certain to be another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  static FakeManager manager;
  static ApiServer server;
  serveForever(server, manager);
  ASSERT_GT(server.port(), 0);

  EXPECT_EQ(curlStatus("setpriv --reuid=65534 --regid=65534 --clear-groups", server.port(),
                       "/switch_user?user_id=intruder"),
            "403");
  // The status alone would not show it: the user is still empty, so the refused request changed
  // nothing.
  EXPECT_EQ(manager.user, "");
  EXPECT_EQ(curlStatus("", server.port(), "/switch_user?user_id=owner"), "200");
  EXPECT_EQ(manager.user, "owner");
}

// CPU time the whole process has used so far.
std::chrono::microseconds processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  // System time counts as well, since a loop of failing accepts spends much of its time in the
  // kernel.
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// Out of descriptors, the listener stays readable and every accept fails at once: the loop
// must wait rather than burn a core, and serve again once descriptors come back.
TEST(ApiServerSocket, OutOfDescriptorsPausesAcceptAndRecovers) {
#ifdef ZORV_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory checks need a free descriptor";
#endif
  namespace asio = boost::asio;
  static FakeManager manager;
  static ApiServer server;
  serveForever(server, manager);
  ASSERT_GT(server.port(), 0);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit drops, so it can be raised again later without privileges. A low limit
  // also keeps the number of filler files small.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client's socket is made first; the server's accept then finds no descriptor left.
  asio::io_context clientIo;
  asio::ip::tcp::socket s(clientIo);
  s.open(asio::ip::tcp::v4());
  std::vector<int> fillers;
  // Opens files until the process has no descriptor left; the failed open ends the loop.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  // Succeeds although the server cannot accept: the kernel completes the handshake and keeps the
  // connection in the listen backlog.
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
  // Gives the server time to run into the failing accept before the measurement starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto before = processCPU();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto used = processCPU() - before;

  // Descriptors and limit are restored before the CPU check, so a failure there does not leave the
  // process starved for later tests.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // A spinning accept loop would use close to the full 500 ms measured; a waiting one stays far
  // below 100 ms.
  EXPECT_LT(used, std::chrono::milliseconds(100));

  // The connection that waited in the backlog is served once descriptors are back.
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  asio::write(s,
              asio::buffer("GET /traffic_stats HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  // Reads until an error is reported, normally the end of the stream that "Connection: close"
  // brings.
  for (size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;) got.append(buf, n);
  EXPECT_NE(got.find("\"download_bytes_total\":4"), std::string::npos) << got;
}

}  // namespace
}  // namespace zorv::api
