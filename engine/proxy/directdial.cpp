#include "engine/proxy/directdial.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "engine/proxy/httpproxy.h"
#include "engine/proxy/socks/socks.h"
#include "engine/proxy/vv/region.h"

namespace zorv::proxy {
namespace {

std::atomic<std::chrono::steady_clock::duration> handshakeTimeout{std::chrono::seconds(30)};

bool isUDP(std::string_view network) {
  std::string n(network);
  std::ranges::transform(n, n.begin(), [](unsigned char c) { return std::tolower(c); });
  return n.starts_with("udp");
}

uint8_t u8(char c) { return static_cast<uint8_t>(c); }

// Clears the deadline however the handshake ends.
struct DeadlineGuard {
  Conn& c;
  explicit DeadlineGuard(Conn& conn) : c(conn) {
    c.set_deadline(std::chrono::steady_clock::now() + handshakeTimeout.load());
  }
  ~DeadlineGuard() { c.set_deadline(std::nullopt); }
};

}  // namespace

std::unique_ptr<Dialer> newDirectDialer(ProxyConfigPtr proxy) {
  return std::make_unique<directDialer>(std::move(proxy));
}

std::string directDialer::String() const {
  if (!proxy_ || proxy_->IsNoProxy()) return "direct";
  return "direct " + proxy_->String();
}

asio::awaitable<Result<std::unique_ptr<Conn>>> directDialer::Dial(std::string_view network,
                                                                  std::string_view address) {
  if (!proxy_ || proxy_->IsNoProxy()) {
    if (isUDP(network)) co_return co_await dialUDP(address);
    co_return co_await dialTCP(address);
  }
  if (!proxy_->IsHTTP()) {
    if (isUDP(network)) co_return co_await dialSOCKS5UDP(*proxy_, address);
    co_return co_await dialSOCKS5TCP(*proxy_, address);
  }
  if (isUDP(network)) co_return fail(Error("http proxy does not support udp"));
  auto c = co_await dialTCP(proxy_->Addr);
  if (!c) co_return fail(upstreamUnreachable(c.error(), *proxy_));
  co_return co_await httpConnect(std::move(*c), *proxy_, address);
}

struct PreparedDial::State {
  State(asio::any_io_executor e, ProxyConfigPtr p)
      : ex(e),
        proxy(std::move(p)),
        ended(e, std::chrono::steady_clock::time_point::max()),
        hold(e, &State::letGo, this) {
    ++preparedHere();
  }
  ~State() { --preparedHere(); }
  static void letGo(void* arg) {
    auto& st = *static_cast<State*>(arg);
    if (!st.claimed) st.drop();
  }
  // Whether a connection is readied and held.
  bool holds() const { return conn || dialer; }
  void drop() {
    if (conn) conn->close();
    conn.reset();
    dialer.reset();
    refused.reset();
    unreachable.reset();
  }
  static int& preparedHere() {
    thread_local int n = 0;
    return n;
  }

