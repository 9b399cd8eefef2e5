/*
 * Accepts TCP connections on a loopback port, works out where each was meant to go and copies
 * bytes between the client and a second connection, made directly or through the upstream dialer.
 * acceptLoop hands each socket to handle, which finds its flow entry and takes one of three paths:
 * direct, transparent (target from the flow or the first bytes) or a proxy request read as SOCKS
 * or HTTP. A task counts as setting up, then as copying; mu_ guards those counts and the dial
 * settings. EndSetups waits for setups to reach zero, so it belongs after CloseListener, while
 * KeepUntilCopied holds a relay whose connections still copy.
 */
#include "engine/appproxy/relay.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/appproxy/proc/proc.h"
#include "engine/appproxy/proc/sockets.h"
#include "engine/common/backoff.h"
#include "engine/common/socketmark.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"
#include "engine/pkg/core/sniff.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/httpserver.h"
#include "engine/proxy/socks/hostname.h"
#include "engine/proxy/socks5handshake.h"

namespace zorv::appproxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using flow::Decision;
using proxy::Conn;
using proxy::ConnWithReader;

// Errors come back as values in a tuple instead of being thrown, so a closed acceptor, a cancelled
// timer or a refused connect is handled by an ordinary test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr uint32_t kLoopbackIP = 0x7f000001;
// Each look is followed by a pause of 1 ms, so a connection without an entry is held for about 30
// ms or more before it is closed.
constexpr int kEntryLooks = 30;
constexpr auto kEntryPause = 1ms;
constexpr auto kRequestWait = 10s;
constexpr auto kDialWait = 10s;
constexpr size_t kSniffChunk = 2048;
// The most client bytes held in memory before a target is dialled: eight full chunks of 2048.
constexpr size_t kSniffMax = 16384;
// A SOCKS4 user id or SOCKS4a host name longer than this is refused.
constexpr size_t kSocks4Field = 255;

// The length is given because the reply begins with a zero byte, at which a plain C string would
// end and leave the reply empty. The second byte is the SOCKS4 result: 0x5a granted, 0x5b refused.
const std::string kSocks4Ok("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
const std::string kSocks4Fail("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);
constexpr std::string_view kHTTPOk = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kHTTPFail =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::optional<uint32_t> parseIPv4(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(s), ec);
  if (ec) return std::nullopt;
  return a.to_uint();
}

// The unrounded time decides the first case: 700 ns rounds to 1 µs but still prints as "<1µs".
// Otherwise 1500 µs prints as "1.5ms" and 2,000,000 µs as "2s".
std::string costText(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::round<std::chrono::microseconds>(d).count();
  if (d < 1us) return "<1µs";
  if (us < 1000) return fmt::format("{}µs", us);
  // Needs a text with a decimal point, where the stripping of zeros stops: "100.000" becomes
  // "100." and then "100". Without the point it would go on to "1".
  auto trimmed = [](std::string s) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  if (us < 1'000'000) return trimmed(fmt::format("{:.3f}", us / 1e3)) + "ms";
  return trimmed(fmt::format("{:.6f}", us / 1e6)) + "s";
}

std::string flowLabel(const flow::Flow& f) {
  return f.Domain.empty() ? fakedns::FormatIP(f.TargetIP) : f.Domain;
}

// ---- proxy requests ------------------------------------------------------------------------

asio::awaitable<Result<uint8_t>> readByte(Conn& c) {
  char b = 0;
  if (auto st = co_await c.read_exactly(std::span(&b, 1)); !st) co_return fail(st.error());
  co_return static_cast<uint8_t>(b);
}

// The bytes up to a zero byte, which is consumed; `tooLong` when more than `cap` come first.
asio::awaitable<Result<std::string>> readZeroEnded(Conn& c, size_t cap, std::string_view tooLong) {
  std::string s;
  for (;;) {
    auto b = co_await readByte(c);
    if (!b) co_return fail(b.error());
    if (*b == 0) co_return s;
    // Tested after the zero byte, so exactly cap bytes and their terminator are accepted; one more
    // nonzero byte is refused.
    if (s.size() == cap) co_return fail(Error(std::string(tooLong)));
    s.push_back(static_cast<char>(*b));
  }
}

// Runs the handshake up to the target but does not report success: okReply is kept for
// handleAppProxy, which sends it once the target is connected. An unsupported command or address
// type is answered here, since the caller writes nothing when reading fails.
asio::awaitable<Result<ProxyRequest>> readSOCKS5(ConnWithReader& c) {
  ProxyRequest r{.okReply = proxy::failureReply(0), .failReply = proxy::failureReply(5)};
  std::array<char, 255> b{};
  if (auto st = co_await c.read_exactly(std::span(b).first(2)); !st) co_return fail(st.error());
  // Through uint8_t, because a plain char may be signed and a count of 128 or more would turn
  // negative. The largest count, 255, just fits b.
  size_t count = static_cast<uint8_t>(b[1]);
  if (auto st = co_await c.read_exactly(std::span(b).first(count)); !st) co_return fail(st.error());
  std::string_view methods(b.data(), count);
  // No authentication is preferred to a user name and password, and 0xff says that neither was
  // offered. The choice is written even then, so the client learns why the connection ends.
  char choice = methods.contains('\x00') ? 0 : methods.contains('\x02') ? 2 : '\xff';
  const std::string chosen{'\x05', choice};
  if (auto st = co_await c.write_all(chosen); !st) co_return fail(st.error());
  if (choice == '\xff') co_return fail(Error("SOCKS5 没有可用的认证方式"));
  if (choice == 2) {
    // Any login is taken: the program is already known by its connection.
    for (int field = 0; field < 3; ++field) {
      // Field 0 is the version byte of the login and is dropped. Fields 1 and 2 are the user name
      // and password, each a length byte and that many bytes, read only to move past them.
      auto n = co_await readByte(c);
      if (!n) co_return fail(n.error());
      if (field == 0) continue;
      if (auto st = co_await c.read_exactly(std::span(b).first(*n)); !st)
        co_return fail(st.error());
    }
    if (auto st = co_await c.write_all(std::string_view("\x01\x00", 2)); !st)
      co_return fail(st.error());
  }
  // Version, command, a reserved byte and the address type, which decides how many bytes come
  // before the port.
  if (auto st = co_await c.read_exactly(std::span(b).first(4)); !st) co_return fail(st.error());
  uint8_t command = static_cast<uint8_t>(b[1]);
  uint8_t atyp = static_cast<uint8_t>(b[3]);
  if (command != 1) {
    (void)co_await c.write_all(proxy::failureReply(7));
    co_return fail(errorf("SOCKS5 只支持 CONNECT，收到命令 {}", command));
  }
  switch (atyp) {
    case 1: {
      if (auto st = co_await c.read_exactly(std::span(b).first(4)); !st) co_return fail(st.error());
      // The bytes arrive most significant first: 10, 0, 0, 1 become 0x0a000001. Each goes through
      // uint8_t so that a value above 127 does not spread its sign over the higher bits.
      r.host = fakedns::FormatIP(
          uint32_t{static_cast<uint8_t>(b[0])} << 24 | uint32_t{static_cast<uint8_t>(b[1])} << 16 |
          uint32_t{static_cast<uint8_t>(b[2])} << 8 | static_cast<uint8_t>(b[3]));
      break;
    }
    case 3: {
      auto n = co_await readByte(c);
      if (!n) co_return fail(n.error());
      if (auto st = co_await c.read_exactly(std::span(b).first(*n)); !st)
        co_return fail(st.error());
      // Raw client bytes, possibly none at all; handleAppProxy checks them with CheckTarget before
      // they reach the policy or a dialer.
      r.host.assign(b.data(), *n);
      break;
    }
    case 4: {
      asio::ip::address_v6::bytes_type v6{};
      if (auto st = co_await c.read_exactly(std::span(reinterpret_cast<char*>(v6.data()), 16)); !st)
        co_return fail(st.error());
      r.host = asio::ip::address_v6(v6).to_string();
      break;
    }
    default:
      (void)co_await c.write_all(proxy::failureReply(8));
      co_return fail(errorf("SOCKS5 地址类型无效 {}", atyp));
  }
  if (auto st = co_await c.read_exactly(std::span(b).first(2)); !st) co_return fail(st.error());
  // Network byte order: 0x01 0xbb is 1 * 256 + 187 = 443.
  r.port = static_cast<uint16_t>(static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]));
  co_return r;
}

