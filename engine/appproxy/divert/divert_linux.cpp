// Captures on netfilter queues: a queue per role fed by the engine's rules, verdicts that change
// only the engine's bits of a packet's mark, and a raw socket for packets of the engine's own
// making.

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/appproxy/divert/conntrack.h"
#include "engine/appproxy/divert/nfqueue.h"
#include "engine/log/logger.h"

namespace zorv::appproxy::divert {
namespace {

constexpr uint32_t kCopyRange = 65535;
constexpr uint32_t kQueueLen = 8192;
constexpr int kSocketBuffer = 8 << 20;

Error shutDown() { return Error("capture shut down"); }

// A packet's tag holds its queue id and the mark it came with.
uint32_t packetID(const Address& addr) { return static_cast<uint32_t>(addr.Tag()); }
uint32_t foundMark(const Address& addr) { return static_cast<uint32_t>(addr.Tag() >> 32); }

// The source and destination of an IPv4 UDP datagram; nothing for any other packet.
std::optional<std::pair<EndpointV4, EndpointV4>> udpFlowOf(std::span<const uint8_t> p) {
  if (p.size() < 28 || p[0] >> 4 != 4 || p[9] != IPPROTO_UDP) return std::nullopt;
  size_t ihl = size_t{p[0] & 0x0fu} * 4;
  if (ihl < 20 || p.size() < ihl + 8) return std::nullopt;
  auto be32 = [&](size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
  };
  auto be16 = [&](size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); };
  return std::pair{EndpointV4{be32(12), be16(ihl)}, EndpointV4{be32(16), be16(ihl + 2)}};
}

bool outboundHook(uint8_t hook) {
  return hook == NF_INET_LOCAL_OUT || hook == NF_INET_POST_ROUTING;
}

// Packets of the engine's own making, sent the way their headers say, with the engine's mark.
class rawSender {
 public:
  ~rawSender() {
    for (int fd : {v4_, v6_}) {
      if (fd >= 0) close(fd);
    }
  }
  Status Open() {
    v4_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (v4_ < 0) return fail(wrap(errnoError(errno), "open raw socket"));
    uint32_t mark = kOwnMark;
    if (setsockopt(v4_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return fail(wrap(errnoError(errno), "mark raw socket"));
    }
    v6_ = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (v6_ >= 0) setsockopt(v6_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    return {};
  }
  Status Send(std::span<const uint8_t> p) {
    if (p.empty()) return fail(Error("empty packet"));
    ssize_t n = -1;
    if (p[0] >> 4 == 4 && p.size() >= 20) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, p.data() + 16, 4);
      n = sendto(v4_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else if (p[0] >> 4 == 6 && p.size() >= 40 && v6_ >= 0) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      std::memcpy(&to.sin6_addr, p.data() + 24, 16);
      n = sendto(v6_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      return fail(Error("not an IP packet"));
    }
    if (n < 0) return fail(wrap(errnoError(errno), "inject"));
    return {};
  }

 private:
  int v4_ = -1;
  int v6_ = -1;
};

class queueCapture final : public Capture {
 public:
  queueCapture(Role role, uint16_t relayPort)
      : role_(role), relayPort_(relayPort), loIdx_(if_nametoindex("lo")) {}
  ~queueCapture() override { Close(); }

  Status Open() {
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) return fail(wrap(errnoError(errno), "eventfd"));
    if (auto ok = sender_.Open(); !ok) return ok;
    h_ = nfq_open();
    if (h_ == nullptr) return fail(wrap(errnoError(errno), "open netfilter queue"));
    q_ = nfq_create_queue(h_, QueueNum(role_), &queueCapture::onPacket, this);
    if (q_ == nullptr) {
      return fail(wrap(errnoError(errno), fmt::format("bind queue {}", QueueNum(role_))));
    }
    if (nfq_set_mode(q_, NFQNL_COPY_PACKET, kCopyRange) < 0) {
      return fail(wrap(errnoError(errno), "set queue copy mode"));
    }
    nfq_set_queue_maxlen(q_, kQueueLen);
    // A full queue or socket lets packets through rather than cutting connections, but for the
    // flows the engine carries: their datagrams never leave by themselves. Large
    // packets come split as they will leave: a segmented UDP send is a datagram per segment,
    // and the queue tells nothing of the segment size. Decided connections never come here, so
    // the split costs only what is queued.
    if (role_ != Role::UDPCarried) {
      nfq_set_queue_flags(q_, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
    }
    fd_ = nfq_fd(h_);
    nfnl_rcvbufsiz(nfq_nfnlh(h_), kSocketBuffer);
    int on = 1;
    setsockopt(fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    buf_.resize(kCopyRange + 4096);
    if (auto ok = AddRules(role_, relayPort_); !ok) return ok;
    rules_ = true;
    return {};
  }

  Result<size_t> Recv(std::span<uint8_t> buf, Address& addr) override {
    auto got = receive(buf, addr, -1);
    if (!got) return fail(got.error());
    return **got;
  }

  Result<std::optional<size_t>> RecvFor(std::span<uint8_t> buf, Address& addr,
                                        std::chrono::milliseconds wait) override {
    return receive(buf, addr, static_cast<int>(wait.count()));
  }

  Status Reinject(std::span<const uint8_t> packet, const Address& addr) override {
    std::lock_guard lock(sendMu_);
    if (q_ == nullptr) return fail(Error("capture closed"));
    // The library sends the payload padded to four bytes, reading past the caller's buffer; a
    // copy with zeroed room keeps that read inside memory of ours.
    out_.assign((packet.size() + 3) & ~size_t{3}, 0);
    std::copy(packet.begin(), packet.end(), out_.begin());
    if (nfq_set_verdict2(q_, packetID(addr), NF_REPEAT, VerdictMark(foundMark(addr), kOwnMark),
                         static_cast<uint32_t>(packet.size()), out_.data()) < 0) {
      return fail(wrap(errnoError(errno), "verdict"));
    }
    return {};
  }

  // The kernel keeps the bytes: an unchanged packet is answered without them.
  Status Accept(std::span<const uint8_t>, const Address& addr) override {
    // DNS goes to its own queue again on the same addresses; other connections stay decided.
    uint32_t bits = role_ == Role::DNS ? 0 : kDecidedMark;
    return verdictOnly(addr, bits);
  }

  // A carried flow's datagram that the engine leaves undecided (its owner not found again, too
  // many held) would leave by itself, as a datagram of no verdict does: it ends here instead.
  Status Pass(std::span<const uint8_t>, const Address& addr) override {
    if (role_ == Role::UDPCarried) {
      Drop(addr);
      return fail(Error("a carried flow's datagram never passes undecided"));
    }
    return verdictOnly(addr, 0);
  }

  Status Redirect(std::span<const uint8_t>, const Address& addr) override {
    return verdictOnly(addr, kDecidedMark | kRedirectMark);
  }

  void Drop(const Address& addr) override {
    std::lock_guard lock(sendMu_);
    if (q_ != nullptr) nfq_set_verdict(q_, packetID(addr), NF_DROP, 0, nullptr);
  }

  // A datagram of the carried queue has its flow's bits already. Any other's flow gets them in
  // the kernel's table, where a datagram that never leaves would not put them; whatever that
  // answers, the datagram ends here.
  void Carry(std::span<const uint8_t> packet, const Address& addr) override {
    if (role_ != Role::UDPCarried) {
      if (auto flow = udpFlowOf(packet)) {
        if (auto ok = MarkCarried(flow->first, flow->second); !ok && !markFailed_.exchange(true)) {
          log::Warnf("[appproxy] 无法在连接跟踪中标记转发的 UDP 流，其后续数据报仍逐个经过队列: {}",
                     ok.error());
        }
      }
    }
    Drop(addr);
  }

  Status Inject(std::span<const uint8_t> packet, const Address&) override {
    return sender_.Send(packet);
  }

  void Shutdown() override {
    uint64_t one = 1;
    if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
  }

  void Release() override {
    if (rules_) RemoveRules(role_, relayPort_);
    rules_ = false;
    // Whatever the rules queued before they went is in the socket by now.
    for (;;) {
      ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      nfq_handle_packet(h_, buf_.data(), static_cast<int>(n));
    }
    for (auto& a : ready_) (void)Pass({}, a.addr);
    ready_.clear();
  }

  void Close() override {
    // The rules go first, and what they queued is let go, since destroying the queue drops it.
    if (h_ != nullptr) Release();
    {
      std::lock_guard lock(sendMu_);
      if (q_ != nullptr) nfq_destroy_queue(q_);
      q_ = nullptr;
    }
    if (h_ != nullptr) nfq_close(h_);
    h_ = nullptr;
    if (stopFd_ >= 0) close(stopFd_);
    stopFd_ = -1;
  }

 private:
  struct arrived {
    std::vector<uint8_t> data;
    Address addr;
  };

  static int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* self) {
    auto* c = static_cast<queueCapture*>(self);
    auto* ph = nfq_get_msg_packet_hdr(nfa);
    if (ph == nullptr) return 0;
    unsigned char* data = nullptr;
    int len = nfq_get_payload(nfa, &data);
    arrived a;
    if (len > 0) a.data.assign(data, data + len);
    a.addr.SetTag(uint64_t{nfq_get_nfmark(nfa)} << 32 | ntohl(ph->packet_id));
    bool out = outboundHook(ph->hook);
    uint32_t dev = out ? nfq_get_outdev(nfa) : nfq_get_indev(nfa);
    a.addr.SetOutbound(out);
    a.addr.SetLoopback(dev != 0 && dev == c->loIdx_);
    a.addr.SetIPv6(!a.data.empty() && a.data[0] >> 4 == 6);
    a.addr.SetIfIdx(dev);
    c->ready_.push_back(std::move(a));
    return 0;
  }

  // Waits up to `waitMs` (-1: without end) for a packet.
  Result<std::optional<size_t>> receive(std::span<uint8_t> buf, Address& addr, int waitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      if (!ready_.empty()) {
        auto a = std::move(ready_.front());
        ready_.pop_front();
        addr = a.addr;
        size_t n = std::min(a.data.size(), buf.size());
        std::copy_n(a.data.begin(), n, buf.begin());
        return std::optional<size_t>(n);
      }
      int left = -1;
      if (waitMs >= 0) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        left = static_cast<int>(std::max<int64_t>(0, rest.count()));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int r = poll(fds, 2, left);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(wrap(errnoError(errno), "poll queue"));
      if (fds[1].revents != 0) return fail(shutDown());
      if (r == 0) {
        if (waitMs >= 0) return std::optional<size_t>();
        continue;
      }
      ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
        return fail(wrap(errnoError(errno), "receive from queue"));
      }
      nfq_handle_packet(h_, buf_.data(), static_cast<int>(n));
    }
  }