  // The event loop the preparation lives on.
  asio::any_io_executor ex;
  ProxyConfigPtr proxy;
  asio::cancellation_signal cancel;
  // Cancelled once the preparation has ended, whatever its outcome.
  asio::steady_timer ended;
  // Lets the connection go when no client has claimed it in time.
  Alarm hold;
  bool done = false;
  bool claimed = false;
  bool spare = false;
  // Taken for a client: its request readies the next client's.
  bool readiesNext = false;
  // The local port whose next client it readies for; nothing is readied once that has gone.
  std::weak_ptr<const void> owner;
  // The greeting (and login) went out without waiting for the answers, which come with the
  // request's.
  bool sentAhead = false;
  std::unique_ptr<Conn> conn;
  // Through the proxy core: the dialer that makes each connection, and the one that readied
  // this one.
  DialerFactory through;
  std::unique_ptr<Dialer> dialer;
  // How the connection goes, for log lines.
  std::string description;
  // The upstream's refusal of the greeting or the login: answered as it is, since asking again
  // would only repeat a login the upstream refused.
  std::optional<Error> refused;
  // The upstream could not be reached, or let the greeting's time pass unanswered: answered as
  // it is, since dialling again at once would make its client wait that out twice.
  std::optional<Error> unreachable;
};

namespace {

// Readies the hops' handshakes through the proxy core; a dialer that readies nothing is dropped,
// and its client dials anew.
asio::awaitable<void> prepareThrough(std::shared_ptr<PreparedDial::State> st) {
  auto d = st->through();
  if (d) st->description = (*d)->String();
  if (d && co_await (*d)->Prepare()) st->dialer = std::move(*d);
  st->done = true;
  st->ended.cancel();
  if (st->dialer && !st->claimed) st->hold.set(std::chrono::steady_clock::now() + kPreparedHold);
}

asio::awaitable<void> prepare(std::shared_ptr<PreparedDial::State> st) {
  auto c = co_await dialTCP(st->proxy->Addr);
  if (!c) {
    st->unreachable = upstreamUnreachable(c.error(), *st->proxy);
  } else if (!st->proxy->IsHTTP()) {
    Status greeted;
    if (!st->spare && co_await socks5ReadsAhead(*st->proxy)) {
      // Nothing to wait for: the request follows as soon as the client names its target.
      greeted = co_await socks5GreetAhead(**c, *st->proxy);
      st->sentAhead = bool(greeted);
    } else {
      // Answers read whole leave the socket known to be empty: the request's answer is then
      // waited for at once, without a read that finds nothing first.
      auto reader = std::make_unique<ConnWithReader>(std::move(*c));
      {
        DeadlineGuard deadline(*reader);
        greeted = co_await socks5Greet(*reader, *st->proxy);
      }
      *c = ConnWithReader::Unwrap(std::move(reader));
    }
    if (!greeted) {
      if (is(greeted.error(), ErrTimeout)) {
        // Its client has waited out the handshake's time already: a dial of its own would make
        // it wait as long again. One readied ahead timed out before its client came, so that
        // client dials afresh.
        if (!st->spare) st->unreachable = greeted.error();
      } else if (!is(greeted.error(), ErrEOF) && !codeOf(greeted.error())) {
        st->refused = greeted.error();
      }
      c = fail(greeted.error());
    }
  }
  if (c) st->conn = std::move(*c);
  st->done = true;
  st->ended.cancel();
  // A refusal is answered as it is for as long as a connection would be held, then asked anew.
  if ((st->conn || st->refused) && !st->claimed)
    st->hold.set(std::chrono::steady_clock::now() + kPreparedHold);
}

}  // namespace

std::unique_ptr<PreparedDial> PreparedDial::Start(asio::any_io_executor ex, ProxyConfigPtr proxy,
                                                  DialerFactory through, bool spare) {
  if (!proxy) return nullptr;
  if (!through && (proxy->IsNoProxy() || !proxy->IsSupportedTargetProtocol())) return nullptr;
  if (State::preparedHere() >= kMaxPreparedPerThread) return nullptr;
  auto st = std::make_shared<State>(ex, std::move(proxy));
  st->through = std::move(through);
  st->spare = spare;
  if (!st->through) st->description = "direct " + st->proxy->String();
  auto task = st->through ? prepareThrough(st) : prepare(st);
  // The spawned task uses the signal's slot until its completion handler runs, a turn after the
  // task itself has ended (and has its client resumed, who may drop the preparation at once):
  // the handler keeps the state, and the signal with it, alive until then.
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr) {}));
  return std::unique_ptr<PreparedDial>(new PreparedDial(std::move(st)));
}

namespace {

// What a thread readied for the next client of one way (upstream, road and event loop), and
// whether that way has served a client since it last failed. A thread keeps a few ways, so
// ports with different upstreams do not undo each other's.
struct Spare {
  ProxyConfigPtr proxy;
  bool throughCore = false;
  asio::any_io_executor ex;
  bool proven = false;
  std::unique_ptr<PreparedDial> dial;
  std::weak_ptr<const void> owner;
};
constexpr size_t kSpareWays = 4;

std::vector<Spare>& sparesHere() {
  thread_local std::vector<Spare> spares;
  return spares;
}

// The ways of ports that have stopped: what they readied would hold an upstream connection and a
// place among the thread's preparations for a client that can no longer come.
void dropStoppedWays() {
  std::erase_if(sparesHere(), [](const Spare& s) { return s.owner.expired(); });
}

Spare* spareFor(const ProxyConfigPtr& proxy, bool throughCore, const asio::any_io_executor& ex) {
  for (auto& s : sparesHere()) {
    if (s.proxy == proxy && s.throughCore == throughCore && s.ex == ex) return &s;
  }
  return nullptr;
}

Spare* spareFor(const PreparedDial::State& st) {
  return spareFor(st.proxy, bool(st.through), st.ex);
}

// Only for a way that has served since it last failed, and only for the road the policy takes
// now: a spare for the other would open a connection that no client can use.
void readyNext(PreparedDial::State& st) {
  dropStoppedWays();
  Spare* spare = spareFor(st);
  if (!st.readiesNext || !spare || !spare->proven || spare->dial ||
      bool(st.through) == vv::IsOverseas())
    return;
  spare->dial = PreparedDial::Start(spare->ex, st.proxy, st.through, true);
}

// Only a way that has just served is asked for another connection, so an upstream that is down
// or refuses the login is not asked twice for every client.
void noteServed(PreparedDial::State& st, bool served) {
  dropStoppedWays();
  Spare* spare = spareFor(st);
  if (!spare) {
    if (!served || st.owner.expired()) return;
    auto& spares = sparesHere();
    if (spares.size() >= kSpareWays) spares.erase(spares.begin());
    spares.push_back(Spare{st.proxy, bool(st.through), st.ex, false, nullptr, st.owner});
    spare = &spares.back();
  }
  spare->proven = served;
  if (served) readyNext(st);
}

}  // namespace

