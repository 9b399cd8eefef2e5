#include "engine/proxy/socks5server.h"

#include <array>
#include <string>

#include "engine/log/logger.h"
#include "engine/proxy/domainfilter.h"

namespace zorv::proxy {
namespace {

std::string failureReply(uint8_t code) {
  return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

const std::string kSuccessReply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

}  // namespace

asio::awaitable<Result<socks::Addr>> socks5ServerHandshake(Conn& c) {
  std::array<char, 255> b{};
  if (auto st = co_await c.read_exactly(std::span(b).first(2)); !st) co_return fail(st.error());
  if (b[0] != 5)
    co_return fail(errorf("unsupported SOCKS version: {}", static_cast<uint8_t>(b[0])));
  size_t methods = static_cast<uint8_t>(b[1]);
  if (auto st = co_await c.read_exactly(std::span(b).first(methods)); !st)
    co_return fail(st.error());
  // No authentication, whatever the client offered.
  if (auto st = co_await c.write_all(std::string_view("\x05\x00", 2)); !st)
    co_return fail(st.error());
  if (auto st = co_await c.read_exactly(std::span(b).first(3)); !st) co_return fail(st.error());
  uint8_t command = static_cast<uint8_t>(b[1]);
  auto addr = co_await socks::ReadAddr(c);
  if (!addr) co_return fail(addr.error());
  switch (command) {
    case 1:
      co_return std::move(*addr);
    case 3: {
      auto local = socks::ParseAddr(c.local_endpoint());
      if (!local) local = socks::ParseAddr("127.0.0.1:0");
      std::string reply{5, 0, 0};
      reply += local->bytes();
      if (auto st = co_await c.write_all(reply); !st) co_return fail(socks::ErrCommandNotSupported);
      co_return fail(socks::InfoUDPAssociate);
    }
    default:
      (void)co_await c.write_all(failureReply(7));
      co_return fail(socks::ErrCommandNotSupported);
  }
}

asio::awaitable<void> Socks5Server::Serve(ConnWithReader& c) const {
  c.set_keep_alive();
  // The setup's state is gone by the time the relay runs: an idle connection keeps little.
  auto tunnel = co_await open(c);
  if (!tunnel) co_return;
  co_await Relay(c, *tunnel->conn);
  tunnel->conn->close();
}

asio::awaitable<std::optional<Tunnel>> Socks5Server::open(ConnWithReader& c) const {
  std::string client = c.remote_endpoint();
  auto addr = co_await socks5ServerHandshake(c);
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
  if (auto st = checkDestination(target); !st) {
    log::Infof("[Socks5Server] blocked target={} from {}", ExtractHost(target), client);
    (void)co_await c.write_all(failureReply(2));
    co_return std::nullopt;
  }
  auto tunnel = co_await tunnelManager_->Connect(target);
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