  Status verdictOnly(const Address& addr, uint32_t bits) {
    std::lock_guard lock(sendMu_);
    if (q_ == nullptr) return fail(Error("capture closed"));
    if (nfq_set_verdict2(q_, packetID(addr), NF_REPEAT, VerdictMark(foundMark(addr), bits), 0,
                         nullptr) < 0) {
      return fail(wrap(errnoError(errno), "verdict"));
    }
    return {};
  }

  Role role_;
  uint16_t relayPort_;
  uint32_t loIdx_;
  nfq_handle* h_ = nullptr;
  nfq_q_handle* q_ = nullptr;
  int fd_ = -1;
  int stopFd_ = -1;
  bool rules_ = false;
  std::mutex sendMu_;
  std::atomic<bool> markFailed_{false};  // said once
  std::vector<char> buf_;
  std::vector<uint8_t> out_;
  std::deque<arrived> ready_;
  rawSender sender_;
};

// Socket events have no source here: the packet path's timed decision stands in for them, and
// the capture only waits for its shutdown.
class idleCapture final : public Capture {
 public:
  Result<size_t> Recv(std::span<uint8_t>, Address&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return down_; });
    return fail(shutDown());
  }
  Result<std::optional<size_t>> RecvFor(std::span<uint8_t>, Address&,
                                        std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, wait, [&] { return down_; })) return fail(shutDown());
    return std::optional<size_t>();
  }
  Status Reinject(std::span<const uint8_t>, const Address&) override { return {}; }
  void Drop(const Address&) override {}
  Status Inject(std::span<const uint8_t>, const Address&) override {
    return fail(Error("socket events take no packets"));
  }
  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      down_ = true;
    }
    cv_.notify_all();
  }
  void Close() override { Shutdown(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool down_ = false;
};

class queueDiverter final : public Diverter {
 public:
  Result<std::unique_ptr<Capture>> Open(Role role) override {
    if (role == Role::SocketEvents) return std::make_unique<idleCapture>();
    auto c = std::make_unique<queueCapture>(role, relayPort_);
    if (auto ok = c->Open(); !ok) return fail(ok.error());
    return std::unique_ptr<Capture>(std::move(c));
  }
  bool SocketEvents() const override { return false; }
  bool SeparateUDP() const override { return true; }
  bool KernelRedirect() const override { return true; }
  void SetRelayPort(uint16_t port) override { relayPort_ = port; }
  Status ForgetDecisions() override {
    auto n = ForgetDecided();
    if (!n) return fail(n.error());
    return {};
  }

 private:
  uint16_t relayPort_ = 0;
};

}  // namespace

std::unique_ptr<Diverter> NewNFQueue() { return std::make_unique<queueDiverter>(); }

}  // namespace zorv::appproxy::divert