std::unique_ptr<PreparedDial> PreparedDial::Take(asio::any_io_executor ex, ProxyConfigPtr proxy,
                                                 std::weak_ptr<const void> owner,
                                                 DialerFactory through) {
  dropStoppedWays();
  std::unique_ptr<PreparedDial> taken;
  if (Spare* spare = spareFor(proxy, bool(through), ex)) taken = std::move(spare->dial);
  // One let go unused, or whose upstream failed meanwhile, is not worth waiting for; the
  // upstream may be back by now.
  if (taken && taken->st_->done && !taken->st_->holds() && !taken->st_->refused) taken.reset();
  if (!taken) taken = Start(std::move(ex), std::move(proxy), std::move(through));
  if (taken) {
    taken->st_->readiesNext = true;
    taken->st_->owner = std::move(owner);
  }
  return taken;
}

bool PreparedDial::throughCore() const { return bool(st_->through); }

std::string PreparedDial::description() const { return st_->description; }

PreparedDial::~PreparedDial() {
  if (!st_->done) st_->cancel.emit(asio::cancellation_type::terminal);
  st_->claimed = true;
  st_->hold.cancel();
  st_->drop();
}

namespace {

// The connection a SOCKS5 handshake read through `r` was answered `bound` on, with what was
// read along; else the failure, the connection closed.
Result<std::unique_ptr<Conn>> handshaken(std::unique_ptr<ConnWithReader> r,
                                         const Result<std::string>& bound) {
  if (bound) return ConnWithReader::Unwrap(std::move(r));
  r->close();
  return fail(bound.error());
}

// Asks the readied connection for `target`.
asio::awaitable<Result<std::unique_ptr<Conn>>> askReadied(PreparedDial::State& st,
                                                          std::string_view target) {
  if (st.dialer) {
    auto dialer = std::move(st.dialer);
    co_return co_await dialer->Dial("tcp", target);
  }
  std::unique_ptr<Conn> c = std::move(st.conn);
  if (st.proxy->IsHTTP()) co_return co_await httpConnect(std::move(c), *st.proxy, target);
  // Answers that come together are taken in one read; bytes the upstream sends after them stay
  // with the connection.
  auto reader = std::make_unique<ConnWithReader>(std::move(c));
  Result<std::string> bound;
  {
    DeadlineGuard deadline(*reader);
    if (st.sentAhead) {
      bound = co_await socks5RequestAfterGreeting(*reader, *st.proxy, kSocks5Connect, target);
    } else {
      bound = co_await socks5Request(*reader, kSocks5Connect, target);
    }
  }
  co_return handshaken(std::move(reader), bound);
}

}  // namespace

asio::awaitable<std::optional<Result<std::unique_ptr<Conn>>>> PreparedDial::Finish(
    std::string_view target) {
  auto st = st_;
  if (!st->done) co_await st->ended.async_wait(asio::as_tuple(asio::use_awaitable));
  st->claimed = true;
  st->hold.cancel();
  if (st->refused || st->unreachable) {
    noteServed(*st, false);
    co_return Result<std::unique_ptr<Conn>>(fail(st->refused ? *st->refused : *st->unreachable));
  }
  if (!st->holds()) co_return std::nullopt;
  // Where this way has served, the next client's connection is readied while this request waits
  // for its answer: posted, so the request goes out first.
  // A request that fails at once may mark the way failed before the post runs.
  if (Spare* spare = spareFor(*st); spare && spare->proven) {
    asio::post(st->ex, [st] { readyNext(*st); });
  }
  auto c = co_await askReadied(*st, target);
  noteServed(*st, bool(c));
  if (c) co_return std::move(c);
  // An upstream or node that let the waiting connection go answers nothing: dial it again.
  if (is(c.error(), ErrEOF) || codeOf(c.error())) co_return std::nullopt;
  co_return std::move(c);
}

