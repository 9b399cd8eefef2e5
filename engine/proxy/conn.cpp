#include "engine/proxy/conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/common/socketmark.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/resolver.h"

namespace zorv::proxy {
namespace {

using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

error_code lastErrorCode() { return error_code(errno, boost::system::system_category()); }

// A non-blocking attempt that found nothing to read or no room to write.
bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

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

// Runs `op(token)`, whose result starts with an error code, until `d`: nothing when the deadline
// cancelled it. An alarm cancels the operation through a slot of its own; the caller's own
// cancellation reaches the operation as before.
template <class Op>
auto underDeadline(std::chrono::steady_clock::time_point d, Op op)
    -> asio::awaitable<std::optional<typename decltype(op(kTuple))::value_type>> {
  struct Race {
    asio::cancellation_signal cancel;
    bool expired = false;
  } race;
  Alarm alarm(
      co_await asio::this_coro::executor,
      [](void* arg) {
        auto* r = static_cast<Race*>(arg);
        r->expired = true;
        r->cancel.emit(asio::cancellation_type::terminal);
      },
      &race);
  alarm.set(d);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([&race](asio::cancellation_type type) { race.cancel.emit(type); });
  }
  auto r = co_await op(asio::bind_cancellation_slot(race.cancel.slot(), kTuple));
  if (outer.is_connected()) outer.clear();
  alarm.cancel();
  // An operation that ended before the alarm rang keeps its result.
  if (race.expired && std::get<0>(r) == asio::error::operation_aborted) co_return std::nullopt;
  co_return r;
}

template <class Op>
asio::awaitable<std::tuple<error_code, size_t>> withDeadline(const Deadline& d, Op op) {
  if (!d) co_return co_await op(kTuple);
  if (std::chrono::steady_clock::now() >= *d) co_return std::tuple{asio::error::timed_out, 0};
  auto r = co_await underDeadline(*d, op);
  if (r) co_return *r;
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

struct DataPool {
  struct Loop {
    // One thread: the scheduler may skip waking others.
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    // Makes the loop's own descriptors now rather than at its first connection.
    asio::steady_timer reactor{ioc};
    std::atomic<int> served{0};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
  DataPool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<Loop>());
      std::thread([l = loops.back().get()] { l->ioc.run(); }).detach();
    }
  }
  static DataPool& get() {
    // Never destroyed: its threads serve until the process ends.
    static auto* pool = [] {
      auto* p = new DataPool;
      made().store(p);
      return p;
    }();
    return *pool;
  }
  // The pool once it exists; asking does not start it.
  static std::atomic<DataPool*>& made() {
    static std::atomic<DataPool*> p{nullptr};
    return p;
  }
  static bool isLoop(const asio::execution_context& ctx) {
    auto* pool = made().load();
    return pool && pool->find(ctx);
  }
  // The loop running `ctx`, or null when it is no data loop (a test's own context).
  Loop* find(const asio::execution_context& ctx) {
    for (auto& l : loops) {
      if (static_cast<const asio::execution_context*>(&l->ioc) == &ctx) return l.get();
    }
    return nullptr;
  }
};

// A sequential client's previous connection may still be ending when its next one arrives.
constexpr int kKeepHome = 4;

}  // namespace

asio::io_context& ioContext() {
  // Never destroyed: its threads serve until the process ends.
  static auto* pool = new Pool;
  return pool->ioc;
}

asio::io_context& dataContext() {
  auto& pool = DataPool::get();
  size_t i = pool.next.fetch_add(1, std::memory_order_relaxed) % pool.loops.size();
  return pool.loops[i]->ioc;
}

asio::io_context& DataPlace::choose(asio::io_context& home) {
  auto& pool = DataPool::get();
  DataPool::Loop* best = pool.find(home);
  if (!best) return home;
  auto served = [](const DataPool::Loop* l) { return l->served.load(std::memory_order_relaxed); };
  if (served(best) >= kKeepHome) {
    for (auto& l : pool.loops) {
      if (served(l.get()) < served(best)) best = l.get();
    }
  }
  return best->ioc;
}

DataPlace::DataPlace(asio::io_context& ioc) : served_(nullptr) {
  if (auto* loop = DataPool::get().find(ioc)) served_ = &loop->served;
  if (served_) served_->fetch_add(1, std::memory_order_relaxed);
}

