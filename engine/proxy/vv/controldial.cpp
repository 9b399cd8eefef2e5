/*
 * Opens non-blocking sockets for control traffic and resolves host names by querying the
 * configured resolvers directly. dialControl sends a literal IP straight to dialIP; a name first
 * goes through lookupRealIPs, which tries each resolver over UDP and, where needed, TCP. Those
 * queries open their own sockets with dialIP too, so MarkSocket is applied to all of them.
 * Blocking happens only in waitFd, which watches the socket and the context together. Nothing is
 * shared between calls, and each descriptor is owned by a UniqueFd until it is returned or closed.
 */
#include "engine/proxy/vv/controldial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "engine/common/settings.h"
#include "engine/common/socketmark.h"

namespace zorv::vv {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kConnectTimeout = 10s;
constexpr auto kDNSTimeout = 2s;
constexpr int kKeepAliveSeconds = 30;

Error timeoutError(std::string_view op, std::string_view addr) {
  return errorf("{} {}: i/o timeout", op, addr);
}

std::string joinHostPort(const IP& ip, uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// Waits for `events` on fd until `until` or the context ends.
Status waitFd(const Ctx& ctx, int fd, short events, steady::time_point until, std::string_view op,
              std::string_view addr) {
  while (true) {
    if (auto e = ctx->err()) return fail(wrapf(*e, "{} {}", op, addr));
    int ms = ctx->pollTimeoutMs(until);
    // Zero can also mean that the context's own deadline has just passed; then the poll returns at
    // once and the next round reports the context's error instead of a plain timeout.
    if (ms == 0 && steady::now() >= until) return fail(timeoutError(op, addr));
    pollfd p[2] = {{fd, events, 0}, {ctx->fd(), POLLIN, 0}};
    int n = ::poll(p, 2, ms);
    if (n < 0 && errno != EINTR) return fail(errnoError(errno));
    // An error or hang-up on the socket counts as ready too, and the caller's next send, recv or
    // SO_ERROR check brings out the actual error. If only the context's fd woke the poll, the loop
    // goes round to the err() check.
    if (n > 0 && p[0].revents != 0) return {};
  }
}

Status writeAll(const Ctx& ctx, int fd, std::string_view data, steady::time_point until,
                std::string_view addr) {
  while (!data.empty()) {
    // Sends first and waits only when the kernel buffer is full. MSG_NOSIGNAL turns a write to a
    // closed peer into an EPIPE error; without it SIGPIPE could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(wrapf(errnoError(errno), "write {}", addr));
    }
    if (auto s = waitFd(ctx, fd, POLLOUT, until, "write", addr); !s) return s;
  }
  return {};
}

Result<std::string> readExactly(const Ctx& ctx, int fd, size_t len, steady::time_point until,
                                std::string_view addr) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::recv(fd, out.data() + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // The peer closed before `len` bytes arrived, so a partial message is an error and is never
    // returned.
    if (n == 0) return fail(errorf("read {}: EOF", addr));
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(wrapf(errnoError(errno), "read {}", addr));
    }
    if (auto s = waitFd(ctx, fd, POLLIN, until, "read", addr); !s) return fail(s.error());
  }
  return out;
}

// Callers compute this after dialIP returns, so the 2 seconds cover only the exchange; a TCP
// connect has its own 10-second limit before that.
steady::time_point dnsDeadline(const Ctx& ctx) {
  auto d = steady::now() + kDNSTimeout;
  if (auto cd = ctx->deadline(); cd && *cd < d) return *cd;
  return d;
}