Error upstreamUnreachable(const Error& cause, const config::ProxyConfig& proxy) {
  return wrapf(cause, "dial {} proxy {}", proxy.IsHTTP() ? "HTTP" : "SOCKS5", proxy.Addr);
}

Result<std::string> socks5Addr(std::string_view target) {
  auto hp = config::SplitAddr(target);
  if (!hp || target.empty()) return fail(errorf("invalid address {}", target));
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() ||
      port > 65535)
    return fail(errorf("invalid port {}", portText));
  std::string out;
  if (auto ip = socks::ipAddrBytes(host)) {
    out = std::move(*ip);
  } else {
    if (host.empty() || host.size() > 255) return fail(errorf("invalid host {}", host));
    out.push_back(3);
    out.push_back(static_cast<char>(host.size()));
    out += host;
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

Result<std::string> socks5UDPHeader(std::string_view target) {
  auto a = socks5Addr(target);
  if (!a) return fail(a.error());
  return std::string("\0\0\0", 3) + *a;
}

Result<size_t> socks5AddrSize(std::string_view b) {
  if (b.empty()) return fail(Error("short SOCKS5 address"));
  switch (u8(b[0])) {
    case 1:
      return 7;
    case 4:
      return 19;
    case 3:
      if (b.size() < 2) return fail(Error("short SOCKS5 address"));
      return size_t{u8(b[1])} + 4;
    default:
      return fail(errorf("SOCKS5 address type {}", u8(b[0])));
  }
}

namespace {

std::string greetingOf(const config::ProxyConfig& proxy) {
  return std::string{5, 1, static_cast<char>(proxy.NeedAuth() ? 2 : 0)};
}

Result<std::string> loginOf(const config::ProxyConfig& proxy) {
  if (proxy.UserName.size() >= 256 || proxy.Password.size() >= 256)
    return fail(Error("SOCKS5 credential too long"));
  std::string login{1, static_cast<char>(proxy.UserName.size())};
  login += proxy.UserName;
  login.push_back(static_cast<char>(proxy.Password.size()));
  login += proxy.Password;
  return login;
}

Result<std::string> requestOf(uint8_t command, std::string_view target) {
  auto addr = socks5Addr(target);
  if (!addr) return fail(addr.error());
  return std::string{5, static_cast<char>(command), 0} + *addr;
}

// The method answer, then the login (written here unless `loginSent`) and its answer.
asio::awaitable<Status> readMethod(Conn& c, const config::ProxyConfig& proxy, bool loginSent) {
  std::array<char, 2> b{};
  if (auto st = co_await c.read_exactly(b); !st) co_return fail(st.error());
  if (u8(b[0]) != 5) co_return fail(errorf("SOCKS5 version {}", u8(b[0])));
  if (u8(b[1]) == 2) {
    if (!loginSent) {
      auto login = loginOf(proxy);
      if (!login) co_return fail(login.error());
      if (auto st = co_await c.write_all(*login); !st) co_return fail(st.error());
    }
    if (auto st = co_await c.read_exactly(b); !st) co_return fail(st.error());
    if (u8(b[1]) != 0) co_return fail(Error("SOCKS5 auth failed"));
  } else if (u8(b[1]) != 0 || loginSent) {
    co_return fail(errorf("SOCKS5 auth method {}", u8(b[1])));
  }
  co_return Status{};
}

asio::awaitable<Result<std::string>> readReply(Conn& c) {
  // The reply of an IPv4 bound address, the usual one, arrives whole in one read.
  std::array<char, 4 + 1 + 255 + 2> a{};
  // A refusal is reported as soon as its code is in, whatever follows it.
  for (size_t got = 0; got < 5;) {
    auto n = co_await c.read_some(std::span(a).subspan(got, 5 - got));
    if (!n) {
      if (got > 0 && is(n.error(), ErrEOF)) co_return fail(Error("unexpected EOF"));
      co_return fail(n.error());
    }
    got += *n;
    if (u8(a[0]) != 5) co_return fail(errorf("SOCKS5 version {}", u8(a[0])));
    if (got >= 2 && u8(a[1]) != 0) co_return fail(errorf("SOCKS5 reply {}", u8(a[1])));
  }
  size_t rest = 0;
  switch (u8(a[3])) {
    case 1:
      rest = 4 - 1 + 2;
      break;
    case 3:
      rest = size_t{u8(a[4])} + 2;
      break;
    case 4:
      rest = 16 - 1 + 2;
      break;
    default:
      co_return fail(errorf("SOCKS5 address type {}", u8(a[3])));
  }
  if (auto st = co_await c.read_exactly(std::span(a).subspan(5, rest)); !st)
    co_return fail(st.error());
  std::string host;
  const char* at = a.data() + 4;
  switch (u8(a[3])) {
    case 1: {
      asio::ip::address_v4::bytes_type v4;
      std::memcpy(v4.data(), at, 4);
      host = asio::ip::address_v4(v4).to_string();
      at += 4;
      break;
    }
    case 3:
      host.assign(at + 1, u8(a[4]));
      at += 1 + u8(a[4]);
      break;
    default: {
      asio::ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), at, 16);
      host = asio::ip::address_v6(v6).to_string();
      at += 16;
      break;
    }
  }
  unsigned port = (unsigned{u8(at[0])} << 8) | u8(at[1]);
  co_return config::JoinAddr(host, std::to_string(port));
}

}  // namespace

