// Rewritten packets written into a tun device, in a network namespace of the test's own, reach
// real sockets: the kernel checks every checksum on the way in and drops what does not add up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "engine/appproxy/packet.h"
#include "engine/appproxy/tests/synthetic.h"

namespace zorv::appproxy {
namespace {

using namespace synthetic;

constexpr uint32_t kHost = ip(10, 9, 0, 1);     // this namespace's end of the tun
constexpr uint32_t kTarget = ip(10, 9, 0, 77);  // the "real target" behind the tun

// Exit codes of the child; 77 means the namespace or the device could not be had.
constexpr int kUnavailable = 77;

bool writeFile(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

int openTun() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return -1;
  writeFile("/proc/self/setgroups", "deny");
  writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  int fd = open("/dev/net/tun", O_RDWR);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "ztun0", IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) return -1;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(kHost);
  if (ioctl(s, SIOCSIFADDR, &ifr) != 0) return -1;
  sin->sin_addr.s_addr = htonl(0xffffff00);
  if (ioctl(s, SIOCSIFNETMASK, &ifr) != 0) return -1;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return -1;
  close(s);
  return fd;
}

sockaddr_in at(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}

// Runs in the child: 0 when every packet reached its socket, another code naming the fault.
int run() {
  int tun = openTun();
  if (tun < 0) return kUnavailable;

  // A DNS reply built from a query, as the DNS loop injects it.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  auto ua = at(kHost, 53000);
  if (bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) return 2;
  auto query = udp(kHost, 53000, kTarget, 53, "query");
  auto reply = dnsReply(query, "the-answer");
  if (write(tun, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return 3;
  pollfd pu{u, POLLIN, 0};
  if (poll(&pu, 1, 5000) != 1) return 4;
  char buf[64] = {};
  if (recv(u, buf, sizeof buf, 0) != 10 || std::string_view(buf, 10) != "the-answer") return 5;

  // A UDP session's answer, odd in length, from the target to the client's socket.
  int v = socket(AF_INET, SOCK_DGRAM, 0);
  auto va = at(kHost, 53001);
  if (bind(v, reinterpret_cast<sockaddr*>(&va), sizeof va) != 0) return 11;
  std::string odd(1473, 'u');
  odd.front() = '!';
  auto answer = udpReplyPacket(kTarget, 3478, kHost, 53001, odd);
  if (write(tun, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 12;
  pollfd pv{v, POLLIN, 0};
  if (poll(&pv, 1, 5000) != 1) return 13;
  std::string got(2048, '\0');
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  auto n = recvfrom(v, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n != static_cast<ssize_t>(odd.size()) || got.substr(0, odd.size()) != odd) return 14;
  if (ntohl(from.sin_addr.s_addr) != kTarget || ntohs(from.sin_port) != 3478) return 15;

  // A relay answer rewritten back to its client: a SYN from the target to a listener here must
  // draw a SYN-ACK out of the tun.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  auto la = at(kHost, 6000);
  if (bind(l, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 || listen(l, 4) != 0) return 6;
  auto syn = tcp(ip(127, 0, 0, 1), 40000, ip(127, 0, 0, 1), 6000, kFlagSYN);
  divert::Address a;
  flow::Flow f{.Decision = flow::Decision::Proxy,
               .ClientIP = kHost,
               .TargetIP = kTarget,
               .TargetPort = 443,
               .IfIdx = 5};
  reflectToClient(syn, a, 1, f);
  checksumIPv4TCP(syn);
  if (write(tun, syn.data(), syn.size()) != static_cast<ssize_t>(syn.size())) return 7;
  for (;;) {
    pollfd pt{tun, POLLIN, 0};
    if (poll(&pt, 1, 5000) != 1) return 8;
    std::vector<uint8_t> got(2048);
    auto n = read(tun, got.data(), got.size());
    if (n <= 0) return 9;
    got.resize(static_cast<size_t>(n));
    auto s = parseTCP(got);
    if (!s) continue;  // router solicitations and the like
    if (s->src == kHost && s->srcPort == 6000 && s->dst == kTarget && s->dstPort == 443 &&
        (s->tcpFlags & (kFlagSYN | kFlagACK)) == (kFlagSYN | kFlagACK)) {
      return get32(got, 28) == 1001 ? 0 : 10;  // acknowledges the SYN's sequence 1000
    }
  }
}

TEST(Tun, RewrittenPacketsReachRealSockets) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kUnavailable) GTEST_SKIP() << "no user and network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "fault code of the child";
}

}  // namespace
}  // namespace zorv::appproxy