asio::awaitable<Result<ProxyRequest>> readSOCKS4(ConnWithReader& c) {
  ProxyRequest r{.okReply = kSocks4Ok, .failReply = kSocks4Fail};
  std::array<char, 8> b{};
  if (auto st = co_await c.read_exactly(b); !st) co_return fail(st.error());
  // The user id follows the eight fixed bytes and has to be consumed even though it is not used,
  // because a SOCKS4a host name comes right after it.
  auto user = co_await readZeroEnded(c, kSocks4Field, "SOCKS4 用户 ID 过长");
  if (!user) {
    // At an end of stream there is nobody left to answer; other failures, such as an id that is
    // too long, get the refusal.
    if (!is(user.error(), proxy::ErrEOF)) (void)co_await c.write_all(r.failReply);
    co_return fail(user.error());
  }
  uint8_t command = static_cast<uint8_t>(b[1]);
  if (command != 1) {
    (void)co_await c.write_all(r.failReply);
    co_return fail(errorf("SOCKS4 只支持 CONNECT，收到命令 {}", command));
  }
  r.port = static_cast<uint16_t>(static_cast<uint8_t>(b[2]) << 8 | static_cast<uint8_t>(b[3]));
  uint32_t ip = uint32_t{static_cast<uint8_t>(b[4])} << 24 |
                uint32_t{static_cast<uint8_t>(b[5])} << 16 |
                uint32_t{static_cast<uint8_t>(b[6])} << 8 | static_cast<uint8_t>(b[7]);
  if (ip != 0 && ip < 256) {
    auto host = co_await readZeroEnded(c, kSocks4Field, "SOCKS4a 域名过长");
    if (!host) {
      if (!is(host.error(), proxy::ErrEOF)) (void)co_await c.write_all(r.failReply);
      co_return fail(host.error());
    }
    r.host = std::move(*host);
  } else {
    r.host = fakedns::FormatIP(ip);
  }
  co_return r;
}

Error headError(const Error& err) {
  if (is(err, proxy::ErrHeadTooLarge)) return Error("HTTP 代理请求过长");
  // The first byte was there, so an end of stream came inside the head.
  if (is(err, proxy::ErrEOF) || err.text() == "unexpected EOF") return Error("HTTP 代理请求不完整");
  // Parser errors are known by their category name and share one message; errors of other kinds,
  // such as a read timeout, pass through as they are.
  if (std::string_view(codeOf(err).category().name()) == "beast.http")
    return Error("HTTP 代理请求无效");
  return err;
}