asio::awaitable<Status> socks5Greet(Conn& c, const config::ProxyConfig& proxy) {
  if (auto st = co_await c.write_all(greetingOf(proxy)); !st) co_return fail(st.error());
  co_return co_await readMethod(c, proxy, false);
}

asio::awaitable<Result<std::string>> socks5Request(Conn& c, uint8_t command,
                                                   std::string_view target) {
  auto request = requestOf(command, target);
  if (!request) co_return fail(request.error());
  if (auto st = co_await c.write_all(*request); !st) co_return fail(st.error());
  co_return co_await readReply(c);
}

asio::awaitable<Result<std::string>> socks5Handshake(Conn& c, const config::ProxyConfig& proxy,
                                                     uint8_t command, std::string_view target) {
  DeadlineGuard deadline(c);
  if (auto st = co_await socks5Greet(c, proxy); !st) co_return fail(st.error());
  co_return co_await socks5Request(c, command, target);
}

namespace {

// The greeting and, where asked, the login: what a server that reads ahead takes at once.
Result<std::string> greetingAhead(const config::ProxyConfig& proxy) {
  std::string all = greetingOf(proxy);
  if (proxy.NeedAuth()) {
    auto login = loginOf(proxy);
    if (!login) return fail(login.error());
    all += *login;
  }
  return all;
}

// The answers to a greeting sent ahead, then the reply to the request.
asio::awaitable<Result<std::string>> readAnswers(Conn& c, const config::ProxyConfig& proxy) {
  if (auto st = co_await readMethod(c, proxy, proxy.NeedAuth()); !st) co_return fail(st.error());
  co_return co_await readReply(c);
}

// Greeting, login where asked, and one request: all a server that reads ahead takes at once.
Result<std::string> handshakeAhead(const config::ProxyConfig& proxy, uint8_t command,
                                   std::string_view target) {
  auto all = greetingAhead(proxy);
  if (!all) return fail(all.error());
  auto request = requestOf(command, target);
  if (!request) return fail(request.error());
  return *all + *request;
}

asio::awaitable<Result<std::string>> pipelined(Conn& c, const config::ProxyConfig& proxy,
                                               uint8_t command, std::string_view target) {
  auto all = handshakeAhead(proxy, command, target);
  if (!all) co_return fail(all.error());
  if (auto st = co_await c.write_all(*all); !st) co_return fail(st.error());
  co_return co_await readAnswers(c, proxy);
}

}  // namespace

asio::awaitable<Status> socks5GreetAhead(Conn& c, const config::ProxyConfig& proxy) {
  auto all = greetingAhead(proxy);
  if (!all) co_return fail(all.error());
  co_return co_await c.write_all(*all);
}

asio::awaitable<Result<std::string>> socks5RequestAfterGreeting(Conn& c,
                                                                const config::ProxyConfig& proxy,
                                                                uint8_t command,
                                                                std::string_view target) {
  auto request = requestOf(command, target);
  if (!request) co_return fail(request.error());
  // A server that refused the login may have closed already: its answers say why.
  auto sent = co_await c.write_all(*request);
  auto bound = co_await readAnswers(c, proxy);
  if (bound && !sent) co_return fail(sent.error());
  co_return bound;
}

asio::awaitable<Result<std::string>> socks5HandshakePipelined(Conn& c,
                                                              const config::ProxyConfig& proxy,
                                                              uint8_t command,
                                                              std::string_view target) {
  DeadlineGuard deadline(c);
  co_return co_await pipelined(c, proxy, command, target);
}

