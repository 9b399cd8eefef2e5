/*
 * Serves the SOCKS5 handshake on an accepted connection: first the greeting, then the request,
 * whose target address is the result. For command 1 no reply is written here. An accepted command
 * 3 is answered here and then returned as the error InfoUDPAssociate, so a caller must tell it
 * apart from real failures.
 */
#include "engine/proxy/socks5handshake.h"

#include <array>

namespace zorv::proxy {

std::string failureReply(uint8_t code) {
  return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

asio::awaitable<Status> socks5ServerGreeting(Conn& c) {
  // Room for the largest count a single byte can give.
  std::array<char, 255> b{};
  if (auto st = co_await c.read_exactly(std::span(b).first(2)); !st) co_return fail(st.error());
  if (b[0] != 5)
    co_return fail(errorf("unsupported SOCKS version: {}", static_cast<uint8_t>(b[0])));
  size_t methods = static_cast<uint8_t>(b[1]);
  // The offered methods are read only to be dropped; left unread, they would be taken for the
  // request.
  if (auto st = co_await c.read_exactly(std::span(b).first(methods)); !st)
    co_return fail(st.error());
  // No authentication, whatever the client offered.
  if (auto st = co_await c.write_all(std::string_view("\x05\x00", 2)); !st)
    co_return fail(st.error());
  co_return Status{};
}

asio::awaitable<Result<socks::Addr>> socks5ServerRequest(Conn& c) {
  std::array<char, 3> b{};
  if (auto st = co_await c.read_exactly(b); !st) co_return fail(st.error());
  uint8_t command = static_cast<uint8_t>(b[1]);
  // Read before the command is judged, so a refusal is written after the whole request has been
  // consumed.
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

asio::awaitable<Result<socks::Addr>> socks5ServerHandshake(Conn& c) {
  if (auto st = co_await socks5ServerGreeting(c); !st) co_return fail(st.error());
  co_return co_await socks5ServerRequest(c);
}

}  // namespace zorv::proxy