// CONNECT yields a tunnel: okReply is set and forward stays empty. Other methods must carry an
// absolute http or https URL and yield a head to send on in forward. A head that cannot be read
// gets no HTTP answer; the caller logs the error and the connection closes.
asio::awaitable<Result<ProxyRequest>> readHTTP(ConnWithReader& c) {
  ProxyRequest r{.okReply = std::string(kHTTPOk), .failReply = std::string(kHTTPFail)};
  auto req = co_await proxy::ReadRequest(c, proxy::kMaxRequestHead);
  if (!req) co_return fail(headError(req.error()));
  if (equalFoldASCII(req->method, "CONNECT")) {
    auto hp = splitHost(req->target, 443);
    if (!hp) co_return fail(hp.error());
    std::tie(r.host, r.port) = std::move(*hp);
    co_return r;
  }
  std::string scheme = toLower(req->urlScheme);
  if ((scheme != "http" && scheme != "https") || req->urlHost.empty())
    co_return fail(Error("HTTP 代理请求无效"));
  auto hp = splitHost(req->urlHost, scheme == "https" ? 443 : 80);
  if (!hp) co_return fail(hp.error());
  std::tie(r.host, r.port) = std::move(*hp);
  // The client is to see the origin's own answer, so the relay adds none; handleAppProxy skips an
  // empty okReply.
  r.okReply.clear();
  // Must come before the next line, which moves the request away. The request itself is kept
  // because its body is still to be read from the client.
  r.forward = proxy::originRequestHead(*req);
  r.request = std::make_shared<proxy::HttpRequest>(std::move(*req));
  co_return r;
}

}  // namespace

// Splits "host", "host:port" and "[v6]:port". "[::1]:8080" gives "::1" and 8080, "example.com"
// gives the fallback port, and a bare "::1" has more than one colon and is taken whole as the
// host. The host is not checked here.
Result<std::pair<std::string, uint16_t>> splitHost(std::string_view target, uint16_t fallback) {
  std::string_view host = target;
  std::string_view port;
  if (target.starts_with('[')) {
    auto close = target.find(']');
    if (close == std::string_view::npos) return fail(Error("HTTP 代理请求无效"));
    // For "[::1]" the closing bracket is at 4, so 3 characters from index 1 are the address.
    host = target.substr(1, close - 1);
    std::string_view rest = target.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return fail(Error("HTTP 代理请求无效"));
      port = rest.substr(1);
      if (port.empty()) return fail(Error("HTTP 代理端口无效"));
    }
  } else if (auto colon = target.find(':');
             colon != std::string_view::npos && target.find(':', colon + 1) == target.npos) {
    // Reached only with exactly one colon, so a bare IPv6 address is not cut in two.
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    if (port.empty()) return fail(Error("HTTP 代理端口无效"));
  }
  if (port.empty()) return std::pair{std::string(host), fallback};
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The number must use up the whole text: "80a" stops early and is refused. "70000" parses but
  // fails the range, and a number too large for int sets ec.
  if (ec != std::errc{} || end != port.data() + port.size() || n < 1 || n > 65535)
    return fail(Error("HTTP 代理端口无效"));
  return std::pair{std::string(host), static_cast<uint16_t>(n)};
}

// Peeking leaves the first byte in the reader, so the chosen function still sees the whole
// request. 4 and 5 are the SOCKS version bytes, which cannot begin an HTTP method.
asio::awaitable<Result<ProxyRequest>> readProxyRequest(ConnWithReader& c) {
  auto first = co_await c.peek();
  if (!first) co_return fail(first.error());
  if (*first == 4) co_return co_await readSOCKS4(c);
  if (*first == 5) co_return co_await readSOCKS5(c);
  co_return co_await readHTTP(c);
}

namespace {

struct clientInfo {
  uint32_t pid = 0;
  std::string name;
  std::string text;  // for log lines
};

struct dialled {
  std::unique_ptr<Conn> conn;
  std::string addr;  // the address used, for log lines
};

// Coroutines run on the task group's thread, and the public methods are for other threads: they
// reach the sockets through RunOnThread and the shared values through mu_. CloseListener and
// EndSetups block, so calling them on the group's thread would stop the very work they wait for.
class localRelay final : public Relay {
 public:
  // The timer takes its executor from the member acceptor_, not from the parameter, which is
  // already moved from. This relies on acceptor_ being declared before acceptPause_.
  localRelay(RelayContext ctx, tcp::acceptor acceptor, uint16_t port)
      : ctx_(std::move(ctx)),
        acceptor_(std::move(acceptor)),
        acceptPause_(acceptor_.get_executor()),
        port_(port) {}

  Status start() {
    if (!ctx_.tasks.Spawn([this] { return acceptLoop(); })) {
      return fail(Error("relay: engine is stopping"));
    }
    accepting_ = true;
    return {};
  }

  uint16_t Port() const override { return port_; }

  // Affects later dials and endpoint checks only: a dial under way uses its own copy of the
  // function, and open connections are left alone.
  void Update(DialFunc dial, uint32_t proxyIP, uint16_t proxyPort) override {
    std::lock_guard lock(mu_);
    ctx_.dial = std::move(dial);
    ctx_.proxyIP = proxyIP;
    ctx_.proxyPort = proxyPort;
  }

