#include "engine/appproxy/relay.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/log/logger.h"
#include "engine/proxy/conn.h"

namespace zorv::appproxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class localRelay final : public Relay {
 public:
  localRelay(RelayContext ctx, tcp::acceptor acceptor, uint16_t port)
      : ctx_(std::move(ctx)), acceptor_(std::move(acceptor)), port_(port) {}

  Status start() {
    if (!ctx_.tasks.Spawn([this] { return acceptLoop(); })) {
      return fail(Error("relay: engine is stopping"));
    }
    accepting_ = true;
    return {};
  }

  uint16_t Port() const override { return port_; }

  void Update(DialFunc dial, uint32_t proxyIP, uint16_t proxyPort) override {
    std::lock_guard lock(mu_);
    ctx_.dial = std::move(dial);
    ctx_.proxyIP = proxyIP;
    ctx_.proxyPort = proxyPort;
  }

  void CloseListener() override {
    ctx_.tasks.RunOnThread([this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !accepting_; });
  }

  void CloseConnections() override {
    ctx_.tasks.RunOnThread([this] {
      for (auto& [id, c] : open_) c->close();
    });
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto conn = std::make_shared<proxy::TcpConn>(std::move(s));
      // Nothing opens once stop has begun.
      if (!ctx_.tasks.Spawn([this, conn] { return serve(conn); })) conn->close();
    }
    std::lock_guard lock(mu_);
    accepting_ = false;
    cv_.notify_all();
  }

  asio::awaitable<void> serve(std::shared_ptr<proxy::TcpConn> client) {
    boost::system::error_code ec;
    auto peer = client->socket().remote_endpoint(ec);
    auto f = ec ? std::nullopt : ctx_.flows.Lookup(peer.port());
    // Only connections the packet path sent here are served.
    if (!f || f->Decision != flow::Decision::Proxy) {
      client->close();
      co_return;
    }
    uint64_t id = track(client);
    DialFunc dial;
    {
      std::lock_guard lock(mu_);
      dial = ctx_.dial;
    }
    std::string host = f->Domain;
    if (host.empty()) host = ctx_.fake.Domain(f->TargetIP).value_or(fakedns::FormatIP(f->TargetIP));
    auto up = co_await dial(fmt::format("{}:{}", host, f->TargetPort));
    if (!up || ctx_.tasks.Stopping()) {
      if (!up) log::Debugf("[appproxy] relay dial {}: {}", host, up.error());
      if (up) (*up)->close();
      client->close();
      untrack(id);
      co_return;
    }
    std::shared_ptr<proxy::Conn> upstream = std::move(*up);
    uint64_t upID = track(upstream);
    co_await proxy::Relay(*client, *upstream);
    upstream->close();
    client->close();
    untrack(upID);
    untrack(id);
  }

  // Open connections, touched only on the task group's thread.
  uint64_t track(std::shared_ptr<proxy::Conn> c) {
    open_.emplace(++nextID_, std::move(c));
    return nextID_;
  }
  void untrack(uint64_t id) { open_.erase(id); }

  RelayContext ctx_;
  tcp::acceptor acceptor_;
  const uint16_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool accepting_ = false;
  std::map<uint64_t, std::shared_ptr<proxy::Conn>> open_;
  uint64_t nextID_ = 0;
};

}  // namespace

Result<std::unique_ptr<Relay>> startRelay(RelayContext ctx) {
  tcp::acceptor acceptor(ctx.tasks.io());
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(wrap(Error(ec), "listen relay"));
  uint16_t port = acceptor.local_endpoint(ec).port();
  auto relay = std::make_unique<localRelay>(std::move(ctx), std::move(acceptor), port);
  if (auto ok = relay->start(); !ok) return fail(ok.error());
  return std::unique_ptr<Relay>(std::move(relay));
}

}  // namespace zorv::appproxy
