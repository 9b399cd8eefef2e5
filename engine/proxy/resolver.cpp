/*
 * Resolves a host name by running c-ares on an asio executor. lookupHost keeps a Lookup in its
 * coroutine frame and gives c-ares its address; sockState and gotAddrInfo fill it from inside
 * c-ares calls. Socket readiness arrives through armOne and the retry clock through the loop in
 * lookupHost, and both end in ares_process_fd. Cancelling the wake timer makes the coroutine look
 * at the state again. A Lookup has no lock, so the code relies on its handlers and its coroutine
 * never running at the same time.
 */
#include "engine/proxy/resolver.h"

#include <ares.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "engine/common/socketmark.h"
#include "engine/proxy/conn.h"

namespace zorv::proxy {
namespace {

using boost::system::error_code;

// The mutex guards csv, which every lookup reads once as it starts; a lookup already under way
// keeps the servers it has.
struct TestServers {
  std::mutex mu;
  std::string csv;
};

TestServers& testServers() {
  static TestServers s;
  return s;
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One of c-ares' sockets, watched by the io_context that runs the lookup. c-ares owns the
// descriptor: it is released, never closed, here.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex, int fd) : d(ex, fd) {}
  asio::posix::stream_descriptor d;
  // The want flags hold what c-ares last asked for, reading and writing whether a wait is
  // outstanding. They differ when c-ares loses interest while a wait is pending.
  bool wantRead = false;
  bool wantWrite = false;
  bool reading = false;
  bool writing = false;
  // Set before the descriptor is released. A handler still queued keeps the Watch alive through
  // its shared_ptr, sees this flag and returns before it touches the Lookup, which may be gone.
  bool closed = false;
};

struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : ex(ex), wake(ex) {}
  asio::any_io_executor ex;
  ares_channel channel = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches;
  // Cancelled whenever c-ares has done something, so the waiting coroutine looks again.
  asio::steady_timer wake;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addrs;

  void arm(ares_socket_t fd, const std::shared_ptr<Watch>& w) {
    armOne(fd, w, asio::posix::descriptor_base::wait_read, &Watch::wantRead, &Watch::reading);
    armOne(fd, w, asio::posix::descriptor_base::wait_write, &Watch::wantWrite, &Watch::writing);
  }

  void armOne(ares_socket_t fd, const std::shared_ptr<Watch>& w,
              asio::posix::descriptor_base::wait_type type, bool Watch::*want, bool Watch::*busy) {
    // At most one wait per direction: sockState and afterProcess both arm, and without the busy
    // flag their waits would pile up.
    if (!((*w).*want) || (*w).*busy) return;
    (*w).*busy = true;
    w->d.async_wait(type, [this, fd, w, type, want, busy](error_code ec) {
      (*w).*busy = false;
      if (w->closed || ec) return;
      if ((*w).*want) {
        bool read = type == asio::posix::descriptor_base::wait_read;
        ares_process_fd(channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
      }
      // A wait fires once, so it is armed again here. ares_process_fd may have called sockState
      // and closed this very socket, which is why afterProcess checks closed once more.
      afterProcess(fd, w);
    });
  }

  void afterProcess(ares_socket_t fd, const std::shared_ptr<Watch>& w) {
    if (!w->closed) arm(fd, w);
    wake.cancel();
  }

  // Runs after ares_destroy, for watches that are still in the map: their pending handlers must
  // find closed set, because the Lookup ends with the coroutine.
  void closeAll() {
    for (auto& [fd, w] : watches) {
      w->closed = true;
      (void)w->d.release();
    }
    watches.clear();
  }
};

int markLookupSocket(ares_socket_t fd, int, void*) {
  MarkSocket(fd);
  return 0;
}

void sockState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& l = *static_cast<Lookup*>(data);
  auto it = l.watches.find(fd);
  if (!readable && !writable) {
    if (it == l.watches.end()) return;
    // c-ares closes the socket right after this call.
    it->second->closed = true;
    (void)it->second->d.release();
    l.watches.erase(it);
    return;
  }
  if (it == l.watches.end()) it = l.watches.emplace(fd, std::make_shared<Watch>(l.ex, fd)).first;
  it->second->wantRead = readable != 0;
  it->second->wantWrite = writable != 0;
  l.arm(fd, it->second);
}

void gotAddrInfo(void* data, int status, int, ares_addrinfo* res) {
  auto& l = *static_cast<Lookup*>(data);
  // The result belongs to this callback, so both paths free it.
  if (l.done) {
    ares_freeaddrinfo(res);
    return;
  }
  l.done = true;
  l.status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sa->sin_addr, 4);
        l.addrs.emplace_back(asio::ip::address_v4(b));
      } else if (n->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa->sin6_addr, 16);
        l.addrs.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
      }
    }
  }
  ares_freeaddrinfo(res);
  l.wake.cancel();
}

}  // namespace

