#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/conn.h"
#include "engine/proxy/tunnelmanager.h"

namespace zorv::proxy {

// Speaks to the user's upstream itself (overseas policy), or to the destination when it has
// no record or a "noproxy" one.
class directDialer final : public Dialer {
 public:
  explicit directDialer(ProxyConfigPtr proxy) : proxy_(std::move(proxy)) {}
  asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view network,
                                                      std::string_view address) override;
  std::string String() const override;

 private:
  ProxyConfigPtr proxy_;
};

std::unique_ptr<Dialer> newDirectDialer(ProxyConfigPtr proxy);

inline constexpr uint8_t kSocks5Connect = 1;
inline constexpr uint8_t kSocks5UDPAssociate = 3;

// The SOCKS5 client, over any connection to a SOCKS5 server.

// ATYP, address and port of "host:port" as this client sends it.
Result<std::string> socks5Addr(std::string_view target);
// Reserved bytes, fragment 0 and the destination: what leads every datagram to the relay.
Result<std::string> socks5UDPHeader(std::string_view target);
// The whole address at the start of `b` (ATYP first): its length.
Result<size_t> socks5AddrSize(std::string_view b);
// Greeting, optional RFC 1929 login and one request; answers the bound address "host:port".
asio::awaitable<Result<std::string>> socks5Handshake(Conn& c, const config::ProxyConfig& proxy,
                                                     uint8_t command, std::string_view target);
// Where to send datagrams: an unspecified relay host means the upstream's own host.
Result<std::string> splitSocksRelay(std::string_view relay, std::string_view proxyAddr);

asio::awaitable<Result<std::unique_ptr<Conn>>> dialSOCKS5TCP(const config::ProxyConfig& proxy,
                                                             std::string_view target);
asio::awaitable<Result<std::unique_ptr<Conn>>> dialSOCKS5UDP(const config::ProxyConfig& proxy,
                                                             std::string_view target);

// One UDP association to one destination: each write is one datagram to it.
class socks5UDPConn final : public Conn {
 public:
  socks5UDPConn(std::unique_ptr<Conn> udp, std::unique_ptr<Conn> ctrl, std::string header)
      : udp_(std::move(udp)), ctrl_(std::move(ctrl)), header_(std::move(header)) {}
  ~socks5UDPConn() override { close(); }

  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override;
  asio::awaitable<Written> write(std::span<const char> buf) override;
  Status shutdown_send() override { return {}; }
  // Ends the association by closing the control connection too.
  void close() override;
  std::string local_endpoint() const override { return udp_->local_endpoint(); }
  std::string remote_endpoint() const override { return udp_->remote_endpoint(); }
  void set_read_deadline(Deadline d) override { udp_->set_read_deadline(d); }
  void set_write_deadline(Deadline d) override { udp_->set_write_deadline(d); }

 private:
  std::unique_ptr<Conn> udp_;
  std::unique_ptr<Conn> ctrl_;
  std::string header_;
  std::vector<char> datagram_;
};

}  // namespace zorv::proxy