  // Two steps are needed, as the loop may be waiting in either place: the close ends a pending
  // accept, and the cancel ends a backoff pause. After a pause the loop tries to accept again,
  // fails on the closed acceptor and leaves. Returns once the loop has cleared accepting_.
  void CloseListener() override {
    ctx_.tasks.RunOnThread([this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      acceptPause_.cancel();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !accepting_; });
  }

  // Closing the connections of tasks that do not copy yet makes their pending reads, writes and
  // connects fail, so the tasks return and their count falls. Tasks already copying are passed
  // over and go on.
  void EndSetups() override {
    ctx_.tasks.RunOnThread([this] {
      for (auto& [id, c] : open_) {
        if (!c.second->copying) c.first->close();
      }
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return setups_ == 0; });
  }

  size_t Copying() const override {
    std::lock_guard lock(mu_);
    return copying_;
  }

  // Unlike EndSetups this takes copying connections too and waits for nothing; each task removes
  // its own entries from open_ as it ends.
  void CloseConnections() override {
    ctx_.tasks.RunOnThread([this] {
      for (auto& [id, c] : open_) c.first->close();
    });
  }

 private:
  // One accepted connection's task: set up (its entry, request, dial) until it copies.
  class task {
   public:
    // Does not raise a count: acceptLoop did so before spawning. The destructor lowers whichever
    // count the task is in by then, so every return path is covered.
    explicit task(localRelay& r) : r_(r) {}
    ~task() { r_.count(copying ? r_.copying_ : r_.setups_, false); }
    task(const task&) = delete;
    task& operator=(const task&) = delete;
    // From here on only the connections are touched: a stop lets the copying go on.
    void copy() {
      // Both the destructor and EndSetups go by this flag: the one to pick the count to lower, the
      // other to leave the connection open.
      copying = true;
      r_.count(r_.setups_, false);
      r_.count(r_.copying_, true);
    }
    bool copying = false;

   private:
    localRelay& r_;
  };

  // The counter is a member passed by reference and changed under mu_. All waiters are woken
  // because CloseListener and EndSetups share cv_ and wait for different conditions.
  void count(size_t& n, bool up) {
    std::lock_guard lock(mu_);
    up ? ++n : --n;
    cv_.notify_all();
  }

  // Keeps a connection closable by stop while it lives, and closes it at the end unless it was
  // handed on.
  class tracked {
   public:
    // Only pointers are stored, so the connection and the task must outlive this object. Callers
    // declare it after both, and reverse destruction removes the entry first.
    tracked(localRelay& r, Conn& c, task& t) : r_(r), c_(c), id_(++r.nextID_) {
      r.open_.emplace(id_, std::pair{&c, &t});
    }
    ~tracked() {
      if (!handedOn_) c_.close();
      r_.open_.erase(id_);
    }
    // The connection outlives this scope: its new owner tracks it from here.
    void handOn() { handedOn_ = true; }
    tracked(const tracked&) = delete;
    tracked& operator=(const tracked&) = delete;

   private:
    localRelay& r_;
    Conn& c_;
    uint64_t id_;
    bool handedOn_ = false;
  };

