#include "engine/appproxy/udpsessions.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <vector>

#include "engine/appproxy/engine.h"
#include "engine/appproxy/packetpath.h"
#include "engine/appproxy/route.h"
#include "engine/log/logger.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/conn.h"

namespace zorv::appproxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using fakedns::FormatIP;

constexpr size_t kMaxDatagram = 65535;

// Both tasks of a session and whoever closes it share it. The writer's queue and the closed
// flag are guarded by `mu`, so that nothing is offered to a closed queue; the connection and
// the dial timer are touched only on the task group's thread.
struct UDPSessions::session {
  using queue =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  session(asio::io_context& io, const udpKey& k, const udpRoute& r,
          std::atomic<size_t>& allQueuedBytes)
      : key(k), via(r), direct(r.direct), out(io, kQueue), timer(io), allQueued(allQueuedBytes) {}

  const udpKey key;
  const udpRoute via;
  std::atomic<bool> direct;
  // The route refused the program: a matter of policy, not of the destination. Touched only on
  // the session's task.
  bool refused = false;
  std::mutex mu;
  queue out;
  bool closed = false;
  std::shared_ptr<proxy::Conn> conn;
  asio::steady_timer timer;
  std::atomic<Clock::time_point::rep> last{0};
  // Bytes queued here, guarded by `mu`, and across all sessions.
  size_t queued = 0;
  std::atomic<size_t>& allQueued;

  std::string target() const { return via.domain.empty() ? FormatIP(key.dstIP) : via.domain; }
  void touch(const Clock& c) { last = c.now().time_since_epoch().count(); }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void push(std::string payload) {
    std::lock_guard lock(mu);
    const size_t n = payload.size();
    // A full queue drops the datagram, as UDP may; so do queues that would hold the engine's
    // memory while their dials wait (a program may open thousands, each of 64 KiB datagrams).
    if (closed || queued + n > kQueueBytes || allQueued.load() + n > kAllQueuesBytes) return;
    if (!out.try_send(boost::system::error_code{}, std::move(payload))) return;
    queued += n;
    allQueued += n;
  }
  void taken(size_t n) {
    std::lock_guard lock(mu);
    n = std::min(n, queued);
    queued -= n;
    allQueued -= n;
  }
  bool attach(std::shared_ptr<proxy::Conn> c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    conn = std::move(c);
    return true;
  }
};

// Closing is idempotent; the connection and a dial under way end on the session's thread.
void UDPSessions::closeSession(const std::shared_ptr<session>& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->closed) return;
    s->closed = true;
    s->out.close();
    s->allQueued -= s->queued;
    s->queued = 0;
  }
  asio::post(s->out.get_executor(), [s] {
    if (s->conn) s->conn->close();
    s->timer.cancel();
  });
}

Result<bool> sessionRoute(const std::string& name, const std::string& target) {
  // A datagram goes where a connection of the same program to the same target would.
  auto route = routeRelay(name, target);
  if (!route) return fail(route.error());
  return *route == Route::Direct;
}

UDPSessions::UDPSessions(Env env) : env_(std::move(env)) {}

UDPSessions::~UDPSessions() {
  CloseAll();
  std::unique_lock lock(mu_);
  tasksDone_.wait(lock, [&] { return running_ == 0; });
}

UDPSessions::Sent UDPSessions::Send(const udpKey& key, const udpRoute& route, std::string payload) {
  std::shared_ptr<session> s;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    if (refused_) return Sent::Refused;
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      s = it->second;
    } else {
      auto now = env_.clock.now();
      if (auto b = backoffs_.find({key.dstIP, key.dstPort});
          b != backoffs_.end() && now < b->second.until) {
        return Sent::BackingOff;
      }
      if (sessions_.size() >= kMaxSessions) {
        if (!capLogged_) {
          log::Warnf("[appproxy] UDP 会话已达 {} 个，新会话的数据报丢弃", kMaxSessions);
          capLogged_ = true;
        }
        return Sent::Full;
      }
      s = std::make_shared<session>(env_.tasks.io(), key, route, allQueued_);
      s->touch(env_.clock);
      sessions_.emplace(key, s);
      fresh = true;
      ++running_;
    }
  }
  if (fresh && !env_.tasks.Spawn([this, s] { return runUDP(s); })) {
    taskEnded();
    dropUDPSess(s);
    return Sent::Refused;
  }
  s->touch(env_.clock);
  s->push(std::move(payload));
  return Sent::Queued;
}