DataPlace::~DataPlace() {
  if (served_) served_->fetch_sub(1, std::memory_order_relaxed);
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

// The alarms of one io_context, in the order they ring, and the one timer that wakes the loop
// for the first of them. On a data loop (one thread) an alarm rings right there. On a context
// run by several threads its owner may be running elsewhere: the ring is posted to the owner's
// executor and skipped if the alarm was set anew, cancelled or destroyed meanwhile.
class Alarm::Service final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Service(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), oneThread_(DataPool::isLoop(ctx)) {}

  static Service& of(const asio::any_io_executor& ex) {
    auto& s = asio::use_service<Service>(asio::query(ex, asio::execution::context));
    std::lock_guard lock(s.mu_);
    if (!s.timer_ && !s.shut_) s.timer_.emplace(ex);
    return s;
  }

  bool oneThread() const { return oneThread_; }

  void set(Alarm& a, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mu_);
    if (shut_) return;
    unlink(a);
    a.pos_ = set_.emplace(at, &a);
    a.set_ = true;
    if (at < armed_) arm(at);
  }

  void cancel(Alarm& a) {
    std::lock_guard lock(mu_);
    unlink(a);
    // Elsewhere the timer would keep a context without other work running until it rang.
    if (!oneThread_ && set_.empty() && timer_) {
      timer_->cancel();
      armed_ = std::chrono::steady_clock::time_point::max();
    }
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (auto& [at, a] : set_) a->set_ = false;
    set_.clear();
    timer_.reset();
  }

  void unlink(Alarm& a) {
    if (!a.set_) return;
    set_.erase(a.pos_);
    a.set_ = false;
  }

  // On a data loop the timer stays where it is when alarms are cancelled: it rings early at worst.
  void arm(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this](const error_code& ec) {
      if (!ec) ring();
    });
  }

  void ring() {
    std::lock_guard lock(mu_);
    if (shut_) return;
    armed_ = std::chrono::steady_clock::time_point::max();
    auto now = std::chrono::steady_clock::now();
    while (!set_.empty() && set_.begin()->first <= now) {
      Alarm* a = set_.begin()->second;
      set_.erase(set_.begin());
      if (oneThread_) {
        a->set_ = false;
        a->ring_(a->arg_);
        continue;
      }
      // Everything the ring needs is taken while the alarm is surely alive.
      auto owner = a->owner_;
      uint64_t generation = owner->generation;
      a->set_ = false;
      asio::post(owner->ex, [owner, generation] {
        if (owner->alarm && owner->generation == generation) {
          owner->alarm->ring_(owner->alarm->arg_);
        }
      });
    }
    if (!set_.empty() && set_.begin()->first < armed_) arm(set_.begin()->first);
  }

  const bool oneThread_;
  std::recursive_mutex mu_;
  bool shut_ = false;
  std::multimap<std::chrono::steady_clock::time_point, Alarm*> set_;
  std::chrono::steady_clock::time_point armed_ = std::chrono::steady_clock::time_point::max();
  std::optional<asio::steady_timer> timer_;
};

Alarm::Alarm(const asio::any_io_executor& ex, Ring ring, void* arg)
    : service_(Service::of(ex)), ring_(ring), arg_(arg) {
  if (!service_.oneThread()) owner_ = std::make_shared<Owner>(ex, this, 0);
}

Alarm::~Alarm() {
  cancel();
  // A ring already posted finds the alarm gone; it runs on the owner's executor, so not now.
  if (owner_) owner_->alarm = nullptr;
}

// A ring posted before a set or a cancel finds the generation moved on. Both run on the owner's
// executor, as the posted ring does.
void Alarm::set(std::chrono::steady_clock::time_point at) {
  if (owner_) ++owner_->generation;
  service_.set(*this, at);
}

void Alarm::cancel() {
  if (owner_) ++owner_->generation;
  if (set_) service_.cancel(*this);
}

asio::awaitable<Status> Conn::write_all(std::string_view s) {
  auto w = co_await write(std::span(s.data(), s.size()));
  co_return w.status;
}

void SetListenerOptions(asio::ip::tcp::acceptor& listener, error_code& ec) {
  listener.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) listener.set_option(asio::socket_base::keep_alive(true), ec);
}

