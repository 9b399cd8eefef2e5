#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/appproxy/directclient.h"

namespace zorv::appproxy {

// One exact lookup by address pair: no table dump and no search for owners, so it costs
// microseconds however many sockets and processes the machine has.
bool localSocketConnected(uint32_t clientIP, uint16_t clientPort, uint16_t relayPort) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return true;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof(req);
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.nlh.nlmsg_seq = 1;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_src[0] = htonl(clientIP);
  req.r.id.idiag_sport = htons(clientPort);
  req.r.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  req.r.id.idiag_dport = htons(relayPort);
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool connected = true;
  ssize_t sent;
  do {
    sent = sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(sizeof(req))) {
    alignas(nlmsghdr) char buf[4096];
    ssize_t n;
    do {
      n = recv(fd, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    int len = static_cast<int>(n);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        connected = static_cast<nlmsgerr*>(NLMSG_DATA(h))->error != -ENOENT;
      } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        connected = m->idiag_state != TCP_LISTEN;
      }
    }
  }
  close(fd);
  return connected;
}

}  // namespace zorv::appproxy