asio::awaitable<void> UDPSessions::runUDP(std::shared_ptr<session> s) {
  auto conn = co_await dialUDPSess(*s);
  dest d{s->key.dstIP, s->key.dstPort};
  if (!conn) {
    // A session closed while dialling is no failure of the destination, nor is a refusal of
    // its program, which must not hold back another program's datagrams to it.
    if (!s->isClosed()) {
      log::Errorf("[appproxy] 转发 UDP {}:{} 失败: {}", s->target(), s->key.dstPort, conn.error());
      if (!s->refused) dialFailed(d);
    }
    dropUDPSess(s);
    taskEnded();
    co_return;
  }
  dialWorked(d);
  std::shared_ptr<proxy::Conn> c = std::move(*conn);
  if (!s->attach(c)) {
    c->close();
    dropUDPSess(s);
    taskEnded();
    co_return;
  }
  const auto& o = s->via.owner;
  if (s->direct) {
    log::Debugf("[appproxy] 转发 UDP {} pid={} {}:{} -> {}:{} 直连", env_.procText(o.name, o.pid),
                o.pid, FormatIP(s->via.clientIP), s->key.srcPort, s->target(), s->key.dstPort);
  } else {
    log::Debugf("[appproxy] 转发 UDP {} pid={} {}:{} -> {}:{} -> {}", o.name, o.pid,
                FormatIP(s->via.clientIP), s->key.srcPort, s->target(), s->key.dstPort,
                env_.label());
  }
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  if (!env_.tasks.Spawn([this, s, c] { return readUDP(s, c); })) {
    taskEnded();
    dropUDPSess(s);
    taskEnded();
    co_return;
  }
  for (;;) {
    auto [ec, payload] = co_await s->out.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    s->taken(payload.size());
    auto w = co_await c->write(std::span(payload.data(), payload.size()));
    if (!s->direct && w.n > 0) traffic::globalCounter().AddUpload(static_cast<int64_t>(w.n));
    // A datagram too long for the way it goes (a relay's header takes room) is lost, as UDP
    // may lose it; the session and the answers on their way back are not.
    if (!w.status && codeOf(w.status.error()) != std::errc::message_size) break;
  }
  dropUDPSess(s);
  taskEnded();
}

asio::awaitable<void> UDPSessions::readUDP(std::shared_ptr<session> s,
                                           std::shared_ptr<proxy::Conn> c) {
  // Pages of the buffer that no answer reaches are never touched.
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxDatagram);
  udpPeer peer{s->key, s->via.clientIP, s->via.addr};
  for (;;) {
    auto n = co_await c->read_some(std::span(buf.get(), kMaxDatagram));
    if (!n) break;
    if (*n == 0) continue;
    s->touch(env_.clock);
    if (!s->direct) traffic::globalCounter().AddDownload(static_cast<int64_t>(*n));
    // Answers arriving once stop has begun are dropped.
    if (refused_) continue;
    if (env_.reply) env_.reply(peer, std::string_view(buf.get(), *n));
  }
  dropUDPSess(s);
  taskEnded();
}

asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> UDPSessions::dialTarget(session& s) {
  // Named locals throughout: g++ 12 mishandles temporaries inside co_await expressions.
  std::string target = s.target();
  std::string port = std::to_string(s.key.dstPort);
  if (!s.direct) {
    Result<bool> direct = env_.route ? env_.route(s.via.owner.name, target) : Result<bool>(false);
    if (!direct) {
      s.refused = true;
      co_return fail(direct.error());
    }
    if (!*direct) {
      DialFunc dialer = env_.dialer ? env_.dialer() : DialFunc{};
      if (!dialer) co_return fail(Error("没有 UDP 上游"));
      std::string address =
          target.find(':') != std::string::npos ? "[" + target + "]:" + port : target + ":" + port;
      auto conn = co_await dialer(address);
      co_return conn;
    }
    s.direct = true;
  }
  uint32_t addr = s.key.dstIP;
  if (!s.via.domain.empty()) {
    std::string domain = s.via.domain;
    auto real = co_await env_.fake.ResolveReal(domain);
    if (!real) co_return fail(errorf("解析 {} 失败", domain));
    addr = *real;
  }
  if (fakedns::InFakeRange(addr)) co_return fail(Error("没有真实地址"));
  std::string address = FormatIP(addr) + ":" + port;
  auto conn = co_await proxy::dialUDP(address);
  co_return conn;
}

asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> UDPSessions::dialUDPSess(session& s) {
  // The dial, the upstream's included, gives up after its time-out or when the session closes.
  s.timer.expires_after(env_.dialTimeout);
  if (s.isClosed()) co_return fail(Error("closed"));
  auto got = co_await (dialTarget(s) || s.timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) co_return fail(Error(proxy::ErrTimeout));
  co_return std::move(std::get<0>(got));
}

void UDPSessions::dropUDPSess(const std::shared_ptr<session>& s) {
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(s->key); it != sessions_.end() && it->second == s) {
      sessions_.erase(it);
      if (sessions_.size() < kMaxSessions) capLogged_ = false;
    }
  }
  closeSession(s);
}

void UDPSessions::taskEnded() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) tasksDone_.notify_all();
}

void UDPSessions::dialFailed(const dest& d) {
  std::lock_guard lock(mu_);
  auto now = env_.clock.now();
  Clock::time_point::duration delay = kBackoffFirst;
  if (auto it = backoffs_.find(d); it != backoffs_.end()) {
    delay = std::min<Clock::time_point::duration>(it->second.delay * 2, kBackoffMax);
  } else if (backoffs_.size() >= kMaxBackoffs) {
    std::erase_if(backoffs_, [&](const auto& b) { return b.second.until <= now; });
    if (backoffs_.size() >= kMaxBackoffs) {
      backoffs_.erase(
          std::ranges::min_element(backoffs_, {}, [](const auto& b) { return b.second.until; }));
    }
  }
  backoffs_[d] = {now + delay, delay};
}

void UDPSessions::dialWorked(const dest& d) {
  std::lock_guard lock(mu_);
  backoffs_.erase(d);
}

void UDPSessions::CloseAll() {
  std::map<udpKey, std::shared_ptr<session>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
    drops_.clear();
    backoffs_.clear();
    capLogged_ = false;
  }
  for (auto& [k, s] : all) closeSession(s);
}

bool UDPSessions::Reclassify(const std::function<std::optional<udpOwner>(uint32_t pid)>& classify) {
  std::map<uint32_t, std::optional<udpOwner>> now;
  {
    std::lock_guard lock(mu_);
    ++listing_;
    for (const auto& [port, entry] : ports_) now.emplace(entry.owner.pid, std::nullopt);
  }
  // Classifying may read the process's files: the packet path must not wait on them.
  for (auto& [pid, owner] : now) owner = classify(pid);
  bool changed = false;
  std::lock_guard lock(mu_);
  for (auto it = ports_.begin(); it != ports_.end();) {
    auto found = now.find(it->second.owner.pid);
    if (found == now.end()) {  // noted since, under the new settings
      ++it;
      continue;
    }
    // A process that cannot be read now (ended, its socket left to a child) is no answer.
    if (!found->second) {
      it = ports_.erase(it);
      continue;
    }
    changed = changed || it->second.owner.target != found->second->target;
    it->second.owner.name = found->second->name;
    it->second.owner.target = found->second->target;
    ++it;
  }
  return changed;
}

uint64_t UDPSessions::Listing() const {
  std::lock_guard lock(mu_);
  return listing_;
}

void UDPSessions::Reap(Clock::time_point now) {
  auto cutoff = (now - kIdle).time_since_epoch().count();
  std::vector<std::shared_ptr<session>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->last.load() < cutoff) {
        idle.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    if (sessions_.size() < kMaxSessions) capLogged_ = false;
  }
  for (auto& s : idle) closeSession(s);
}

void UDPSessions::Refuse() {
  std::lock_guard lock(mu_);
  refused_ = true;
}

size_t UDPSessions::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool UDPSessions::NoteOwner(uint16_t port, udpOwner owner, bool fromEvent,
                            std::optional<uint64_t> listing) {
  auto now = env_.clock.now();
  std::lock_guard lock(mu_);
  if (listing && *listing != listing_) return false;
  ports_[port] = {std::move(owner), fromEvent, now};
  forgetMisses(port);
  return true;
}

std::optional<udpOwner> UDPSessions::CachedOwner(uint16_t port, bool v6) const {
  auto now = env_.clock.now();
  std::lock_guard lock(mu_);
  if (auto it = ports_.find(port); it != ports_.end()) {
    if (it->second.fromEvent || now - it->second.learnt < kLookupTrust) return it->second.owner;
  }
  if (auto miss = misses_.find({v6, port});
      miss != misses_.end() && now - miss->second < kNoOwnerTrust) {
    return udpOwner{};
  }
  return std::nullopt;
}

