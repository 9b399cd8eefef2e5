#include "engine/proxy/proxyinstance.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "engine/common/backoff.h"
#include "engine/log/logger.h"
#include "engine/proxy/fdreserve.h"
#include "engine/proxy/reservewatch.h"

namespace zorv::proxy {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serveConn(DataPlace, ClientHold, std::unique_ptr<Conn> raw,
                                std::shared_ptr<Socks5Server> socks5,
                                std::shared_ptr<HttpServer> http) {
  ConnWithReader c(std::move(raw));
  auto first = co_await c.peek();
  // A client that leaves before its first byte (port scanners, pre-opened connections) is done.
  if (!first) co_return;
  if (*first == 0x05) {
    co_await socks5->Serve(c);
  } else {
    co_await http->Serve(c);
  }
}

Result<asio::ip::tcp::endpoint> listenEndpoint(std::string_view bindAddr, int port) {
  std::string host(bindAddr);
  std::string portText;
  if (auto hp = config::SplitAddr(bindAddr)) {
    host = hp->host;
    portText = hp->port;
  } else if (port <= 0) {
    return fail(hp.error());
  }
  if (port > 0) portText = std::to_string(port);
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results =
      resolver.resolve(asio::ip::tcp::v4(), host, portText, asio::ip::resolver_base::passive, ec);
  if (ec || results.empty())
    return fail(wrapf(ec ? Error(ec) : Error("no IPv4 address"), "listen tcp4 {}",
                      config::JoinAddr(host, portText)));
  return results.begin()->endpoint();
}

}  // namespace

ProxyInstance::ProxyInstance(ProxyConfigPtr targetProxy, int port)
    : port_(port),
      targetProxy_(targetProxy),
      open_(std::make_shared<int>()),
      socks5_(std::make_shared<Socks5Server>(targetProxy, open_)),
      http_(std::make_shared<HttpServer>(targetProxy)) {}

ProxyInstance::~ProxyInstance() { Stop(); }

Status ProxyInstance::Start(std::string_view bindAddr) {
  auto ep = listenEndpoint(bindAddr, port_.load());
  if (!ep) return fail(ep.error());
  auto listener = std::make_unique<asio::ip::tcp::acceptor>(dataContext());
  boost::system::error_code ec;
  listener->open(ep->protocol(), ec);
  if (!ec) listener->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) SetListenerOptions(*listener, ec);
  if (!ec) listener->bind(*ep, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(wrapf(Error(ec), "listen tcp4 {}",
                      ep->address().to_string() + ":" + std::to_string(ep->port())));
  auto local = listener->local_endpoint(ec);
  if (ec) {
    listener->close(ec);
    return fail(Error(ec));
  }
  port_ = local.port();
  listener_ = std::move(listener);
  resume_ = std::make_shared<asio::steady_timer>(listener_->get_executor());
  // Here, on the manager's thread, before this port has a client: each port raises the count
  // the ports must fall back to before they accept again.
  measureOwnDescriptors();
  log::Debugf("[proxy] listen on {}:{}", local.address().to_string(), local.port());
  std::promise<void> done;
  wg_ = done.get_future();
  asio::co_spawn(listener_->get_executor(), acceptLoop(),
                 [done = std::move(done)](std::exception_ptr) mutable { done.set_value(); });
  return {};
}

asio::awaitable<void> ProxyInstance::acceptLoop() {
  int port = port_.load();
  auto& home = static_cast<asio::io_context&>(listener_->get_executor().context());
  AcceptBackoff backoff;
  while (!stopCh_.load()) {
    auto& loop = DataPlace::choose(home);
    auto [ec, sock] = co_await listener_->async_accept(loop, kTuple);
    if (ec) {
      if (stopCh_.load()) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, backoff.failed());
      co_await pause.async_wait(kTuple);
      continue;
    }
    backoff.accepted();
    if (inDescriptorReserve(sock.native_handle())) {
      // This client is told at once; the ones behind it wait in the backlog.
      boost::system::error_code ignored;
      sock.close(ignored);
      co_await waitForDescriptors();
      continue;
    }
    asio::co_spawn(loop,
                   serveConn(DataPlace(loop), ClientHold(), TcpConn::Accepted(std::move(sock)),
                             socks5_, http_),
                   [port](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::Errorf("[proxy] port={} serve panic: {}", port, ex.what());
                     } catch (...) {
                       log::Errorf("[proxy] port={} serve panic: {}", port, "unknown");
                     }
                   });
  }
}

asio::awaitable<void> ProxyInstance::waitForDescriptors() {
  auto ex = co_await asio::this_coro::executor;
  resume_->expires_at(asio::steady_timer::time_point::max());
  auto& watch = ReserveWatch::Get();
  uint64_t id = watch.Wait([ex, r = resume_] { asio::post(ex, [r] { r->cancel(); }); });
  // Nothing runs on this loop between the two: neither the wake nor Stop's cancel can come
  // before the wait it ends.
  if (!stopCh_.load()) co_await resume_->async_wait(kTuple);
  watch.Leave(id);
}

void ProxyInstance::Stop() {
  if (!listener_ || stopCh_.exchange(true)) return;
  // The accept loop may end on its own before this runs (a connection accepted just as the
  // stop signal was given), so the close keeps the acceptor alive itself, and Stop returns only
  // once the port is really closed.
  std::promise<void> closed;
  auto closedDone = closed.get_future();
  asio::post(listener_->get_executor(),
             [l = listener_, r = resume_, closed = std::move(closed)]() mutable {
               boost::system::error_code ec;
               l->close(ec);
               r->cancel();
               closed.set_value();
             });
  closedDone.wait();
  wg_.wait();
  open_.reset();
}

}  // namespace zorv::proxy
