#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// After the C library's: the kernel's header leaves out what those define.
#include <linux/netfilter_ipv4.h>

#include "engine/appproxy/directclient.h"
#include "engine/appproxy/divert/conntrack.h"
#include "engine/appproxy/proc/sockdiag_linux.h"

namespace zorv::appproxy {

// One exact lookup by address pair: no table dump and no search for owners, so it costs
// microseconds however many sockets and processes the machine has.
bool localSocketConnected(uint32_t clientIP, uint16_t clientPort, uint16_t relayPort) {
  auto state = proc::tcpStateOf(clientIP, clientPort, INADDR_LOOPBACK, relayPort);
  if (!state) return true;
  return state->has_value() && **state != TCP_LISTEN;
}

std::optional<std::pair<uint32_t, uint16_t>> originalDestination(intptr_t socket) {
  sockaddr_in to{};
  socklen_t len = sizeof to;
  if (getsockopt(static_cast<int>(socket), SOL_IP, SO_ORIGINAL_DST, &to, &len) != 0 ||
      to.sin_family != AF_INET) {
    return std::nullopt;
  }
  return std::pair{ntohl(to.sin_addr.s_addr), ntohs(to.sin_port)};
}

std::optional<uint16_t> originalSourcePort(intptr_t socket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localLen = sizeof local;
  socklen_t peerLen = sizeof peer;
  int fd = static_cast<int>(socket);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  auto src = divert::OriginalSource({ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)},
                                    {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)});
  if (!src || !*src) return std::nullopt;
  return (*src)->port;
}

}  // namespace zorv::appproxy