namespace {

// Every hop's handshake, then `last`'s greeting and login when given.
Result<std::string> chainAhead(std::span<const ChainHop> hops, const config::ProxyConfig* last) {
  std::string all;
  for (const auto& hop : hops) {
    auto ahead = handshakeAhead(*hop.proxy, kSocks5Connect, hop.target);
    if (!ahead) return fail(ahead.error());
    all += *ahead;
  }
  if (last) {
    auto greeting = greetingAhead(*last);
    if (!greeting) return fail(greeting.error());
    all += *greeting;
  }
  return all;
}

// Every hop's answers in turn, then `last`'s when given; `failed` is the hop whose answers
// failed (hops.size() for `last`).
asio::awaitable<Result<std::string>> chainAnswers(Conn& c, std::span<const ChainHop> hops,
                                                  const config::ProxyConfig* last, size_t& failed) {
  Result<std::string> bound;
  for (failed = 0; failed < hops.size(); ++failed) {
    bound = co_await readAnswers(c, *hops[failed].proxy);
    if (!bound) co_return bound;
  }
  if (last) bound = co_await readAnswers(c, *last);
  co_return bound;
}

}  // namespace

asio::awaitable<Result<std::string>> socks5ChainPipelined(Conn& c, std::span<const ChainHop> hops,
                                                          size_t& failed) {
  DeadlineGuard deadline(c);
  failed = 0;
  auto all = chainAhead(hops, nullptr);
  if (!all) co_return fail(all.error());
  if (auto st = co_await c.write_all(*all); !st) co_return fail(st.error());
  co_return co_await chainAnswers(c, hops, nullptr, failed);
}

asio::awaitable<Status> socks5ChainAhead(Conn& c, std::span<const ChainHop> hops,
                                         const config::ProxyConfig& last) {
  auto all = chainAhead(hops, &last);
  if (!all) co_return fail(all.error());
  co_return co_await c.write_all(*all);
}

asio::awaitable<Result<std::string>> socks5ChainFinish(Conn& c, std::span<const ChainHop> hops,
                                                       const config::ProxyConfig& last,
                                                       std::string_view target, size_t& failed) {
  DeadlineGuard deadline(c);
  // A target the request cannot carry is the last server's to refuse.
  failed = hops.size();
  auto request = requestOf(kSocks5Connect, target);
  if (!request) co_return fail(request.error());
  // A server that refused what was sent ahead may have closed already: its answers say why.
  auto sent = co_await c.write_all(*request);
  auto bound = co_await chainAnswers(c, hops, &last, failed);
  if (bound && !sent) co_return fail(sent.error());
  co_return bound;
}

namespace {

enum class Pipelining { Probing, Yes, No };

struct PipeliningTable {
  std::mutex mu;
  std::map<std::string, Pipelining, std::less<>> known;
  // Whether a server passes on bytes sent ahead of its CONNECT answer.
  std::map<std::string, Pipelining, std::less<>> carries;
};

PipeliningTable& pipelining() {
  // Never destroyed: a probe still running on an engine thread may note its answer while the
  // process exits.
  static auto* t = new PipeliningTable;
  return *t;
}

using Question = std::map<std::string, Pipelining, std::less<>> PipeliningTable::*;

std::optional<bool> answerOf(Question question, std::string_view server) {
  auto& t = pipelining();
  std::lock_guard lock(t.mu);
  auto it = (t.*question).find(server);
  if (it == (t.*question).end() || it->second == Pipelining::Probing) return std::nullopt;
  return it->second == Pipelining::Yes;
}

void noteAnswer(Question question, std::string_view server, bool yes) {
  auto& t = pipelining();
  std::lock_guard lock(t.mu);
  (t.*question).insert_or_assign(std::string(server), yes ? Pipelining::Yes : Pipelining::No);
}

}  // namespace

std::optional<bool> socks5Pipelining(std::string_view server) {
  return answerOf(&PipeliningTable::known, server);
}

void noteSocks5Pipelining(std::string_view server, bool accepts) {
  noteAnswer(&PipeliningTable::known, server, accepts);
}

std::optional<bool> socks5Carrying(std::string_view server) {
  return answerOf(&PipeliningTable::carries, server);
}

void noteSocks5Carrying(std::string_view server, bool carries) {
  noteAnswer(&PipeliningTable::carries, server, carries);
}

std::chrono::steady_clock::duration HandshakeTimeout() { return handshakeTimeout.load(); }

void setHandshakeTimeoutForTest(std::chrono::steady_clock::duration d) {
  handshakeTimeout.store(d);
}

void forgetSocks5PipeliningForTest() {
  auto& t = pipelining();
  std::lock_guard lock(t.mu);
  t.known.clear();
  t.carries.clear();
}

