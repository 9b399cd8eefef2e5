/*
 * Carries datagrams over real IPv4 UDP sockets behind the Network and Socket interfaces. Open
 * hands out a socket already bound to a port the system picks; Send and Receive then race one
 * socket operation against a timer set to the caller's deadline. A timeout and a socket error look
 * the same to the caller: false from Send, nothing from Receive.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/appproxy/fakedns/fakedns.h"
#include "engine/common/socketmark.h"

namespace zorv::appproxy::fakedns {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
// Errors arrive as values, not exceptions. The || operator waits for the first branch that does
// not throw, so a throwing socket error would hold the caller until the deadline.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxReply = 512;

class udpSocket final : public Socket {
 public:
  explicit udpSocket(udp::socket s) : sock_(std::move(s)) {
    boost::system::error_code ec;
    port_ = sock_.local_endpoint(ec).port();
  }
  uint16_t LocalPort() const override { return port_; }

  asio::awaitable<bool> Send(uint32_t server, uint16_t port, std::string msg,
                             std::chrono::steady_clock::time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    udp::endpoint to(asio::ip::address_v4(server), port);
    // Index 0 means the send ended before the timer; the inner tuple starts with its error. msg
    // lives in the coroutine frame, so the buffer stays valid while suspended.
    auto sent =
        co_await (sock_.async_send_to(asio::buffer(msg), to, kTuple) || timer.async_wait(kTuple));
    co_return sent.index() == 0 && !std::get<0>(std::get<0>(sent));
  }

  asio::awaitable<std::optional<Datagram>> Receive(
      std::chrono::steady_clock::time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::string buf(kMaxReply, '\0');
    udp::endpoint from;
    auto got = co_await (sock_.async_receive_from(asio::buffer(buf), from, kTuple) ||
                         timer.async_wait(kTuple));
    if (got.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(got);
    if (ec || !from.address().is_v4()) co_return std::nullopt;
    // Cuts the 512-byte buffer to the n bytes received, so no zero padding reaches the caller.
    buf.resize(n);
    co_return Datagram{from.address().to_v4().to_uint(), from.port(), std::move(buf)};
  }

 private:
  udp::socket sock_;
  uint16_t port_ = 0;
};

class udpNetworkImpl final : public Network {
 public:
  asio::awaitable<Result<std::unique_ptr<Socket>>> Open() override {
    udp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) MarkSocket(s.native_handle());
    // Port 0 lets the system pick. Binding here gives LocalPort its value before the first send.
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return fail(wrap(Error(ec), "open DNS socket"));
    co_return std::make_unique<udpSocket>(std::move(s));
  }
};

}  // namespace

Network& udpNetwork() {
  static udpNetworkImpl net;
  return net;
}

}  // namespace zorv::appproxy::fakedns
