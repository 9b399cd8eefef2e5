#include "engine/proxy/conn.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/resolver.h"

namespace zorv::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error ioError(const error_code& ec) {
  if (ec == asio::error::eof) return Error(ErrEOF);
  if (ec == asio::error::timed_out) return Error(ErrTimeout);
  return Error(ec);
}

template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
  return config::JoinAddr(ep.address().to_string(), std::to_string(ep.port()));
}

template <class Socket>
std::pair<std::string, std::string> endpointsOf(const Socket& s) {
  error_code ec;
  auto l = s.local_endpoint(ec);
  std::string local = ec ? std::string() : endpointText(l);
  auto r = s.remote_endpoint(ec);
  std::string remote = ec ? std::string() : endpointText(r);
  return {std::move(local), std::move(remote)};
}

// Runs `op(token)` (completing with an error code and a count) against the deadline.
template <class Op>
asio::awaitable<std::tuple<error_code, size_t>> withDeadline(const Deadline& d, Op op) {
  if (!d) co_return co_await op(kTuple);
  if (std::chrono::steady_clock::now() >= *d) co_return std::tuple{asio::error::timed_out, 0};
  asio::steady_timer timer(co_await asio::this_coro::executor, *d);
  auto r = co_await (op(kTuple) || timer.async_wait(kTuple));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return std::tuple{error_code(asio::error::timed_out), size_t{0}};
}

struct Pool {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  Pool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { ioc.run(); }).detach();
  }
};

}  // namespace

asio::io_context& ioContext() {
  // Never destroyed: its threads serve until the process ends.
  static auto* pool = new Pool;
  return pool->ioc;
}

