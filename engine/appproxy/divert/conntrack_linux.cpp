// The engine's bits on the kernel's connections, through connection tracking's netlink protocol:
// a dump of the connections that carry the decided bit, then a masked change of each.

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/appproxy/divert/nfqueue.h"

namespace zorv::appproxy::divert {
namespace {

using bytes = std::vector<uint8_t>;

void appendAttr(bytes& msg, uint16_t type, const void* data, size_t len) {
  nlattr a{static_cast<uint16_t>(NLA_HDRLEN + len), type};
  size_t at = msg.size();
  msg.resize(at + NLA_ALIGN(a.nla_len), 0);
  std::memcpy(msg.data() + at, &a, sizeof a);
  std::memcpy(msg.data() + at + NLA_HDRLEN, data, len);
}

void appendBE32(bytes& msg, uint16_t type, uint32_t value) {
  uint32_t be = htonl(value);
  appendAttr(msg, type, &be, sizeof be);
}

// A conntrack request's headers; the length is set once the attributes are in.
bytes request(uint8_t msgType, uint16_t flags, uint8_t family, uint32_t seq) {
  bytes msg(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
  nlmsghdr h{};
  h.nlmsg_type = static_cast<uint16_t>(NFNL_SUBSYS_CTNETLINK << 8 | msgType);
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  h.nlmsg_seq = seq;
  std::memcpy(msg.data(), &h, sizeof h);
  nfgenmsg g{family, NFNETLINK_V0, 0};
  std::memcpy(msg.data() + NLMSG_HDRLEN, &g, sizeof g);
  return msg;
}

void finish(bytes& msg) {
  auto len = static_cast<uint32_t>(msg.size());
  std::memcpy(msg.data(), &len, sizeof len);
}

// What names one connection in a change: its family, original tuple and zone, as dumped.
struct tracked {
  uint8_t family = 0;
  bytes key;
};

// The connections of one dump message; false once the dump is done.
Result<bool> readDump(std::span<const uint8_t> buf, uint32_t seq, std::vector<tracked>& out) {
  size_t off = 0;
  while (off + NLMSG_HDRLEN <= buf.size()) {
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || off + h.nlmsg_len > buf.size()) break;
    auto msg = buf.subspan(off, h.nlmsg_len);
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE) return false;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (msg.size() >= NLMSG_HDRLEN + sizeof e) {
        std::memcpy(&e, msg.data() + NLMSG_HDRLEN, sizeof e);
      }
      return fail(wrap(errnoError(-e.error), "list connections"));
    }
    size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (msg.size() < at) continue;
    tracked t;
    t.family = msg[NLMSG_HDRLEN];
    while (at + NLA_HDRLEN <= msg.size()) {
      nlattr a;
      std::memcpy(&a, msg.data() + at, sizeof a);
      if (a.nla_len < NLA_HDRLEN || at + a.nla_len > msg.size()) break;
      uint16_t type = a.nla_type & NLA_TYPE_MASK;
      if (type == CTA_TUPLE_ORIG || type == CTA_ZONE) {
        t.key.insert(t.key.end(), msg.begin() + static_cast<ptrdiff_t>(at),
                     msg.begin() + static_cast<ptrdiff_t>(at + NLA_ALIGN(a.nla_len)));
      }
      at += NLA_ALIGN(a.nla_len);
    }
    if (!t.key.empty()) out.push_back(std::move(t));
  }
  return true;
}

class ctSocket {
 public:
  ~ctSocket() {
    if (fd_ >= 0) close(fd_);
  }
  Status Open() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0) return fail(wrap(errnoError(errno), "open conntrack socket"));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return fail(wrap(errnoError(errno), "bind conntrack socket"));
    }
    return {};
  }
  Status Send(const bytes& msg) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
      return fail(wrap(errnoError(errno), "send to conntrack"));
    }
    return {};
  }
  Result<std::span<const uint8_t>> Recv() {
    for (;;) {
      ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(wrap(errnoError(errno), "receive from conntrack"));
      return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bytes buf_ = bytes(1 << 16);
};

// The kernel's answer to a request sent with an acknowledgement asked: 0 or the error number.
int ackOf(std::span<const uint8_t> buf) {
  nlmsghdr h;
  nlmsgerr e{};
  if (buf.size() < NLMSG_HDRLEN + sizeof e) return EPROTO;
  std::memcpy(&h, buf.data(), sizeof h);
  if (h.nlmsg_type != NLMSG_ERROR) return EPROTO;
  std::memcpy(&e, buf.data() + NLMSG_HDRLEN, sizeof e);
  return -e.error;
}

}  // namespace

Result<int> ForgetDecided() {
  ctSocket s;
  if (auto ok = s.Open(); !ok) return fail(ok.error());
  uint32_t seq = 1;
  auto dump = request(IPCTNL_MSG_CT_GET, NLM_F_DUMP, AF_UNSPEC, seq);
  appendBE32(dump, CTA_MARK, kDecidedMark);
  appendBE32(dump, CTA_MARK_MASK, kDecidedMark);
  finish(dump);
  if (auto ok = s.Send(dump); !ok) return fail(ok.error());
  std::vector<tracked> found;
  for (bool more = true; more;) {
    auto got = s.Recv();
    if (!got) return fail(got.error());
    auto r = readDump(*got, seq, found);
    if (!r) return fail(r.error());
    more = *r;
  }
  int changed = 0;
  for (const auto& t : found) {
    // Only the engine's bits go: the kernel keeps the others of the mark as they are.
    auto change = request(IPCTNL_MSG_CT_NEW, NLM_F_ACK, t.family, ++seq);
    change.insert(change.end(), t.key.begin(), t.key.end());
    appendBE32(change, CTA_MARK, 0);
    appendBE32(change, CTA_MARK_MASK, kConnMarks);
    finish(change);
    if (auto ok = s.Send(change); !ok) return fail(ok.error());
    auto got = s.Recv();
    if (!got) return fail(got.error());
    int err = ackOf(*got);
    // A connection that ended since the dump is gone already.
    if (err == ENOENT) continue;
    if (err != 0) return fail(wrap(errnoError(err), "change connection mark"));
    ++changed;
  }
  return changed;
}

}  // namespace zorv::appproxy::divert