void UDPSessions::NoteOwnerless(uint16_t port, bool v6) {
  auto now = env_.clock.now();
  std::lock_guard lock(mu_);
  if (auto it = ports_.find(port); it != ports_.end() && !it->second.fromEvent) ports_.erase(it);
  misses_[{v6, port}] = now;
}

void UDPSessions::forgetMisses(uint16_t port) {
  misses_.erase({false, port});
  misses_.erase({true, port});
}

bool UDPSessions::FoundOwnerless(uint16_t port, bool v6) const {
  auto now = env_.clock.now();
  std::lock_guard lock(mu_);
  auto miss = misses_.find({v6, port});
  return miss != misses_.end() && now - miss->second < kLookupTrust;
}

void UDPSessions::ClearPort(uint16_t port, uint32_t pid) {
  std::vector<std::shared_ptr<session>> ended;
  {
    std::lock_guard lock(mu_);
    auto it = ports_.find(port);
    if (it == ports_.end()) return;
    uint32_t stored = it->second.owner.pid;
    // A close event of a process that no longer holds the port changes nothing.
    if (pid != 0 && stored != 0 && stored != pid) return;
    ports_.erase(it);
    forgetMisses(port);
    drops_.erase(port);
    auto first = sessions_.lower_bound(udpKey{port, 0, 0});
    auto end = first;
    while (end != sessions_.end() && end->first.srcPort == port) ended.push_back((end++)->second);
    sessions_.erase(first, end);
  }
  for (auto& s : ended) closeSession(s);
}

bool UDPSessions::FirstDrop(uint16_t port) {
  std::lock_guard lock(mu_);
  return drops_.insert(port).second;
}

bool systemUDP(uint32_t dst, uint16_t dstPort, uint16_t srcPort) {
  return dst == 0 || dst == 0xffffffff || dst >> 24 == 127 || dst >= 0xe0000000 || dstPort == 67 ||
         srcPort == 68;
}

std::optional<udpOwner> classifyUDPOwner(Engine& e, uint32_t pid) {
  udpOwner o{pid, "", false, false};
  if (pid == e.self() || pid == e.proxyPID()) return o;
  auto c = e.classify(pid);
  if (!c.known) return std::nullopt;
  o.name = c.name;
  o.target = c.listed;
  return o;
}

udpOwner noteUDPSocket(Engine& e, uint32_t pid, uint16_t port, bool fromEvent) {
  // Classified again when the settings changed meanwhile: the old listing must not outlive them.
  for (;;) {
    uint64_t listing = e.udp().Listing();
    udpOwner o = classifyUDPOwner(e, pid).value_or(udpOwner{pid, "", false, false});
    if (e.udp().NoteOwner(port, o, fromEvent, listing)) return o;
  }
}

std::optional<udpOwner> udpOwnerOf(Engine& e, uint16_t port, bool giveUp, bool v6) {
  if (auto o = e.udp().CachedOwner(port, v6)) return o;
  uint32_t pid = e.udpOwner(port);
  if (pid != 0) return noteUDPSocket(e, pid, port, false);
  // Missed again a second or more after a recent miss: the socket has no owner this engine can
  // name (a kernel's, or another user's where the engine may not read it), so its flow is
  // decided as it is rather than sent through the queue datagram by datagram.
  bool again = e.udp().FoundOwnerless(port, v6);
  if (!giveUp && !again) return std::nullopt;
  e.udp().NoteOwnerless(port, v6);
  return udpOwner{0, "", false, again};
}

void noteUDPDrop(Engine& e, const udpOwner& owner, uint32_t srcIP, uint16_t srcPort, uint32_t dstIP,
                 uint16_t dstPort, std::string_view target) {
  if (srcPort == 0 || !e.udp().FirstDrop(srcPort)) return;
  std::string text = procText(e, owner.name, owner.pid);
  if (target == "ipv6") {
    log::Debugf("[appproxy] 丢弃 UDP {} pid={} 端口 {} -> ipv6:{}", text, owner.pid, srcPort,
                dstPort);
    return;
  }
  log::Debugf("[appproxy] 丢弃 UDP {} pid={} {}:{} -> {}:{}", text, owner.pid, FormatIP(srcIP),
              srcPort, target.empty() ? FormatIP(dstIP) : std::string(target), dstPort);
}

}  // namespace zorv::appproxy