namespace {

// True once per server and question: the caller is to find out.
bool claimSocks5Probe(Question question, std::string_view server) {
  auto& t = pipelining();
  std::lock_guard lock(t.mu);
  return (t.*question).try_emplace(std::string(server), Pipelining::Probing).second;
}

// Reaches `server` through the SOCKS5 servers `before` it: the connection, or nothing.
asio::awaitable<std::unique_ptr<Conn>> dialThrough(const std::vector<config::ProxyConfig>& before,
                                                   const config::ProxyConfig& server) {
  auto c = co_await dialTCP(before.empty() ? server.Addr : before.front().Addr);
  if (!c) co_return nullptr;
  for (size_t k = 0; k < before.size(); ++k) {
    const std::string& next = k + 1 < before.size() ? before[k + 1].Addr : server.Addr;
    if (!co_await socks5Handshake(**c, before[k], kSocks5Connect, next)) {
      (*c)->close();
      co_return nullptr;
    }
  }
  co_return std::move(*c);
}

// Asks a fresh connection to the server for a UDP association with everything in one write,
// then closes it: true when the server answered the request.
asio::awaitable<bool> socks5AcceptsPipelining(Conn& c, const config::ProxyConfig& proxy) {
  // A UDP association asked for at once: harmless, ends with this connection, and any answer
  // to it shows that bytes sent ahead of the method answer were read.
  c.set_deadline(std::chrono::steady_clock::now() + kPipeliningProbeTimeout);
  auto relay = co_await pipelined(c, proxy, kSocks5UDPAssociate, "0.0.0.0:0");
  c.close();
  if (relay) co_return true;
  co_return relay.error().text().starts_with("SOCKS5 reply ");
}

// Finds that out for `server`, reached through the SOCKS5 servers `before` it, and notes it.
asio::awaitable<void> probeSocks5Pipelining(std::vector<config::ProxyConfig> before,
                                            config::ProxyConfig server) {
  auto c = co_await dialThrough(before, server);
  bool accepts = c && co_await socks5AcceptsPipelining(*c, server);
  if (c) c->close();
  noteSocks5Pipelining(server.Addr, accepts);
}

// Asks `server` to connect to `next` with next's greeting sent ahead of the CONNECT answer:
// true when next's method answer comes back.
asio::awaitable<void> probeSocks5Carrying(std::vector<config::ProxyConfig> before,
                                          config::ProxyConfig server, config::ProxyConfig next) {
  bool carries = false;
  if (auto c = co_await dialThrough(before, server)) {
    c->set_deadline(std::chrono::steady_clock::now() + kPipeliningProbeTimeout);
    auto ahead = handshakeAhead(server, kSocks5Connect, next.Addr);
    if (ahead && co_await c->write_all(*ahead + greetingOf(next)) &&
        co_await readAnswers(*c, server)) {
      std::array<char, 2> method{};
      carries = co_await c->read_exactly(method) && u8(method[0]) == 5;
    }
    c->close();
  }
  noteSocks5Carrying(server.Addr, carries);
}

}  // namespace

asio::awaitable<bool> socks5ReadsAhead(const config::ProxyConfig& server,
                                       std::vector<config::ProxyConfig> before) {
  if (auto known = socks5Pipelining(server.Addr)) co_return *known;
  if (claimSocks5Probe(&PipeliningTable::known, server.Addr)) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   probeSocks5Pipelining(std::move(before), server), asio::detached);
  }
  co_return false;
}

asio::awaitable<bool> socks5CarriesAhead(const config::ProxyConfig& server,
                                         const config::ProxyConfig& next,
                                         std::vector<config::ProxyConfig> before) {
  if (auto known = socks5Carrying(server.Addr)) co_return *known;
  if (claimSocks5Probe(&PipeliningTable::carries, server.Addr)) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   probeSocks5Carrying(std::move(before), server, next), asio::detached);
  }
  co_return false;
}

