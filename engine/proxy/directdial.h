#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// A connection to the user's HTTP or SOCKS5 upstream, opened (and greeted, with the login where
// asked) without its target, mostly before its client has come, so that only the request itself
// waits on the upstream. Lives on the executor it was made on; dropping it closes what it holds.
class PreparedDial {
 public:
  // Nothing for a record without an upstream, or when this thread already holds as many
  // preparations as it may: clients must not open upstream connections ahead without bound.
  // With `through`, the connection is readied through the proxy core by a dialer it makes.
  // A `spare` is readied for a client still to come: a SOCKS5 upstream's answers to its greeting
  // and login are waited for then.
  static std::unique_ptr<PreparedDial> Start(asio::any_io_executor ex, ProxyConfigPtr proxy,
                                             DialerFactory through = {}, bool spare = false);
  // The preparation this thread readied for the next client of `proxy` when there is one, else
  // a new one. While that way serves, each client's request has the thread ready another for
  // the client after: a connection that finds its upstream already greeted waits on it for its
  // request only. Only while `owner` (the local port) lives: what it readied goes with it.
  static std::unique_ptr<PreparedDial> Take(asio::any_io_executor ex, ProxyConfigPtr proxy,
                                            std::weak_ptr<const void> owner,
                                            DialerFactory through = {});
  // Whether this one was readied through the proxy core, and how it goes (for log lines).
  bool throughCore() const;
  std::string description() const;
  PreparedDial(const PreparedDial&) = delete;
  PreparedDial& operator=(const PreparedDial&) = delete;
  ~PreparedDial();

  // The prepared connection, asked for `target` ("host:port"); nothing when the preparation
  // expired or lost its connection before the request, so that the caller dials anew. An
  // upstream that could not be reached or refused the login is answered as such.
  asio::awaitable<std::optional<Result<std::unique_ptr<Conn>>>> Finish(std::string_view target);

  struct State;

 private:
  explicit PreparedDial(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// How many preparations this thread may hold at once, and how long one is held for a client
// that has not come for it.
inline constexpr int kMaxPreparedPerThread = 32;
inline constexpr std::chrono::seconds kPreparedHold{10};

// A failed connect to the user's upstream, as every way of dialling it words it.
Error upstreamUnreachable(const Error& cause, const config::ProxyConfig& proxy);

inline constexpr uint8_t kSocks5Connect = 1;
inline constexpr uint8_t kSocks5UDPAssociate = 3;

// The SOCKS5 client, over any connection to a SOCKS5 server.

// ATYP, address and port of "host:port" as this client sends it.
Result<std::string> socks5Addr(std::string_view target);
// Reserved bytes, fragment 0 and the destination: what leads every datagram to the relay.
Result<std::string> socks5UDPHeader(std::string_view target);
// The whole address at the start of `b` (ATYP first): its length.
Result<size_t> socks5AddrSize(std::string_view b);
// Greeting and, when the server asks for it, the RFC 1929 login.
asio::awaitable<Status> socks5Greet(Conn& c, const config::ProxyConfig& proxy);
// One request on a greeted connection; answers the bound address "host:port".
asio::awaitable<Result<std::string>> socks5Request(Conn& c, uint8_t command,
                                                   std::string_view target);
// Greeting, optional RFC 1929 login and one request; answers the bound address "host:port".
asio::awaitable<Result<std::string>> socks5Handshake(Conn& c, const config::ProxyConfig& proxy,
                                                     uint8_t command, std::string_view target);
// The same with greeting, login and request in one write, for a server known to read bytes
// sent ahead of its method answer (some drop them and then wait for ever).
asio::awaitable<Result<std::string>> socks5HandshakePipelined(Conn& c,
                                                              const config::ProxyConfig& proxy,
                                                              uint8_t command,
                                                              std::string_view target);
// The greeting and the login where asked, written without waiting for the answers: for a server
// known to read bytes sent ahead.
asio::awaitable<Status> socks5GreetAhead(Conn& c, const config::ProxyConfig& proxy);
// One request after socks5GreetAhead: the answers to the greeting, the login and the request.
asio::awaitable<Result<std::string>> socks5RequestAfterGreeting(Conn& c,
                                                                const config::ProxyConfig& proxy,
                                                                uint8_t command,
                                                                std::string_view target);
// Whether the server at `addr` was found to read bytes sent ahead of its method answer;
// nothing until that is known.
std::optional<bool> socks5Pipelining(std::string_view addr);
void noteSocks5Pipelining(std::string_view addr, bool accepts);
void forgetSocks5PipeliningForTest();
// How long a handshake with an upstream may take (30 s unless a test shortens it).
std::chrono::steady_clock::duration HandshakeTimeout();
void setHandshakeTimeoutForTest(std::chrono::steady_clock::duration d);
// How long the probe behind socks5ReadsAhead waits for the server's answers.
inline constexpr std::chrono::seconds kPipeliningProbeTimeout{3};
// Whether `server` (reached through the SOCKS5 servers `before` it) is known to read bytes sent
// ahead; the first caller for a server has it asked once, in the background, and goes on step
// by step meanwhile.
asio::awaitable<bool> socks5ReadsAhead(const config::ProxyConfig& server,
                                       std::vector<config::ProxyConfig> before = {});

// One server of a chain of SOCKS5 servers and where it is asked to connect.
struct ChainHop {
  const config::ProxyConfig* proxy;
  std::string target;
};
// Greeting, login and CONNECT of every hop in one write, then each hop's answers in turn: for
// servers that each read ahead and, all but the last, pass what comes behind their CONNECT on
// to the server they connect to, so a chain costs one round trip instead of one per server.
// Answers the last hop's bound address; on failure `failed` is the hop whose answers failed.
asio::awaitable<Result<std::string>> socks5ChainPipelined(Conn& c, std::span<const ChainHop> hops,
                                                          size_t& failed);
// The same in two parts, for a connection readied before its target is known: every hop's
// greeting, login and CONNECT, then the greeting and login of `last`, the server that will be
// asked for the target...
asio::awaitable<Status> socks5ChainAhead(Conn& c, std::span<const ChainHop> hops,
                                         const config::ProxyConfig& last);
// ...and, once it is, the request to `last`, then every server's answers in turn. On failure
// `failed` is the hop whose answers failed (hops.size() for `last`).
asio::awaitable<Result<std::string>> socks5ChainFinish(Conn& c, std::span<const ChainHop> hops,
                                                       const config::ProxyConfig& last,
                                                       std::string_view target, size_t& failed);
// Whether the server at `addr` was found to pass on bytes sent ahead of its CONNECT answer
// (some read them with the request and drop them); nothing until that is known.
std::optional<bool> socks5Carrying(std::string_view addr);
void noteSocks5Carrying(std::string_view addr, bool carries);
// Whether `server` (reached through the SOCKS5 servers `before` it) is known to pass on bytes
// sent ahead of its CONNECT answer; the first caller has it asked once, in the background, by
// asking it for `next` with next's greeting sent ahead, and goes on without meanwhile.
asio::awaitable<bool> socks5CarriesAhead(const config::ProxyConfig& server,
                                         const config::ProxyConfig& next,
                                         std::vector<config::ProxyConfig> before = {});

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
  asio::awaitable<Result<size_t>> receive(std::span<char> into);

  std::unique_ptr<Conn> udp_;
  std::unique_ptr<Conn> ctrl_;
  std::string header_;
  std::vector<char> datagram_;
};

}  // namespace zorv::proxy