  asio::awaitable<void> acceptLoop() {
    AcceptBackoff backoff;
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) {
        // Only the listener's close ends the loop: out of descriptors and the like, every
        // diverted connection would otherwise go unserved until the engine restarts.
        if (!acceptor_.is_open()) break;
        acceptPause_.expires_after(backoff.failed());
        co_await acceptPause_.async_wait(kTuple);
        continue;
      }
      backoff.accepted();
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      // Counted before the spawn, so EndSetups cannot miss a connection whose task has not started
      // yet. If the spawn is refused no task object exists to lower the count, and it is undone
      // below; sock is still held here so that it can be closed.
      count(setups_, true);
      // Nothing opens once stop has begun.
      if (!ctx_.tasks.Spawn([this, sock] { return handle(sock); })) {
        sock->close(ec);
        count(setups_, false);
      }
    }
    std::lock_guard lock(mu_);
    accepting_ = false;
    cv_.notify_all();
  }

  asio::awaitable<void> handle(std::shared_ptr<tcp::socket> accepted) {
    // Declared first and so destroyed last: the count falls only after this connection has been
    // closed and removed from open_.
    task t(*this);
    boost::system::error_code ec;
    auto peer = accepted->remote_endpoint(ec);
    uint16_t port = ec ? 0 : peer.port();
    uint32_t peerIP = ec || !peer.address().is_v4() ? 0 : peer.address().to_v4().to_uint();
    // Taken while accepted still owns the socket; it moves into client below, after the lookups
    // that need the handle.
    auto fd = static_cast<intptr_t>(accepted->native_handle());
    // The destination the client asked for before any address translation. If that is the relay's
    // own loopback address and port, nothing was translated and the target has to come from the
    // flow entry.
    auto bound = originalDestination(fd);
    bool translated = bound && !(bound->first == kLoopbackIP && bound->second == port_);
    // The packet path wrote the entry under the client's own port, which the translation may
    // have changed.
    if (translated && port != 0) {
      if (auto own = originalSourcePort(fd)) port = *own;
    }
    ConnWithReader client(std::make_unique<proxy::TcpConn>(std::move(*accepted)));
    tracked keep(*this, client, t);
    // Stop may have closed the open connections before this one was among them.
    if (ctx_.tasks.Stopping()) co_return;
    auto f = co_await awaitEntry(port);
    // Only what the packet path sent here is served: anything else would hand any local
    // process the user's upstream and pass by the application list.
    if (!f) {
      log::Debugf("[appproxy] 中继连接 127.0.0.1:{} 没有流表项，关闭", port);
      co_return;
    }
    if (ctx_.directClient(peerIP, port, port_)) {
      log::Warnf("[appproxy] 拒绝直接连入中继的本地连接 127.0.0.1:{}", port);
      co_return;
    }
    // A translated connection names its target itself; the entry says what to do with it.
    if (translated) {
      f->TargetIP = bound->first;
      f->TargetPort = bound->second;
    }
    // Tested before the proxy endpoint, so a flow marked for direct relay is passed through unread
    // even when its target is a proxy. For translated connections both paths see the target set
    // just above.
    if (f->Decision == Decision::RelayDirect) co_return co_await handleDirect(client, port, *f, t);
    if (isProxyEndpoint(f->TargetIP, f->TargetPort))
      co_return co_await handleAppProxy(client, port, *f, t);
    co_await handleTransparent(client, port, *f, t);
  }

  // The entry the packet path wrote for the client's port; it may land a moment after the
  // connection, and its process a moment after that.
  asio::awaitable<std::optional<flow::Flow>> awaitEntry(uint16_t port) {
    std::optional<flow::Flow> kept;
    if (port == 0) co_return kept;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int look = 0; look < kEntryLooks; ++look) {
      auto f = ctx_.flows.Lookup(port);
      if (f && (f->Decision == Decision::Proxy || f->Decision == Decision::RelayDirect) &&
          f->TargetPort != 0) {
        if (f->PID != 0) co_return f;
        // An entry without a process is usable but not final: later looks may find the process id.
        // If none does, this one is returned and clientProc searches for the owner itself.
        kept = std::move(f);
      }
      pause.expires_after(kEntryPause);
      co_await pause.async_wait(kTuple);
      if (ctx_.tasks.Stopping()) co_return std::nullopt;
    }
    co_return kept;
  }

  // Tells whether the client believes it is talking to a proxy, in which case its first bytes are
  // a proxy request. A proxyPort of 0 means that no own endpoint is set. The sysProxyHas callback
  // is called with mu_ released.
  bool isProxyEndpoint(uint32_t ip, uint16_t port) {
    {
      std::lock_guard lock(mu_);
      if (ctx_.proxyPort != 0 && ip == ctx_.proxyIP && port == ctx_.proxyPort) return true;
    }
    return ctx_.sysProxyHas && ctx_.sysProxyHas(ip, port);
  }

  // Looks up only what the flow entry lacks: the process id by port, then the name by id. A failed
  // lookup is not an error; it leaves id 0 or an empty name. The text ends with how the answer was
  // found and what it cost, as in "curl pid=12 (查端口 1.5ms)".
  clientInfo clientProc(uint16_t port, const flow::Flow& f) {
    clientInfo c{f.PID, std::string(trimSpace(f.Name)), {}};
    std::string note;
    if (c.pid != 0 && !c.name.empty()) {
      note = "已记录";
    } else if (port != 0) {
      auto start = std::chrono::steady_clock::now();
      note = "查进程名 ";
      if (c.pid == 0) {
        // The client's own socket, by its addresses where they are known: one exact lookup
        // rather than a read of the port's rows.
        c.pid = f.ClientIP != 0
                    ? ctx_.sockets.tcpOwnerExact(f.ClientIP, port, f.TargetIP, f.TargetPort, {})
                    : proc::TCPOwnerOf(port, f.TargetIP, f.TargetPort, ctx_.sockets);
        note = "查端口 ";
      }
      if (c.name.empty() && c.pid != 0) c.name = proc::ExeName(c.pid, ctx_.processes);
      note += costText(std::chrono::steady_clock::now() - start);
    } else {
      note = "无端口";
    }
    c.text = fmt::format("{} pid={} ({})", c.name.empty() ? "?" : c.name, c.pid, note);
    return c;
  }

  asio::awaitable<void> handleDirect(ConnWithReader& client, uint16_t port, const flow::Flow& f,
                                     task& t) {
    auto who = clientProc(port, f);
    auto target = co_await dialDirect(f.Domain, f.TargetIP, f.TargetPort, t);
    if (!target) {
      log::Errorf("[appproxy] 直连 {} {}:{} 失败: {}", who.text, flowLabel(f), f.TargetPort,
                  target.error());
      co_return;
    }
    // A stop may have begun during the dial. Past this point the task would count as copying,
    // which EndSetups leaves running.
    if (ctx_.tasks.Stopping()) co_return;
    tracked keep(*this, *target->conn, t);
    t.copy();
    log::Infof("[appproxy] 直连 {} -> {}:{}", who.text, target->addr, f.TargetPort);
    co_await proxy::Relay(client, *target->conn, {.counted = false});
  }

  // Serves a client that does not know of the relay, so a refusal or a failed dial simply closes
  // the connection with no reply. The policy sees the host name where one is known and the address
  // otherwise.
  asio::awaitable<void> handleTransparent(ConnWithReader& client, uint16_t port,
                                          const flow::Flow& f, task& t) {
    std::string name = f.Domain;
    std::string early;
    // Sniffing takes bytes out of the client's reader, so they are kept in early for the target. A
    // flow that already has a name skips this wait.
    if (name.empty()) std::tie(early, name) = co_await sniffDomain(client);
    // The sniffed name is the client's raw bytes: one that is no host name goes by the address,
    // or the filter, the log and the dialer would each get those bytes.
    if (!name.empty() && !socks::IsValidHost(name)) name.clear();
    std::string target = name.empty() ? fakedns::FormatIP(f.TargetIP) : name;
    auto who = clientProc(port, f);
    auto route = routeRelay(who.name, target, ctx_.policy);
    if (!route) {
      log::Errorf("[appproxy] 拒绝 {} 访问 {}:{}: {}", who.text, target, f.TargetPort,
                  route.error());
      co_return;
    }
    bool upstream = *route == Route::Upstream;
    std::unique_ptr<Conn> conn;
    if (upstream) {
      auto up = co_await dialUpstream(name, f.TargetIP, f.TargetPort);
      if (!up) {
        log::Errorf("[appproxy] 转发 {} {}:{} 失败: {}", who.text, flowLabel(f), f.TargetPort,
                    up.error());
        co_return;
      }
      log::Infof("[appproxy] 上游 {} {}:{}", who.text, target, f.TargetPort);
      conn = std::move(*up);
    } else {
      auto d = co_await dialDirect(name, f.TargetIP, f.TargetPort, t);
      if (!d) {
        log::Errorf("[appproxy] 直连 {} {}:{} 失败: {}", who.text, target, f.TargetPort, d.error());
        co_return;
      }
      log::Infof("[appproxy] 直连 {} {}:{} -> {}", who.text, target, f.TargetPort, d->addr);
      conn = std::move(d->conn);
    }
    if (ctx_.tasks.Stopping()) co_return;
    tracked keep(*this, *conn, t);
    t.copy();
    // proxy::Relay will not see these bytes, as they have already been read. They must go out
    // before it starts, or the target would miss the beginning of the stream.
    if (!early.empty()) {
      if (auto st = co_await writeTarget(*conn, early, upstream); !st) {
        log::Errorf("[appproxy] 转发 {} {}:{} 失败: {}", who.text, target, f.TargetPort,
                    st.error());
        co_return;
      }
    }
    co_await proxy::Relay(client, *conn, {.counted = upstream});
  }

  // Reads the target from the client's own proxy request, then connects and answers in the
  // client's protocol. The order is check, policy, dial, reply: up to the dial a failure can still
  // be reported with failReply.
  asio::awaitable<void> handleAppProxy(ConnWithReader& client, uint16_t port, const flow::Flow& f,
                                       task& t) {
    auto who = clientProc(port, f);
    client.set_read_deadline(std::chrono::steady_clock::now() + kRequestWait);
    auto req = co_await readProxyRequest(client);
    // One deadline of 10 s spans the whole request, however many reads it takes. It must be
    // cleared here, or a tunnel would be cut off once that time had passed.
    client.set_read_deadline(std::nullopt);
    if (!req) {
      log::Errorf("[appproxy] 转发 {} {}:{} 失败: {}", who.text, fakedns::FormatIP(f.TargetIP),
                  f.TargetPort, req.error());
      co_return;
    }
    // A host that is no name or address could slip past the filter or into the next head.
    if (auto st = socks::CheckTarget(config::JoinAddr(req->host, std::to_string(req->port))); !st) {
      (void)co_await client.write_all(req->failReply);
      // The refusal shows the target escaped; the raw text may hold line breaks.
      log::Errorf("[appproxy] 拒绝 {} 访问: {}", who.text, st.error());
      co_return;
    }
    auto route = routeRelay(who.name, req->host, ctx_.policy);
    if (!route) {
      (void)co_await client.write_all(req->failReply);
      log::Errorf("[appproxy] 拒绝 {} 访问 {}:{}: {}", who.text, req->host, req->port,
                  route.error());
      co_return;
    }
    std::string name = req->host;
    uint32_t addr = 0;
    // An IPv4 literal goes on as an address with an empty name, so dialDirect does not try to
    // resolve it and dialUpstream formats it back to text.
    if (auto v4 = parseIPv4(name)) {
      addr = *v4;
      name.clear();
    }
    bool upstream = *route == Route::Upstream;
    std::unique_ptr<Conn> conn;
    if (upstream) {
      log::Infof("[appproxy] 系统代理请求 {} {}:{} -> {}:{}", who.text,
                 fakedns::FormatIP(f.TargetIP), f.TargetPort, req->host, req->port);
      auto up = co_await dialUpstream(name, addr, req->port);
      if (!up) {
        (void)co_await client.write_all(req->failReply);
        log::Errorf("[appproxy] 转发 {} {}:{} 失败: {}", who.text, req->host, req->port,
                    up.error());
        co_return;
      }
      log::Debugf("[appproxy] 上游 {} {}:{} -> {}:{}", who.text, fakedns::FormatIP(f.TargetIP),
                  f.TargetPort, req->host, req->port);
      conn = std::move(*up);
    } else {
      auto d = co_await dialDirect(name, addr, req->port, t);
      if (!d) {
        (void)co_await client.write_all(req->failReply);
        log::Errorf("[appproxy] 直连 {} {}:{} 失败: {}", who.text, req->host, req->port, d.error());
        co_return;
      }
      log::Infof("[appproxy] 直连 {} {}:{} -> {}", who.text, req->host, req->port, d->addr);
      conn = std::move(d->conn);
    }
    if (ctx_.tasks.Stopping()) co_return;
    tracked keep(*this, *conn, t);
    t.copy();
    // Sent only now that the target is connected, since success cannot be taken back.
    if (!req->okReply.empty()) {
      if (auto st = co_await client.write_all(req->okReply); !st) co_return;
    }
    if (!req->forward) {
      // Through the buffered reader: bytes sent right behind the request go on unchanged.
      co_await proxy::Relay(client, *conn, {.counted = upstream});
      co_return;
    }
    // The rewritten head must go first; the body is then passed on piece by piece as it is read
    // from the client. The write callback counts bytes sent upstream even when a write ends in an
    // error partway.
    auto st = co_await writeTarget(*conn, *req->forward, upstream);
    if (st) {
      st = co_await req->request->writeBody(
          [&](std::span<const char> b) -> asio::awaitable<proxy::Written> {
            auto w = co_await conn->write(b);
            if (upstream && w.n > 0) traffic::globalCounter().AddUpload(static_cast<int64_t>(w.n));
            co_return w;
          });
    }
    if (!st) {
      log::Errorf("[appproxy] 转发 {} {}:{} 失败: {}", who.text, req->host, req->port, st.error());
      co_return;
    }
    // One request per exchange: the origin was asked to close after its answer, and a later
    // request on this connection must not reach this host.
    proxy::HttpAnswerEnd answerEnd(req->request->method);
    (void)co_await proxy::RelayResponse(client, *conn,
                                        {.counted = upstream, .answerEnd = &answerEnd});
  }

  // For bytes sent outside proxy::Relay, which would otherwise be absent from the upload count.
  // What was written is counted even if the write then failed.
  asio::awaitable<Status> writeTarget(Conn& target, std::string_view bytes, bool counted) {
    auto w = co_await target.write(std::span(bytes.data(), bytes.size()));
    if (counted && w.n > 0) traffic::globalCounter().AddUpload(static_cast<int64_t>(w.n));
    co_return w.status;
  }

  // The name in the connection's first bytes (TLS server name or HTTP host), and those bytes.
  asio::awaitable<std::pair<std::string, std::string>> sniffDomain(ConnWithReader& client) {
    std::string got;
    // TLS is tried first, and a TLS result of NeedMore also stands: HTTP is tried only once the
    // bytes cannot be TLS.
    auto sniff = [&] {
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size());
      auto tls = core::SniffTLS(bytes);
      if (tls.status != core::SniffStatus::NotProtocol) return tls;
      return core::SniffHTTP(bytes);
    };
    // In protocols where the server speaks first the client sends nothing yet. The deadline ends
    // that wait, and the connection goes on by address with no early bytes.
    client.set_read_deadline(std::chrono::steady_clock::now() + ctx_.sniffWait);
    std::array<char, kSniffChunk> buf;
    std::optional<core::SniffResult> found;
    bool failed = false;
    while (got.size() < kSniffMax) {
      // The last read is shortened to the room left, so got cannot pass kSniffMax. Reaching the
      // cap undecided ends the loop without a name.
      auto n = co_await client.read_some(
          std::span(buf).first(std::min(kSniffChunk, kSniffMax - got.size())));
      if (!n) {
        failed = true;
        break;
      }
      got.append(buf.data(), *n);
      auto r = sniff();
      if (r.status != core::SniffStatus::NeedMore) {
        found = std::move(r);
        break;
      }
    }
    if (failed && !got.empty()) found = sniff();
    client.set_read_deadline(std::nullopt);
    std::string name;
    if (found && found->status == core::SniffStatus::Found) name = std::move(found->name);
    // The bytes are returned even when no name was found, because the caller still has to send
    // them on.
    co_return std::pair{std::move(got), std::move(name)};
  }

  // A name takes precedence over ip: a literal is parsed and anything else is resolved. If
  // resolving fails the dial fails too, without falling back to the address passed in.
  asio::awaitable<Result<dialled>> dialDirect(std::string_view name, uint32_t ip, uint16_t port,
                                              task& t) {
    if (!name.empty()) {
      if (auto v4 = parseIPv4(name)) {
        ip = *v4;
      } else {
        auto real = co_await ctx_.fake.ResolveReal(std::string(name));
        if (!real) co_return fail(errorf("解析 {} 失败", name));
        ip = *real;
      }
    }
    // Never out through a fake address: it would come straight back here.
    if (ip == 0 || fakedns::InFakeRange(ip)) co_return fail(Error("没有真实地址"));
    auto ex = co_await asio::this_coro::executor;
    tcp::endpoint to(asio::ip::address_v4(ip), port);
    boost::system::error_code ec;
    tcp::socket s(ex);
    s.open(tcp::v4(), ec);
    if (ec) co_return fail(wrapf(Error(ec), "dial tcp4 {}:{}", fakedns::FormatIP(ip), port));
    // Done before the connect, so the mark is in place from the first packet.
    MarkSocket(s.native_handle());
    auto conn = std::make_unique<proxy::TcpConn>(std::move(s));
    // Closable by stop while it connects; none starts once stop has begun.
    if (ctx_.tasks.Stopping()) co_return fail(Error("engine is stopping"));
    tracked keep(*this, *conn, t);
    asio::steady_timer limit(ex, kDialWait);
    // Whichever ends first cancels the other. Since kTuple returns errors as values, a refused
    // connect also counts as finished and gives index 0 at once instead of waiting out the limit;
    // index 1 means that the 10 s ran out.
    auto r = co_await (conn->socket().async_connect(to, kTuple) || limit.async_wait(kTuple));
    if (r.index() == 1)
      co_return fail(errorf("dial tcp4 {}:{}: i/o timeout", fakedns::FormatIP(ip), port));
    if (auto [err] = std::get<0>(r); err)
      co_return fail(wrapf(Error(err), "dial tcp4 {}:{}", fakedns::FormatIP(ip), port));
    // Without this, the end of the scope would close the connection just made. The caller puts it
    // under a new tracked object.
    keep.handOn();
    co_return dialled{std::move(conn), fakedns::FormatIP(ip)};
  }

  asio::awaitable<Result<std::unique_ptr<Conn>>> dialUpstream(std::string_view name, uint32_t ip,
                                                              uint16_t port) {
    DialFunc dial;
    {
      std::lock_guard lock(mu_);
      // Copied so that the lock is not held across the dial, and so that Update can replace the
      // function while this call still runs its own copy.
      dial = ctx_.dial;
    }
    if (!dial) co_return fail(Error("no upstream dialer"));
    if (ctx_.tasks.Stopping()) co_return fail(Error("engine is stopping"));
    std::string host(name);
    // A name is passed on unresolved; the address is used only when there is no name. With
    // neither, the dial is refused below.
    if (host.empty() && ip != 0) host = fakedns::FormatIP(ip);
    if (host.empty()) co_return fail(Error("没有目标地址"));
    co_return co_await dial(config::JoinAddr(host, std::to_string(port)));
  }

  // mu_ guards dial, proxyIP and proxyPort, which Update replaces. The other members are not
  // reassigned after construction and are read without the lock.
  RelayContext ctx_;
  tcp::acceptor acceptor_;
  asio::steady_timer acceptPause_;
  const uint16_t port_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool accepting_ = false;
  // Tasks of accepted connections setting up and copying, guarded by mu_.
  size_t setups_ = 0;
  size_t copying_ = 0;
  // Open connections and their tasks, touched only on the task group's thread.
  std::map<uint64_t, std::pair<Conn*, task*>> open_;
  // Raised for each tracked connection on the same thread that uses open_, so it needs no lock.
  uint64_t nextID_ = 0;
};