TcpConn::TcpConn(asio::ip::tcp::socket s, bool peerSpeaksFirst, bool inherited)
    : sock_(std::move(s)), mayHaveBytes_(peerSpeaksFirst), keepAlive_(inherited) {
  error_code ec;
  if (!inherited) sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Writes are tried at once and only wait when the socket is full.
  sock_.non_blocking(true, ec);
}

TcpConn::TcpConn(asio::ip::tcp::socket s, bool peerSpeaksFirst)
    : TcpConn(std::move(s), peerSpeaksFirst, false) {}

std::unique_ptr<TcpConn> TcpConn::Accepted(asio::ip::tcp::socket s) {
  return std::unique_ptr<TcpConn>(new TcpConn(std::move(s), true, true));
}

TcpConn::~TcpConn() { close(); }

asio::awaitable<Result<size_t>> TcpConn::read_some(std::span<char> buf) {
  if (mayHaveBytes_) {
    // Bytes already in are taken without a trip through the event loop.
    error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec || n > 0) {
      mayHaveBytes_ = n == buf.size();
      co_return n;
    }
    if (!wouldBlock(ec)) co_return fail(ioError(ec));
  }
  auto [ec, n] = co_await withDeadline(readDeadline_, [&](auto token) {
    return sock_.async_read_some(asio::buffer(buf.data(), buf.size()), token);
  });
  mayHaveBytes_ = n == buf.size();
  if (ec && n == 0) co_return fail(ioError(ec));
  co_return n;
}

asio::awaitable<Written> TcpConn::write(std::span<const char> buf) {
  // Most writes fit in the socket's buffer at once: done without a trip through the event loop
  // (and without arming a deadline for it).
  error_code ec;
  size_t done = sock_.write_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec && !wouldBlock(ec)) co_return Written{0, fail(ioError(ec))};
  if (ec) done = 0;
  if (done == buf.size()) co_return Written{done, {}};
  auto rest = buf.subspan(done);
  size_t n = 0;
  std::tie(ec, n) = co_await withDeadline(writeDeadline_, [&](auto token) {
    return asio::async_write(sock_, asio::buffer(rest.data(), rest.size()), token);
  });
  if (ec) co_return Written{done + n, fail(ioError(ec))};
  co_return Written{done + n, {}};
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

namespace {

// Asked for by few connections (logs, UDP associations): looked up on first use.
template <class Lookup>
const std::string& cachedEndpoint(std::optional<std::string>& cache, Lookup lookup) {
  if (!cache) {
    error_code ec;
    auto ep = lookup(ec);
    cache = ec ? std::string() : endpointText(ep);
  }
  return *cache;
}

}  // namespace

std::string TcpConn::local_endpoint() const {
  return cachedEndpoint(local_, [&](error_code& ec) { return sock_.local_endpoint(ec); });
}

std::string TcpConn::remote_endpoint() const {
  return cachedEndpoint(remote_, [&](error_code& ec) { return sock_.remote_endpoint(ec); });
}

void TcpConn::set_keep_alive() {
  if (std::exchange(keepAlive_, true)) return;
  error_code ec;
  sock_.set_option(asio::socket_base::keep_alive(true), ec);
}

asio::awaitable<Status> TcpConn::waitFor(asio::socket_base::wait_type w, const Deadline& d) {
  error_code ec;
  if (!d) {
    std::tie(ec) = co_await sock_.async_wait(w, kTuple);
  } else if (std::chrono::steady_clock::now() >= *d) {
    ec = asio::error::timed_out;
  } else {
    auto r = co_await underDeadline(*d, [&](auto token) { return sock_.async_wait(w, token); });
    ec = r ? std::get<0>(*r) : error_code(asio::error::timed_out);
  }
  if (ec) co_return fail(ioError(ec));
  co_return Status{};
}

asio::awaitable<Status> TcpConn::wait_readable() {
  return waitFor(asio::socket_base::wait_read, readDeadline_);
}

asio::awaitable<Status> TcpConn::wait_writable() {
  return waitFor(asio::socket_base::wait_write, writeDeadline_);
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

std::unique_ptr<Conn> ConnWithReader::Unwrap(std::unique_ptr<ConnWithReader> r) {
  if (!r->buffered().empty() || r->readErr_) return r;
  return std::move(r->conn_);
}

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
    // A deadline that passed leaves the socket as it was.
    if (!is(n.error(), ErrTimeout)) readErr_ = n.error();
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
    // Most connections read through once the protocol is known: give the memory back (an
    // assignment would keep the capacity).
    std::string().swap(buf_);
    pos_ = 0;
  }
}