asio::awaitable<Status> Conn::read_exactly(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_some(buf.subspan(got));
    if (!n) {
      // A stream that ends inside a unit of the protocol ended unexpectedly.
      if (got > 0 && is(n.error(), ErrEOF)) co_return fail(Error("unexpected EOF"));
      co_return fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

asio::awaitable<Status> Conn::write_all(std::string_view s) {
  auto w = co_await write(std::span(s.data(), s.size()));
  co_return w.status;
}

TcpConn::TcpConn(asio::ip::tcp::socket s) : sock_(std::move(s)) {
  error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  std::tie(local_, remote_) = endpointsOf(sock_);
}

TcpConn::~TcpConn() { close(); }

asio::awaitable<Result<size_t>> TcpConn::read_some(std::span<char> buf) {
  auto [ec, n] = co_await withDeadline(readDeadline_, [&](auto token) {
    return sock_.async_read_some(asio::buffer(buf.data(), buf.size()), token);
  });
  if (ec && n == 0) co_return fail(ioError(ec));
  co_return n;
}

asio::awaitable<Written> TcpConn::write(std::span<const char> buf) {
  auto [ec, n] = co_await withDeadline(writeDeadline_, [&](auto token) {
    return asio::async_write(sock_, asio::buffer(buf.data(), buf.size()), token);
  });
  if (ec) co_return Written{n, fail(ioError(ec))};
  co_return Written{n, {}};
}

Status TcpConn::shutdown_send() {
  error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return fail(Error(ec));
  return {};
}

void TcpConn::close() {
  error_code ec;
  sock_.close(ec);
}

std::string TcpConn::local_endpoint() const { return local_; }
std::string TcpConn::remote_endpoint() const { return remote_; }

void TcpConn::set_keep_alive() {
  error_code ec;
  sock_.set_option(asio::socket_base::keep_alive(true), ec);
}

UdpConn::UdpConn(asio::ip::udp::socket s) : sock_(std::move(s)) {
  std::tie(local_, remote_) = endpointsOf(sock_);
}

UdpConn::~UdpConn() { close(); }

asio::awaitable<Result<size_t>> UdpConn::read_some(std::span<char> buf) {
  auto [ec, n] = co_await withDeadline(readDeadline_, [&](auto token) {
    return sock_.async_receive(asio::buffer(buf.data(), buf.size()), token);
  });
  if (ec) co_return fail(ioError(ec));
  co_return n;
}

asio::awaitable<Written> UdpConn::write(std::span<const char> buf) {
  auto [ec, n] = co_await withDeadline(writeDeadline_, [&](auto token) {
    return sock_.async_send(asio::buffer(buf.data(), buf.size()), token);
  });
  if (ec) co_return Written{0, fail(ioError(ec))};
  co_return Written{n, {}};
}

void UdpConn::close() {
  error_code ec;
  sock_.close(ec);
}

std::string UdpConn::local_endpoint() const { return local_; }
std::string UdpConn::remote_endpoint() const { return remote_; }

ConnWithReader::ConnWithReader(std::unique_ptr<Conn> conn, std::string buffered)
    : conn_(std::move(conn)), buf_(std::move(buffered)) {}

asio::awaitable<Status> ConnWithReader::fill(size_t limit) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (buf_.size() >= limit) co_return fail(Error(ErrShortBuffer));
  if (readErr_) co_return fail(*readErr_);
  size_t old = buf_.size();
  size_t room = std::min(kBufferSize, limit - old);
  buf_.resize(old + room);
  auto n = co_await conn_->read_some(std::span(buf_).subspan(old, room));
  buf_.resize(old + (n ? *n : 0));
  if (!n) {
    readErr_ = n.error();
    co_return fail(n.error());
  }
  co_return Status{};
}

asio::awaitable<Result<char>> ConnWithReader::peek() {
  if (buffered().empty()) {
    if (auto st = co_await fill(); !st) co_return fail(st.error());
  }
  co_return buffered().front();
}

void ConnWithReader::consume(size_t n) {
  pos_ += std::min(n, buf_.size() - pos_);
  if (pos_ == buf_.size()) {
    // Most connections read through once the protocol is known: give the memory back.
    buf_ = std::string();
    pos_ = 0;
  }
}

asio::awaitable<Result<size_t>> ConnWithReader::read_some(std::span<char> buf) {
  if (buffered().empty()) {
    if (readErr_) co_return fail(*readErr_);
    co_return co_await conn_->read_some(buf);
  }
  size_t n = std::min(buf.size(), buffered().size());
  std::memcpy(buf.data(), buffered().data(), n);
  consume(n);
  co_return n;
}

asio::awaitable<Written> ConnWithReader::write(std::span<const char> buf) {
  co_return co_await conn_->write(buf);
}

namespace {

template <class Protocol>
asio::awaitable<Result<std::vector<typename Protocol::endpoint>>> resolve(
    std::string_view address, std::string_view network) {
  auto hp = config::SplitAddr(address);
  if (!hp) co_return fail(wrapf(hp.error(), "dial {} {}", network, address));
  unsigned short port = 0;
  const std::string& portText = hp->port;
  auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || pec != std::errc{} || end != portText.data() + portText.size())
    co_return fail(errorf("dial {} {}: unknown port", network, address));
  std::vector<typename Protocol::endpoint> eps;
  boost::system::error_code bad;
  if (auto ip = asio::ip::make_address(hp->host, bad); !bad) {
    eps.emplace_back(ip, port);
    co_return eps;
  }
  // Each lookup has its own deadline and never waits behind another one.
  auto addrs = co_await lookupHost(hp->host);
  if (!addrs) co_return fail(wrapf(addrs.error(), "dial {} {}", network, address));
  for (const auto& ip : *addrs) eps.emplace_back(ip, port);
  co_return eps;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Conn>>> dialTCP(std::string_view address) {
  auto results = co_await resolve<asio::ip::tcp>(address, "tcp");
  if (!results) co_return fail(results.error());
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec, ep] = co_await asio::async_connect(sock, *results, kTuple);
  if (ec) co_return fail(wrapf(Error(ec), "dial tcp {}: connect", address));
  co_return std::make_unique<TcpConn>(std::move(sock));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialUDP(std::string_view address) {
  auto results = co_await resolve<asio::ip::udp>(address, "udp");
  if (!results) co_return fail(results.error());
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  error_code ec;
  auto ep = results->front();
  sock.open(ep.protocol(), ec);
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return fail(wrapf(Error(ec), "dial udp {}", address));
  co_return std::make_unique<UdpConn>(std::move(sock));
}

namespace {

constexpr size_t kRelayBuffer = 32 * 1024;

struct RelayState {
  bool upDone = false;
  bool downDone = false;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

// Takes bytes the client may send after its one request; they are not served.
struct discardWriter {
  asio::awaitable<Written> write(std::span<const char> b) { co_return Written{b.size(), {}}; }
};

template <class Writer>
asio::awaitable<Status> copyDirection(Conn& from, Writer to, Conn& toConn, Conn& fromConn,
                                      bool& done, RelayState& st, asio::steady_timer& wake) {
  // Idle connections keep a small buffer; one that fills it gets the large one.
  size_t size = 2048;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  Status result;
  for (;;) {
    auto n = co_await from.read_some(std::span(buf.get(), size));
    if (!n) {
      if (!is(n.error(), ErrEOF)) result = fail(n.error());
      break;
    }
    st.lastActivity = std::chrono::steady_clock::now();
    auto w = co_await to.write(std::span<const char>(buf.get(), *n));
    if (*n == size && size < kRelayBuffer) {
      size = kRelayBuffer;
      buf = std::make_unique_for_overwrite<char[]>(size);
    }
    if (!w.status) {
      result = w.status;
      break;
    }
  }
  done = true;
  if (result) {
    (void)toConn.shutdown_send();
  } else {
    // A failed direction ends the exchange.
    fromConn.close();
    toConn.close();
  }
  wake.cancel();
  co_return result;
}

// Ends the exchange when one direction has ended and the other stays silent too long.
asio::awaitable<Status> watchIdle(Conn& client, Conn& upstream, RelayState& st,
                                  asio::steady_timer& wake,
                                  std::chrono::steady_clock::duration idle) {
  for (;;) {
    if (st.upDone && st.downDone) co_return Status{};
    if (st.upDone || st.downDone) {
      auto deadline = st.lastActivity + idle;
      if (std::chrono::steady_clock::now() >= deadline) {
        client.close();
        upstream.close();
        co_return Status{};
      }
      wake.expires_at(deadline);
    } else {
      wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
    co_await wake.async_wait(kTuple);
  }
}

template <class UploadWriter>
asio::awaitable<Status> relayWith(Conn& client, Conn& upstream, UploadWriter up,
                                  RelayOptions opts) {
  RelayState st;
  asio::steady_timer wake(co_await asio::this_coro::executor);
  auto [upResult, downResult, idle] =
      co_await (copyDirection(client, std::move(up), upstream, client, st.upDone, st, wake) &&
                copyDirection(upstream, traffic::DownloadWriter(client), client, upstream,
                              st.downDone, st, wake) &&
                watchIdle(client, upstream, st, wake, opts.halfCloseIdle));
  (void)upResult;
  (void)idle;
  co_return downResult;
}

}  // namespace

asio::awaitable<void> Relay(Conn& client, Conn& upstream, RelayOptions opts) {
  (void)co_await relayWith(client, upstream, traffic::UploadWriter(upstream), opts);
}

asio::awaitable<Status> RelayResponse(Conn& client, Conn& upstream, RelayOptions opts) {
  co_return co_await relayWith(client, upstream, discardWriter{}, opts);
}

}  // namespace zorv::proxy