// Relays of stopped engines whose connections still copy, each with a thread that waits for
// its task group to end and then lets both go.
class keptRelays {
 public:
  // Runs when the program ends. Closing the connections ends the copying, which lets each group's
  // Join return; a null relay means its waiter has already finished.
  ~keptRelays() {
    std::vector<std::thread> waiters;
    {
      std::lock_guard lock(mu_);
      for (auto& k : kept_) {
        if (k.relay) k.relay->CloseConnections();
        waiters.push_back(std::move(k.waiter));
      }
    }
    // Joined with mu_ free, because a waiter takes mu_ for its last step and joining under the
    // lock would hang. The threads were moved out of the list for this.
    for (auto& w : waiters) w.join();
  }

  // First sweeps out entries whose waiter is done. A null relay marks those, so the relay passed
  // in must not be null. Joining under mu_ is brief here: the waiter cleared the pointer while
  // holding mu_, so it has nothing left to wait for.
  void Add(std::shared_ptr<Relay> relay, std::shared_ptr<TaskGroup> tasks) {
    std::lock_guard lock(mu_);
    std::erase_if(kept_, [](kept& k) {
      if (k.relay) return false;
      k.waiter.join();
      return true;
    });
    TaskGroup* group = tasks.get();
    // A list keeps this reference valid while other entries come and go; the waiter uses it long
    // after Add returns.
    kept& k = kept_.emplace_back(std::move(relay), std::move(tasks));
    k.waiter = std::thread([this, group, &k] {
      // Waits without mu_, so other relays can be added meanwhile. The raw pointer stays good
      // because k.tasks owns the group until this thread resets it.
      group->Join();
      std::lock_guard lock(mu_);
      // The relay goes before the group whose io_context its listener was made on; where the
      // engine still holds them, it lets them go in that order itself.
      k.relay.reset();
      k.tasks.reset();
    });
  }

