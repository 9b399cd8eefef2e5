#include "engine/proxy/socks5server.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "engine/log/logger.h"
#include "engine/proxy/directdial.h"
#include "engine/proxy/domainfilter.h"
#include "engine/proxy/socks/hostname.h"
#include "engine/proxy/socks5handshake.h"

namespace zorv::proxy {
namespace {

const std::string kSuccessReply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

// Whether what the client has sent so far is its greeting at most.
bool onlyGreeting(ConnWithReader& c) {
  auto b = c.buffered();
  return b.size() < 2 || b.size() <= 2 + size_t{static_cast<uint8_t>(b[1])};
}

}  // namespace

asio::awaitable<void> Socks5Server::Serve(ConnWithReader& c) const {
  // The setup's state is gone by the time the relay runs: an idle connection keeps little.
  auto tunnel = co_await open(c);
  if (!tunnel) co_return;
  co_await Relay(c, *tunnel->conn);
  tunnel->conn->close();
}

asio::awaitable<std::optional<Tunnel>> Socks5Server::open(ConnWithReader& c) const {
  const PeerText client{c};
  // A client that waits for each answer takes the upstream connection its port readied for the
  // next client; one that sent its request along has it passed on by a dial of its own.
  bool readied = onlyGreeting(c);
  if (auto greeted = co_await socks5ServerGreeting(c); !greeted) {
    log::Debugf("[Socks5Server] handshake {}: {}", client, greeted.error());
    co_return std::nullopt;
  }
  // Set only once the client has its answer: it waits for nothing else.
  c.set_keep_alive();
  auto addr = co_await socks5ServerRequest(c);
  if (!addr) {
    if (is(addr.error(), socks::InfoUDPAssociate)) {
      // The association lasts as long as the client keeps this connection.
      std::array<char, 512> sink;
      for (;;) {
        auto n = co_await c.read_some(sink);
        if (!n && !is(n.error(), ErrTimeout)) co_return std::nullopt;
      }
    }
    log::Debugf("[Socks5Server] handshake {}: {}", client, addr.error());
    co_return std::nullopt;
  }
  std::string target = addr->String();
  // A name with a NUL, CR/LF or other bytes no DNS name has could pass the whitelist as one
  // host and reach the upstream as another.
  if (auto st = socks::CheckTarget(target); !st) {
    log::Infof("[Socks5Server] refused {} from {}", st.error(), client);
    (void)co_await c.write_all(failureReply(2));
    co_return std::nullopt;
  }
  if (auto st = checkDestination(target); !st) {
    log::Infof("[Socks5Server] blocked target={} from {}", ExtractHost(target), client);
    (void)co_await c.write_all(failureReply(2));
    co_return std::nullopt;
  }
  // Only now: a refused target must not open an upstream connection, nor use up the one
  // readied for the next client.
  std::unique_ptr<PreparedDial> prepared;
  if (readied) prepared = tunnelManager_->Prepare(co_await asio::this_coro::executor, port_);
  auto tunnel = co_await tunnelManager_->Connect(target, std::move(prepared));
  if (!tunnel) {
    log::Errorf("[Socks5Server] Connect to {} error: {}", target, tunnel.error());
    (void)co_await c.write_all(failureReply(1));
    co_return std::nullopt;
  }
  if (auto st = co_await c.write_all(kSuccessReply); !st) {
    tunnel->conn->close();
    log::Debugf("[Socks5Server] handshake {}: {}", client, st.error());
    co_return std::nullopt;
  }
  log::Debugf("[Socks5Server] {} <-> {} via {}", client, target, tunnel->description);
  co_return std::move(*tunnel);
}

}  // namespace zorv::proxy