std::optional<IP> parseIP(std::string_view text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

bool networkOK(std::string_view network, const IP& ip) {
  // An IPv4-mapped IPv6 address counts as IPv4: it passes "tcp4" and fails "tcp6". A network
  // without a digit, such as "tcp", accepts both families.
  bool v4 = ip.is_v4() || ip.to_v6().is_v4_mapped();
  if (network == "tcp4" || network == "udp4") return v4;
  if (network == "tcp6" || network == "udp6") return ip.is_v6() && !ip.to_v6().is_v4_mapped();
  return true;
}

Result<std::pair<IP, uint16_t>> parseIPPort(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  auto ip = parseIP(hp->first);
  if (!ip) return fail(errorf("address {}: not an IP address", address));
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The whole text must be a number that fits 16 bits: "70000" is out of range, "53x" stops before
  // the end, and an empty port has no digits.
  if (ec != std::errc() || p != hp->second.data() + hp->second.size()) {
    return fail(errorf("address {}: invalid port", address));
  }
  return std::pair{*ip, port};
}

Result<DNSAnswer> exchangeUDP(const Ctx& ctx, std::string_view resolver, std::string_view query) {
  auto target = parseIPPort(resolver);
  if (!target) return fail(target.error());
  auto sock = dialIP(ctx, "udp", target->first, target->second);
  if (!sock) return fail(sock.error());
  auto until = dnsDeadline(ctx);
  std::string addr(resolver);
  if (auto s = writeAll(ctx, sock->get(), query, until, addr); !s) return fail(s.error());
  std::string buf(1500, '\0');
  while (true) {
    ssize_t n = ::recv(sock->get(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      // Cut to the bytes received, so the parser doesn't read the zero padding as part of the
      // answer.
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(wrapf(errnoError(errno), "read udp {}", addr));
    }
    if (auto s = waitFd(ctx, sock->get(), POLLIN, until, "read udp", addr); !s) {
      return fail(s.error());
    }
  }
  return parseDNSA(buf, query);
}

Result<std::vector<IP>> exchangeTCP(const Ctx& ctx, std::string_view resolver,
                                    std::string_view query) {
  auto target = parseIPPort(resolver);
  if (!target) return fail(target.error());
  auto sock = dialIP(ctx, "tcp", target->first, target->second);
  if (!sock) return fail(sock.error());
  auto until = dnsDeadline(ctx);
  std::string addr(resolver);
  std::string msg;
  // DNS over TCP puts a two-byte length, high byte first, before each message: a 300-byte query
  // starts with 0x01 0x2c.
  msg.push_back(static_cast<char>(query.size() >> 8));
  msg.push_back(static_cast<char>(query.size() & 0xff));
  msg.append(query);
  if (auto s = writeAll(ctx, sock->get(), msg, until, addr); !s) return fail(s.error());
  auto lenBytes = readExactly(ctx, sock->get(), 2, until, addr);
  if (!lenBytes) return fail(lenBytes.error());
  size_t len = (static_cast<uint8_t>((*lenBytes)[0]) << 8) | static_cast<uint8_t>((*lenBytes)[1]);
  // A DNS header alone takes 12 bytes, so anything shorter can't be an answer. The upper bound
  // limits what a resolver can make readExactly allocate.
  if (len < 12 || len > 4096) return fail(Error("DNS TCP 长度异常"));
  auto reply = readExactly(ctx, sock->get(), len, until, addr);
  if (!reply) return fail(reply.error());
  auto ans = parseDNSA(*reply, query);
  if (!ans) return fail(ans.error());
  return std::move(ans->addrs);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> dialIP(const Ctx& ctx, std::string_view network, const IP& ip, uint16_t port) {
  bool udp = network.starts_with("udp");
  std::string addr = joinHostPort(ip, port);
  std::string op = fmt::format("dial {}", udp ? "udp" : "tcp");
  sockaddr_storage ss{};
  socklen_t slen = 0;
  if (ip.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    auto b = ip.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, b.data(), 4);
    slen = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    auto b = ip.to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, b.data(), 16);
    sa->sin6_scope_id = ip.to_v6().scope_id();
    slen = sizeof(sockaddr_in6);
  }
  UniqueFd fd(
      ::socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(wrapf(errnoError(errno), "{} {}", op, addr));
  // Has to come before connect, which for TCP already sends the first packet.
  MarkSocket(fd.get());
  if (!udp) {
    int on = 1, secs = kKeepAliveSeconds;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  // Connecting a UDP socket only fixes its peer, so it finishes here; TCP usually answers
  // EINPROGRESS and goes on to the wait below.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), slen) == 0) return fd;
  if (errno != EINPROGRESS) return fail(wrapf(errnoError(errno), "{} {}", op, addr));
  auto until = steady::now() + kConnectTimeout;
  if (auto s = waitFd(ctx, fd.get(), POLLOUT, until, op, addr); !s) return fail(s.error());
  // Writable means the attempt has ended, not that it succeeded; a refused connection shows up
  // only in SO_ERROR.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return fail(wrapf(errnoError(soerr), "{} {}", op, addr));
  return fd;
}

Result<std::vector<IP>> exchangeDNS(const Ctx& ctx, std::string_view resolver,
                                    std::string_view query) {
  auto udp = exchangeUDP(ctx, resolver, query);
  // Only a complete UDP answer ends the exchange here; a truncated one and any UDP failure both
  // lead to TCP. If TCP fails as well, the UDP error is reported, unless UDP did answer but was
  // truncated.
  if (udp && !udp->truncated) return std::move(udp->addrs);
  auto tcp = exchangeTCP(ctx, resolver, query);
  if (tcp) return tcp;
  return fail(udp ? tcp.error() : udp.error());
}

Result<std::vector<IP>> lookupRealIPs(const Ctx& ctx, std::string_view host) {
  return lookupRealIPs(ctx, host, settings().controlResolvers);
}

Result<std::vector<IP>> lookupRealIPs(const Ctx& ctx, std::string_view host,
                                      const std::vector<std::string>& resolvers) {
  auto query = buildDNSQuery(host);
  if (!query) return fail(errorf("无法构造 DNS 查询: {}", host));
  std::optional<Error> last;
  // Resolvers are tried in order, and the first one that yields a dialable address wins. One whose
  // addresses are all dropped by chooseDialIPs counts as failed, so the next is asked. `last`
  // stays empty only when the list itself is empty.
  for (const auto& r : resolvers) {
    auto addrs = exchangeDNS(ctx, r, *query);
    if (!addrs) {
      last = addrs.error();
      continue;
    }
    auto chosen = chooseDialIPs(*addrs);
    if (!chosen.empty()) return chosen;
    last = errorf("没有可用的真实地址: {}", host);
  }
  if (!last) return fail(Error("没有可用的控制面 DNS"));
  return fail(*last);
}

Result<UniqueFd> dialControl(const Ctx& ctx, std::string_view network, std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  const auto& [host, portText] = *hp;
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size()) {
    return fail(errorf("address {}: invalid port", address));
  }
  if (auto ip = parseIP(host)) return dialIP(ctx, network, *ip, port);
  auto ips = lookupRealIPs(ctx, host);
  if (!ips) return fail(ips.error());
  std::optional<Error> first;
  // Addresses are dialled one after another, each with its own connect limit, so only the context
  // bounds the total. If all fail, the first error is returned; if networkOK skipped every
  // address, there is none and the final message applies.
  for (const auto& ip : *ips) {
    if (!networkOK(network, ip)) continue;
    auto fd = dialIP(ctx, network, ip, port);
    if (fd) return fd;
    if (!first) first = fd.error();
  }
  if (first) return fail(*first);
  return fail(errorf("没有可用的真实地址: {}", host));
}

}  // namespace zorv::vv