 private:
  struct kept {
    kept(std::shared_ptr<Relay> r, std::shared_ptr<TaskGroup> t)
        : relay(std::move(r)), tasks(std::move(t)) {}
    // Null once the waiter has let it go, which Add and the destructor read as finished.
    std::shared_ptr<Relay> relay;
    std::shared_ptr<TaskGroup> tasks;
    std::thread waiter;
  };

  std::mutex mu_;
  std::list<kept> kept_;
};

}  // namespace

// Listens on loopback only, with port 0 so that the system picks a free one, which is then read
// back for Port(). The acceptor is made on the group's io_context before ctx is moved into the
// relay. If the accept loop cannot start, the relay is destroyed and its listener with it.
Result<std::unique_ptr<Relay>> startRelay(RelayContext ctx) {
  tcp::acceptor acceptor(ctx.tasks.io());
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Each step above runs only if the ones before it succeeded, so ec holds the first failure.
  if (ec) return fail(wrap(Error(ec), "绑定中继端口失败"));
  uint16_t port = acceptor.local_endpoint(ec).port();
  auto relay = std::make_unique<localRelay>(std::move(ctx), std::move(acceptor), port);
  if (auto ok = relay->start(); !ok) return fail(ok.error());
  return std::unique_ptr<Relay>(std::move(relay));
}

// Takes a share of both objects and returns without waiting for the copying. The holder is created
// on the first call and lives until the program ends, when its destructor closes what is still
// open.
void KeepUntilCopied(std::shared_ptr<Relay> relay, std::shared_ptr<TaskGroup> tasks) {
  static keptRelays kept;
  kept.Add(std::move(relay), std::move(tasks));
}

}  // namespace zorv::appproxy