void setLookupServersForTest(std::string servers) {
  std::lock_guard lock(testServers().mu);
  testServers().csv = std::move(servers);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(
    std::string_view host, std::chrono::steady_clock::duration timeout) {
  initLibrary();
  auto ex = co_await asio::this_coro::executor;
  Lookup l(ex);
  ares_options opts{};
  opts.sock_state_cb = sockState;
  opts.sock_state_cb_data = &l;
  // In milliseconds, because the mask holds ARES_OPT_TIMEOUTMS; c-ares ignores option fields whose
  // mask bit is not set.
  opts.timeout = 2000;
  opts.tries = 3;
  int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  if (int rc = ares_init_options(&l.channel, &opts, mask); rc != ARES_SUCCESS)
    co_return fail(errorf("lookup {}: {}", host, ares_strerror(rc)));
  // Set before the query starts, since ares_getaddrinfo may open sockets at once.
  ares_set_socket_configure_callback(l.channel, markLookupSocket, nullptr);
  {
    std::lock_guard lock(testServers().mu);
    if (!testServers().csv.empty())
      ares_set_servers_ports_csv(l.channel, testServers().csv.c_str());
  }
  std::string name(host);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  // gotAddrInfo may run before this call returns, for example for an address literal; done is then
  // already true and the loop below is skipped.
  ares_getaddrinfo(l.channel, name.c_str(), nullptr, &hints, gotAddrInfo, &l);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  while (!l.done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timedOut = true;
      // Cancelling runs gotAddrInfo with a cancelled status, so timedOut is what makes the result
      // ErrTimeout and not c-ares' own error text.
      ares_cancel(l.channel);
      break;
    }
    // c-ares' own retry clock, bounded by the lookup's deadline.
    timeval maxTv{};
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    maxTv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    maxTv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    timeval tv{};
    // Gives the shorter of the two waits: with a retry due in 2 s and 1.5 s left (tv_sec 1,
    // tv_usec 500000), the timer is set to 1.5 s.
    timeval* next = ares_timeout(l.channel, &maxTv, &tv);
    l.wake.expires_after(std::chrono::seconds(next->tv_sec) +
                         std::chrono::microseconds(next->tv_usec));
    auto [ec] = co_await l.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // No error means the timer ran out, so c-ares handles its timeouts without any socket. An
    // error means a handler cancelled the wait and c-ares has already done its work.
    if (!ec && !l.done) ares_process_fd(l.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  ares_destroy(l.channel);
  l.closeAll();
  if (timedOut)
    co_return fail(wrapAs(fmt::format("lookup {}: {}", host, ErrTimeout.text), Error(ErrTimeout)));
  if (l.status != ARES_SUCCESS)
    co_return fail(errorf("lookup {}: {}", host, ares_strerror(l.status)));
  if (l.addrs.empty()) co_return fail(errorf("lookup {}: no such host", host));
  co_return std::move(l.addrs);
}

}  // namespace zorv::proxy