Result<std::string> splitSocksRelay(std::string_view relay, std::string_view proxyAddr) {
  auto r = config::SplitAddr(relay);
  if (!r) return fail(r.error());
  auto [host, port] = *r;
  boost::system::error_code bad;
  auto ip = asio::ip::make_address(host, bad);
  if (!bad && ip.is_unspecified()) {
    auto p = config::SplitAddr(proxyAddr);
    if (!p) return fail(p.error());
    host = p->host;
  }
  return config::JoinAddr(host, port);
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialSOCKS5TCP(const config::ProxyConfig& proxy,
                                                             std::string_view target) {
  auto c = co_await dialTCP(proxy.Addr);
  if (!c) co_return fail(upstreamUnreachable(c.error(), proxy));
  auto reader = std::make_unique<ConnWithReader>(std::move(*c));
  Result<std::string> bound;
  if (co_await socks5ReadsAhead(proxy)) {
    bound = co_await socks5HandshakePipelined(*reader, proxy, kSocks5Connect, target);
  } else {
    bound = co_await socks5Handshake(*reader, proxy, kSocks5Connect, target);
  }
  co_return handshaken(std::move(reader), bound);
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialSOCKS5UDP(const config::ProxyConfig& proxy,
                                                             std::string_view target) {
  auto ctrl = co_await dialTCP(proxy.Addr);
  if (!ctrl) co_return fail(upstreamUnreachable(ctrl.error(), proxy));
  auto relay = co_await socks5Handshake(**ctrl, proxy, kSocks5UDPAssociate, "0.0.0.0:0");
  if (!relay) {
    (*ctrl)->close();
    co_return fail(relay.error());
  }
  auto relayAddr = splitSocksRelay(*relay, proxy.Addr);
  if (!relayAddr) {
    (*ctrl)->close();
    co_return fail(relayAddr.error());
  }
  auto udp = co_await dialUDP(*relayAddr);
  if (!udp) {
    (*ctrl)->close();
    co_return fail(wrap(udp.error(), "dial SOCKS5 udp relay"));
  }
  auto header = socks5UDPHeader(target);
  if (!header) {
    (*udp)->close();
    (*ctrl)->close();
    co_return fail(header.error());
  }
  co_return std::make_unique<socks5UDPConn>(std::move(*udp), std::move(*ctrl), std::move(*header));
}

asio::awaitable<Result<size_t>> socks5UDPConn::read_some(std::span<char> buf) {
  // A caller's buffer that holds any datagram takes it whole and gets the payload moved to its
  // start: an association then keeps no 64 KiB of its own.
  constexpr size_t kMaxDatagram = 65535;
  std::span<char> into = buf;
  if (buf.size() < kMaxDatagram) {
    if (datagram_.empty()) datagram_.resize(kMaxDatagram);
    into = datagram_;
  }
  std::string_view payload;
  // A malformed datagram (or a fragment, which is not reassembled) is dropped, as UDP may: it
  // must not end the association and everything queued on it.
  for (;;) {
    auto n = co_await receive(into);
    if (!n) co_return fail(n.error());
    std::string_view b(into.data(), *n);
    if (b.size() < 4 || b[2] != 0) continue;
    auto addrLen = socks5AddrSize(b.substr(3));
    if (!addrLen || b.size() < 3 + *addrLen) continue;
    payload = b.substr(3 + *addrLen);
    break;
  }
  if (payload.size() > buf.size()) co_return fail(Error(ErrShortBuffer));
  std::memmove(buf.data(), payload.data(), payload.size());
  co_return payload.size();
}

asio::awaitable<Result<size_t>> socks5UDPConn::receive(std::span<char> into) {
  using namespace asio::experimental::awaitable_operators;
  // The association ends with the TCP connection that made it, while its relay may stay silent
  // (no ICMP either): a reader would otherwise wait on a dead association for good.
  TcpConn* ctrl = ctrl_ ? ctrl_->plain_tcp() : nullptr;
  if (!ctrl) co_return co_await udp_->read_some(into);
  for (;;) {
    auto got = co_await (udp_->read_some(into) || ctrl->wait_readable());
    if (got.index() == 0) co_return std::move(std::get<0>(got));
    if (!std::get<1>(got)) co_return fail(wrap(std::get<1>(got).error(), "SOCKS5 association"));
    // Bytes the upstream has no reason to send are dropped; only the end counts.
    std::array<char, 256> sink;
    boost::system::error_code ec;
    size_t n = ctrl->socket().receive(asio::buffer(sink), asio::socket_base::message_flags(0), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || n == 0) {
      co_return fail(wrap(ec ? Error(ec) : Error(ErrEOF), "SOCKS5 association ended"));
    }
  }
}

asio::awaitable<Written> socks5UDPConn::write(std::span<const char> buf) {
  std::string d = header_;
  d.append(buf.data(), buf.size());
  auto w = co_await udp_->write(std::span(d.data(), d.size()));
  if (!w.status) co_return Written{0, w.status};
  co_return Written{buf.size(), {}};
}

void socks5UDPConn::close() {
  udp_->close();
  ctrl_->close();
}

}  // namespace zorv::proxy
