// The engine's bits on the kernel's connections, through connection tracking's netlink protocol:
// a dump of the connections that carry the decided bit, then a change of each UDP one's mark.
// And the lookup of one connection by its reply direction.

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "engine/appproxy/divert/conntrack.h"
#include "engine/appproxy/divert/nfqueue.h"

namespace zorv::appproxy::divert {
namespace {

using bytes = std::vector<uint8_t>;
using std::chrono::steady_clock;

// A whole pass, dump and changes, ends within this, so that a settings change waiting for it
// never waits on an unanswering kernel.
constexpr auto kPassLimit = std::chrono::seconds(2);
// The kernel answers a lookup within its send; the limit only keeps a relay's connection from
// waiting on one that does not.
constexpr auto kLookupLimit = std::chrono::milliseconds(100);
// Changes sent in one write; their acknowledgements fit the socket's receive buffer.
constexpr size_t kBatch = 64;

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

void appendBE16(bytes& msg, uint16_t type, uint16_t value) {
  uint16_t be = htons(value);
  appendAttr(msg, type, &be, sizeof be);
}

void appendNested(bytes& msg, uint16_t type, const bytes& inner) {
  appendAttr(msg, static_cast<uint16_t>(type | NLA_F_NESTED), inner.data(), inner.size());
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

// Calls f (header, message) for each message of a datagram while it answers true. The kernel
// never splits a message across datagrams, so one that runs past the end was cut short.
template <typename F>
Status eachMessage(std::span<const uint8_t> buf, F&& f) {
  size_t off = 0;
  while (off < buf.size()) {
    if (buf.size() - off < NLMSG_HDRLEN) return fail(Error("netlink header cut short"));
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN) return fail(Error("netlink message shorter than its header"));
    if (h.nlmsg_len > buf.size() - off) return fail(Error("netlink message cut short"));
    auto more = f(h, buf.subspan(off, h.nlmsg_len));
    if (!more) return fail(more.error());
    if (!*more) break;
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return {};
}

// Calls f (type, attribute with its header) for each attribute of `attrs`.
template <typename F>
Status eachAttr(std::span<const uint8_t> attrs, F&& f) {
  size_t at = 0;
  while (at < attrs.size()) {
    if (attrs.size() - at < NLA_HDRLEN) return fail(Error("attribute header past the end"));
    nlattr a;
    std::memcpy(&a, attrs.data() + at, sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > attrs.size() - at) {
      return fail(Error("attribute past the end"));
    }
    if (auto ok =
            f(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), attrs.subspan(at, a.nla_len));
        !ok) {
      return ok;
    }
    at += NLA_ALIGN(a.nla_len);
  }
  return {};
}

std::span<const uint8_t> payload(std::span<const uint8_t> attr) { return attr.subspan(NLA_HDRLEN); }

// The error number of an error message (0 for an acknowledgement).
Result<int> errorOf(std::span<const uint8_t> msg) {
  nlmsgerr e{};
  if (msg.size() < NLMSG_HDRLEN + sizeof e) return fail(Error("netlink error message cut short"));
  std::memcpy(&e, msg.data() + NLMSG_HDRLEN, sizeof e);
  return -e.error;
}

// The protocol number inside an original tuple.
Result<uint8_t> protocolOf(std::span<const uint8_t> tuple) {
  uint8_t proto = 0;
  auto ok = eachAttr(tuple, [&](uint16_t type, std::span<const uint8_t> a) -> Status {
    if (type != CTA_TUPLE_PROTO) return {};
    return eachAttr(payload(a), [&](uint16_t t, std::span<const uint8_t> p) -> Status {
      if (t != CTA_PROTO_NUM) return {};
      if (payload(p).empty()) return fail(Error("protocol number cut short"));
      proto = payload(p)[0];
      return {};
    });
  });
  if (!ok) return fail(ok.error());
  return proto;
}

// The source of the original direction in a connection's message.
Result<EndpointV4> originalSourceOf(std::span<const uint8_t> msg) {
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  if (msg.size() < at) return fail(Error("conntrack message cut short"));
  std::optional<uint32_t> ip;
  std::optional<uint16_t> port;
  auto ok = eachAttr(msg.subspan(at), [&](uint16_t type, std::span<const uint8_t> a) -> Status {
    if (type != CTA_TUPLE_ORIG) return {};
    return eachAttr(payload(a), [&](uint16_t part, std::span<const uint8_t> p) -> Status {
      if (part != CTA_TUPLE_IP && part != CTA_TUPLE_PROTO) return {};
      return eachAttr(payload(p), [&](uint16_t t, std::span<const uint8_t> v) -> Status {
        auto value = payload(v);
        if (part == CTA_TUPLE_IP && t == CTA_IP_V4_SRC) {
          if (value.size() != 4) return fail(Error("source address of the wrong size"));
          uint32_t be;
          std::memcpy(&be, value.data(), sizeof be);
          ip = ntohl(be);
        } else if (part == CTA_TUPLE_PROTO && t == CTA_PROTO_SRC_PORT) {
          if (value.size() != 2) return fail(Error("source port of the wrong size"));
          uint16_t be;
          std::memcpy(&be, value.data(), sizeof be);
          port = ntohs(be);
        }
        return {};
      });
    });
  });
  if (!ok) return fail(ok.error());
  if (!ip || !port) return fail(Error("connection without its original IPv4 source"));
  return EndpointV4{*ip, *port};
}

Result<std::optional<TrackedConn>> parseConn(std::span<const uint8_t> msg) {
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  if (msg.size() < at) return fail(Error("conntrack message cut short"));
  TrackedConn c;
  c.family = msg[NLMSG_HDRLEN];
  bool tuple = false;
  auto ok = eachAttr(msg.subspan(at), [&](uint16_t type, std::span<const uint8_t> a) -> Status {
    if (type == CTA_MARK) {
      if (payload(a).size() != sizeof(uint32_t)) return fail(Error("mark of the wrong size"));
      uint32_t be;
      std::memcpy(&be, payload(a).data(), sizeof be);
      c.mark = ntohl(be);
      return {};
    }
    if (type != CTA_TUPLE_ORIG && type != CTA_ZONE) return {};
    if (type == CTA_TUPLE_ORIG) {
      auto proto = protocolOf(payload(a));
      if (!proto) return fail(proto.error());
      c.protocol = *proto;
      tuple = true;
    }
    // The attribute as long as it says, padded here: the message's own padding may be missing
    // after its last attribute.
    c.key.insert(c.key.end(), a.begin(), a.end());
    c.key.resize(NLA_ALIGN(c.key.size()), 0);
    return {};
  });
  if (!ok) return fail(ok.error());
  if (!tuple) return std::optional<TrackedConn>();
  return std::optional<TrackedConn>(std::move(c));
}

class ctSocket {
 public:
  // A dump's datagrams fill the whole buffer; one connection's answer needs a small one.
  explicit ctSocket(size_t bufferSize = size_t{1} << 16) : buf_(bufferSize) {}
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
  // One datagram, waiting no later than `deadline`.
  Result<std::span<const uint8_t>> Recv(steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return fail(Error("conntrack did not answer in time"));
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(wrap(errnoError(errno), "wait for conntrack"));
      if (r == 0) continue;
      ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail(wrap(errnoError(errno), "receive from conntrack"));
      if (static_cast<size_t>(n) > buf_.size()) return fail(Error("conntrack datagram cut short"));
      return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bytes buf_;
};

}  // namespace

namespace {

// The tuple of one direction, from `from` to `to`.
bytes tupleOf(uint8_t protocol, EndpointV4 from, EndpointV4 to) {
  bytes ip;
  appendBE32(ip, CTA_IP_V4_SRC, from.ip);
  appendBE32(ip, CTA_IP_V4_DST, to.ip);
  bytes proto;
  appendAttr(proto, CTA_PROTO_NUM, &protocol, sizeof protocol);
  appendBE16(proto, CTA_PROTO_SRC_PORT, from.port);
  appendBE16(proto, CTA_PROTO_DST_PORT, to.port);
  bytes tuple;
  appendNested(tuple, CTA_TUPLE_IP, ip);
  appendNested(tuple, CTA_TUPLE_PROTO, proto);
  return tuple;
}

// One request answered by one datagram, within the lookup's limit.
Result<std::span<const uint8_t>> ask(ctSocket& s, const bytes& msg) {
  if (auto ok = s.Open(); !ok) return fail(ok.error());
  if (auto ok = s.Send(msg); !ok) return fail(ok.error());
  return s.Recv(steady_clock::now() + kLookupLimit);
}

}  // namespace

std::vector<uint8_t> ReplyLookupRequest(EndpointV4 from, EndpointV4 to, uint32_t seq) {
  auto msg = request(IPCTNL_MSG_CT_GET, 0, AF_INET, seq);
  appendNested(msg, CTA_TUPLE_REPLY, tupleOf(IPPROTO_TCP, from, to));
  finish(msg);
  return msg;
}

Result<std::optional<EndpointV4>> ParseOriginalSource(std::span<const uint8_t> datagram,
                                                      uint32_t seq) {
  std::optional<EndpointV4> found;
  bool answered = false;
  auto ok =
      eachMessage(datagram, [&](const nlmsghdr& h, std::span<const uint8_t> msg) -> Result<bool> {
        if (h.nlmsg_seq != seq) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
          auto err = errorOf(msg);
          if (!err) return fail(err.error());
          if (*err == 0) return true;
          if (*err != ENOENT) return fail(errnoError(*err));
          answered = true;
          return false;
        }
        if (h.nlmsg_type < NLMSG_MIN_TYPE) return true;
        auto src = originalSourceOf(msg);
        if (!src) return fail(src.error());
        found = *src;
        answered = true;
        return false;
      });
  if (!ok) return fail(ok.error());
  if (!answered) return fail(Error("no answer to the lookup"));
  return found;
}

Result<std::optional<EndpointV4>> OriginalSource(EndpointV4 local, EndpointV4 peer) {
  // Runs for each relayed connection: an answer larger than this is cut short and fails.
  ctSocket s(4096);
  auto got = ask(s, ReplyLookupRequest(local, peer, 1));
  if (!got) return fail(wrap(got.error(), "look up connection"));
  auto src = ParseOriginalSource(*got, 1);
  if (!src) return fail(wrap(src.error(), "look up connection"));
  return src;
}

std::vector<uint8_t> CarryRequest(EndpointV4 from, EndpointV4 to, uint32_t seq) {
  auto msg = request(IPCTNL_MSG_CT_NEW, NLM_F_CREATE | NLM_F_ACK, AF_INET, seq);
  appendNested(msg, CTA_TUPLE_ORIG, tupleOf(IPPROTO_UDP, from, to));
  appendNested(msg, CTA_TUPLE_REPLY, tupleOf(IPPROTO_UDP, to, from));
  // As long as the kernel keeps a flow that was never answered; every datagram renews it.
  appendBE32(msg, CTA_TIMEOUT, 30);
  appendBE32(msg, CTA_MARK, kDecidedMark | kCarriedMark);
  appendBE32(msg, CTA_MARK_MASK, kDecidedMark | kCarriedMark);
  finish(msg);
  return msg;
}

Status MarkCarried(EndpointV4 from, EndpointV4 to) {
  ctSocket s(4096);
  auto got = ask(s, CarryRequest(from, to, 1));
  if (!got) return fail(wrap(got.error(), "mark carried flow"));
  auto acks = ParseAcks(*got);
  if (!acks) return fail(wrap(acks.error(), "mark carried flow"));
  for (const auto& a : *acks) {
    if (a.seq == 1 && a.error != 0) return fail(wrap(errnoError(a.error), "mark carried flow"));
    if (a.seq == 1) return {};
  }
  return fail(Error("mark carried flow: no acknowledgement"));
}

std::vector<uint8_t> DecidedDumpRequest(uint32_t seq) {
  auto msg = request(IPCTNL_MSG_CT_GET, NLM_F_DUMP, AF_UNSPEC, seq);
  appendBE32(msg, CTA_MARK, kDecidedMark);
  appendBE32(msg, CTA_MARK_MASK, kDecidedMark);
  finish(msg);
  return msg;
}

Result<DumpPart> ParseDump(std::span<const uint8_t> datagram, uint32_t seq) {
  DumpPart part;
  auto ok =
      eachMessage(datagram, [&](const nlmsghdr& h, std::span<const uint8_t> msg) -> Result<bool> {
        if (h.nlmsg_seq != seq) return true;
        if (h.nlmsg_type == NLMSG_DONE) {
          // A dump the kernel cut short ends with the error number that stopped it.
          int32_t err = 0;
          if (msg.size() >= NLMSG_HDRLEN + sizeof err) {
            std::memcpy(&err, msg.data() + NLMSG_HDRLEN, sizeof err);
          }
          if (err < 0) return fail(wrap(errnoError(-err), "dump cut short"));
          part.done = true;
          return false;
        }
        if (h.nlmsg_type == NLMSG_ERROR) {
          auto err = errorOf(msg);
          if (!err) return fail(err.error());
          if (*err != 0) return fail(errnoError(*err));
          return true;
        }
        if (h.nlmsg_type < NLMSG_MIN_TYPE) return true;
        auto c = parseConn(msg);
        if (!c) return fail(c.error());
        if (*c) part.conns.push_back(std::move(**c));
        return true;
      });
  if (!ok) return fail(ok.error());
  return part;
}

std::vector<uint8_t> ForgetRequest(const TrackedConn& c, uint32_t seq) {
  auto msg = request(IPCTNL_MSG_CT_NEW, NLM_F_ACK, c.family, seq);
  msg.insert(msg.end(), c.key.begin(), c.key.end());
  appendBE32(msg, CTA_MARK, c.mark & ~kConnMarks);
  finish(msg);
  return msg;
}

Result<std::vector<ConntrackAck>> ParseAcks(std::span<const uint8_t> datagram) {
  std::vector<ConntrackAck> acks;
  auto ok =
      eachMessage(datagram, [&](const nlmsghdr& h, std::span<const uint8_t> msg) -> Result<bool> {
        if (h.nlmsg_type != NLMSG_ERROR) return true;
        auto err = errorOf(msg);
        if (!err) return fail(err.error());
        acks.push_back({h.nlmsg_seq, *err});
        return true;
      });
  if (!ok) return fail(ok.error());
  return acks;
}

Result<int> ForgetDecided() {
  auto deadline = steady_clock::now() + kPassLimit;
  ctSocket s;
  if (auto ok = s.Open(); !ok) return fail(ok.error());
  uint32_t seq = 1;
  if (auto ok = s.Send(DecidedDumpRequest(seq)); !ok) return fail(ok.error());
  std::vector<TrackedConn> udp;
  for (bool done = false; !done;) {
    auto got = s.Recv(deadline);
    if (!got) return fail(wrap(got.error(), "list connections"));
    auto part = ParseDump(*got, seq);
    if (!part) return fail(wrap(part.error(), "list connections"));
    // A TCP connection's later packets are never queued: its verdict needs no forgetting.
    for (auto& c : part->conns) {
      if (c.protocol == IPPROTO_UDP) udp.push_back(std::move(c));
    }
    done = part->done;
  }
  int changed = 0;
  int failed = 0;
  std::optional<Error> first;
  for (size_t i = 0; i < udp.size(); i += kBatch) {
    size_t n = std::min(kBatch, udp.size() - i);
    uint32_t from = seq + 1;
    bytes batch;
    for (size_t j = 0; j < n; ++j) {
      auto change = ForgetRequest(udp[i + j], ++seq);
      batch.insert(batch.end(), change.begin(), change.end());
    }
    if (auto ok = s.Send(batch); !ok) return fail(ok.error());
    for (size_t answered = 0; answered < n;) {
      auto got = s.Recv(deadline);
      if (!got) return fail(wrap(got.error(), "change connection marks"));
      auto acks = ParseAcks(*got);
      if (!acks) return fail(wrap(acks.error(), "change connection marks"));
      for (const auto& a : *acks) {
        if (a.seq < from || a.seq > seq) continue;
        ++answered;
        // A connection that ended since the dump is gone already.
        if (a.error == 0) {
          ++changed;
        } else if (a.error != ENOENT) {
          ++failed;
          if (!first) first = errnoError(a.error);
        }
      }
    }
  }
  if (first) {
    return fail(wrapf(*first, "change the mark of {} of {} connections", failed, udp.size()));
  }
  return changed;
}

}  // namespace zorv::appproxy::divert