asio::awaitable<Result<size_t>> ConnWithReader::read_some(std::span<char> buf) {
  if (buffered().empty()) {
    if (readErr_) co_return fail(*readErr_);
    if (buf.size() >= kBufferSize) co_return co_await conn_->read_some(buf);
    // A protocol read piece by piece takes what has arrived in one read; the rest stays here.
    if (auto st = co_await fill(); !st) co_return fail(st.error());
  }
  size_t n = std::min(buf.size(), buffered().size());
  std::memcpy(buf.data(), buffered().data(), n);
  consume(n);
  co_return n;
}

asio::awaitable<Status> ConnWithReader::wait_readable() {
  if (!buffered().empty() || readErr_) co_return Status{};
  co_return co_await conn_->wait_readable();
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

namespace {

// Connects a new socket to `ep` into `sock`. A connection made within the call (as over
// loopback) is taken at once, and its socket is then watched for reading only: a socket once
// waited on for writing stays watched for it, and every acknowledgement of what is written
// later would wake the loop.
asio::awaitable<error_code> connectTo(asio::ip::tcp::socket& sock,
                                      const asio::ip::tcp::endpoint& ep) {
  int fd =
      ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return lastErrorCode();
  MarkSocket(fd);
  bool connected = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
  if (!connected && errno != EINPROGRESS) {
    error_code ec = lastErrorCode();
    ::close(fd);
    co_return ec;
  }
  if (!connected) {
    tcp_info info{};
    socklen_t len = sizeof info;
    connected = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                info.tcpi_state == TCP_ESTABLISHED;
  }
  error_code ec;
  sock.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }
  if (connected) co_return error_code{};
  std::tie(ec) = co_await sock.async_wait(asio::socket_base::wait_write, kTuple);
  if (!ec) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err) ec = error_code(err, boost::system::system_category());
  }
  if (ec) sock.close();
  co_return ec;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Conn>>> dialTCP(std::string_view address) {
  auto results = co_await resolve<asio::ip::tcp>(address, "tcp");
  if (!results) co_return fail(results.error());
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  error_code ec = asio::error::host_not_found;
  // Each address in turn, as the name answered them.
  for (const auto& ep : *results) {
    ec = co_await connectTo(sock, ep);
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  if (ec) co_return fail(wrapf(Error(ec), "dial tcp {}: connect", address));
  co_return std::make_unique<TcpConn>(std::move(sock), false);
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialUDP(std::string_view address) {
  auto results = co_await resolve<asio::ip::udp>(address, "udp");
  if (!results) co_return fail(results.error());
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  error_code ec;
  auto ep = results->front();
  sock.open(ep.protocol(), ec);
  if (!ec) MarkSocket(sock.native_handle());
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return fail(wrapf(Error(ec), "dial udp {}", address));
  co_return std::make_unique<UdpConn>(std::move(sock));
}

namespace {

constexpr size_t kRelayBuffer = 32 * 1024;
// Free buffers and pipes a thread keeps for its next transfers.
constexpr size_t kPoolKeep = 16;

using Buffer = std::unique_ptr<char[]>;

Buffer newBuffer() { return std::make_unique_for_overwrite<char[]>(kRelayBuffer); }

// A pipe that carries one transfer between two sockets inside the kernel; it goes back to the
// pool only when empty.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() = default;
  Pipe(Pipe&& o) noexcept : r(std::exchange(o.r, -1)), w(std::exchange(o.w, -1)) {}
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool ok() const { return r >= 0; }
};

Pipe newPipe() {
  Pipe p;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    p.r = fds[0];
    p.w = fds[1];
  }
  return p;
}

// Buffers and pipes are taken for one transfer, so an idle connection holds none. A coroutine
// may resume on another thread of a shared context; what it gives back then joins that
// thread's pool.
template <class T, T (*make)()>
struct ThreadPool {
  std::vector<T> free;
  static ThreadPool& mine() {
    thread_local ThreadPool p;
    return p;
  }
  T take() {
    if (free.empty()) return make();
    T t = std::move(free.back());
    free.pop_back();
    return t;
  }
  void give(T t) {
    if (free.size() < kPoolKeep) free.push_back(std::move(t));
  }
};

using BufferPool = ThreadPool<Buffer, newBuffer>;
using PipePool = ThreadPool<Pipe, newPipe>;

// Where one direction's bytes go: a connection whose writes are counted, or nowhere (bytes a
// client sends after its one request are not served).
struct Sink {
  Conn* conn = nullptr;
  void (*count)(size_t) = nullptr;
  AnswerEnd* answerEnd = nullptr;
};

void countUpload(size_t n) { traffic::globalCounter().AddUpload(static_cast<int64_t>(n)); }
void countDownload(size_t n) { traffic::globalCounter().AddDownload(static_cast<int64_t>(n)); }

enum class Step { More, End };

// Reads what is there into a buffer taken for this read and writes it on.
asio::awaitable<Result<Step>> copyOnce(Conn& from, Sink to) {
  Buffer buf = BufferPool::mine().take();
  auto n = co_await from.read_some(std::span(buf.get(), kRelayBuffer));
  if (!n) {
    BufferPool::mine().give(std::move(buf));
    if (is(n.error(), ErrEOF)) co_return Step::End;
    co_return fail(n.error());
  }
  std::span<const char> got(buf.get(), *n);
  if (to.answerEnd) {
    auto kept = to.answerEnd->take(got);
    got = std::span<const char>(kept.data(), kept.size());
  }
  Written w{got.size(), {}};
  if (to.conn && !got.empty()) w = co_await to.conn->write(got);
  BufferPool::mine().give(std::move(buf));
  if (w.n > 0 && to.count) to.count(w.n);
  if (!w.status) co_return fail(w.status.error());
  if (to.answerEnd && to.answerEnd->ended()) co_return Step::End;
  co_return Step::More;
}

Error lastError() { return Error(lastErrorCode()); }

// Moves what is there from one socket to the other inside the kernel; only the count is seen.
asio::awaitable<Result<Step>> spliceOnce(TcpConn& from, TcpConn& to, void (*count)(size_t)) {
  Pipe pipe = PipePool::mine().take();
  if (!pipe.ok()) co_return fail(lastError());
  int in = from.socket().native_handle();
  int out = to.socket().native_handle();
  ssize_t got = ::splice(in, nullptr, pipe.w, nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (got == 0) {
    PipePool::mine().give(std::move(pipe));
    co_return Step::End;
  }
  if (got < 0) {
    if (errno == EAGAIN) {
      PipePool::mine().give(std::move(pipe));
      co_return Step::More;
    }
    co_return fail(lastError());
  }
  size_t left = static_cast<size_t>(got);
  while (left > 0) {
    ssize_t put = ::splice(pipe.r, nullptr, out, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (put > 0) {
      left -= static_cast<size_t>(put);
      if (count) count(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno == EAGAIN) {
      if (auto st = co_await to.wait_writable(); !st) co_return fail(st.error());
      continue;
    }
    // A pipe that still holds bytes is dropped with them.
    co_return fail(put == 0 ? Error(error_code(asio::error::broken_pipe)) : lastError());
  }
  PipePool::mine().give(std::move(pipe));
  co_return Step::More;
}

bool ensureNonBlocking(TcpConn& c) {
  if (c.socket().non_blocking()) return true;
  error_code ec;
  c.socket().non_blocking(true, ec);
  return !ec;
}

// One exchange. The upload direction runs as a task of its own; once one direction has ended,
// an alarm ends the exchange if the other stays silent too long. An idle relay holds two socket
// waits.
struct RelayRun {
  RelayRun(Conn& c, Conn& u, RelayOptions o, asio::any_io_executor e)
      : client(c), upstream(u), opts(o), ex(std::move(e)), idle(ex, &RelayRun::checkIdle, this) {}

  Conn& client;
  Conn& upstream;
  RelayOptions opts;
  asio::any_io_executor ex;
  bool upDone = false;
  bool downDone = false;
  int tasks = 0;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  Alarm idle;
  asio::steady_timer allEnded{ex, std::chrono::steady_clock::time_point::max()};

  void spawn(asio::awaitable<void> task) {
    ++tasks;
    asio::co_spawn(ex, std::move(task), [this](std::exception_ptr) {
      --tasks;
      allEnded.cancel();
    });
  }

  // One direction has ended: the other may stay silent for halfCloseIdle.
  void directionEnded() {
    if (upDone && downDone) {
      idle.cancel();
    } else {
      idle.set(lastActivity + opts.halfCloseIdle);
    }
  }

  static void checkIdle(void* arg) {
    auto& r = *static_cast<RelayRun*>(arg);
    auto deadline = r.lastActivity + r.opts.halfCloseIdle;
    if (std::chrono::steady_clock::now() < deadline) {
      r.idle.set(deadline);
      return;
    }
    r.client.close();
    r.upstream.close();
  }
};

// Leaves its outcome in `out` when given: run as a task of its own, it has no caller to answer.
asio::awaitable<void> copyDirection(RelayRun& r, Conn& from, Sink to, Conn& toConn, bool& done,
                                    Status* out) {
  Status result;
  for (;;) {
    // Idle: no buffer, no pipe, only the wait, straight on the socket where there is one so
    // that no further frame stays allocated.
    TcpConn* src = from.plain_tcp();
    if (src) {
      auto [ec] = co_await src->socket().async_wait(asio::socket_base::wait_read, kTuple);
      if (ec) {
        result = fail(ioError(ec));
        break;
      }
    } else if (auto w = co_await from.wait_readable(); !w) {
      result = w;
      break;
    }
    TcpConn* dst = to.conn ? to.conn->plain_tcp() : nullptr;
    Result<Step> step = Step::More;
    // An answer whose end is looked for is seen byte by byte, never moved inside the kernel.
    if (src && dst && !to.answerEnd && ensureNonBlocking(*src) && ensureNonBlocking(*dst)) {
      step = co_await spliceOnce(*src, *dst, to.count);
    } else {
      step = co_await copyOnce(from, to);
    }
    if (!step) {
      result = fail(step.error());
      break;
    }
    if (*step == Step::End) break;
    r.lastActivity = std::chrono::steady_clock::now();
  }
  done = true;
  if (result) {
    // Once both directions have ended, the close that follows at once ends a TCP socket's
    // sending side anyway.
    if (!(r.upDone && r.downDone && toConn.plain_tcp())) (void)toConn.shutdown_send();
  } else {
    // A failed direction ends the exchange.
    from.close();
    toConn.close();
  }
  r.directionEnded();
  if (out) *out = std::move(result);
}

// The upload direction of a request whose body is still to be sent. A failed body write does not
// end the exchange: the answer the upstream gave before it stopped reading is still carried.
asio::awaitable<void> bodyThenCopy(RelayRun& r, const BodySender& sendBody, Sink up) {
  (void)co_await sendBody();
  co_await copyDirection(r, r.client, up, r.upstream, r.upDone, nullptr);
}

asio::awaitable<void> relayWith(Conn& client, Conn& upstream, Sink up, RelayOptions opts,
                                Status* down, const BodySender* sendBody = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  RelayRun r(client, upstream, opts, ex);
  if (sendBody) {
    r.spawn(bodyThenCopy(r, *sendBody, up));
  } else {
    r.spawn(copyDirection(r, client, up, upstream, r.upDone, nullptr));
  }
  Sink downSink{&client, opts.counted ? countDownload : nullptr, opts.answerEnd};
  co_await copyDirection(r, upstream, downSink, client, r.downDone, down);
  while (r.tasks > 0) co_await r.allEnded.async_wait(kTuple);
}

}  // namespace

asio::awaitable<void> Relay(Conn& client, Conn& upstream, RelayOptions opts) {
  // Not a coroutine itself: one frame fewer for every relayed connection.
  return relayWith(client, upstream, Sink{&upstream, opts.counted ? countUpload : nullptr}, opts,
                   nullptr);
}

asio::awaitable<Status> RelayResponse(Conn& client, Conn& upstream, RelayOptions opts) {
  Status down;
  co_await relayWith(client, upstream, Sink{}, opts, &down);
  co_return down;
}

asio::awaitable<Status> RelayResponse(Conn& client, Conn& upstream, const BodySender& sendBody,
                                      RelayOptions opts) {
  Status down;
  co_await relayWith(client, upstream, Sink{}, opts, &down, &sendBody);
  co_return down;
}

}  // namespace zorv::proxy
