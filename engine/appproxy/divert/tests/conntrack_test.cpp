/*
 * Checks the netlink side of connection tracking without a kernel, by building ctnetlink messages
 * byte by byte and comparing what the code under test reads or writes. The small builders nest
 * into each other: attributes join into tuples, tuples into entries, and message puts the header
 * on each. Parser tests feed such datagrams to ParseDump, ParseAcks and ParseOriginalSource, both
 * well formed and damaged. Request tests go the other way and compare the bytes of a request with
 * the same builders' output. Tests share no state; each builds its own datagrams.
 */
#include "engine/appproxy/divert/conntrack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "engine/appproxy/divert/nfqueue.h"

namespace zorv::appproxy::divert {
namespace {

using bytes = std::vector<uint8_t>;

// The stated length covers header and data but not the padding: two bytes of data give a length of
// 6 in an attribute of 8 bytes. With `pad` false it ends right after its data, as a message's last
// attribute may.
bytes attr(uint16_t type, const bytes& data, bool pad = true) {
  bytes a(NLA_HDRLEN, 0);
  nlattr h{static_cast<uint16_t>(NLA_HDRLEN + data.size()), type};
  std::memcpy(a.data(), &h, sizeof h);
  a.insert(a.end(), data.begin(), data.end());
  if (pad) a.resize(NLA_ALIGN(a.size()), 0);
  return a;
}

// Conntrack's integer attributes travel in network byte order, while the netlink and attribute
// headers around them are in the host's.
bytes be32(uint32_t v) {
  uint32_t be = htonl(v);
  return bytes(reinterpret_cast<uint8_t*>(&be), reinterpret_cast<uint8_t*>(&be) + 4);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes tuple(uint8_t proto) {
  return attr(CTA_TUPLE_ORIG | NLA_F_NESTED,
              cat({attr(CTA_TUPLE_IP | NLA_F_NESTED, cat({attr(CTA_IP_V4_SRC, {10, 0, 0, 2}),
                                                          attr(CTA_IP_V4_DST, {10, 0, 1, 1})})),
                   attr(CTA_TUPLE_PROTO | NLA_F_NESTED,
                        cat({attr(CTA_PROTO_NUM, {proto}), attr(CTA_PROTO_SRC_PORT, {0x9c, 0x40}),
                             attr(CTA_PROTO_DST_PORT, {0x1b, 0x58})}))}));
}

// A netlink message; `len` overrides the length its header states.
bytes message(uint16_t type, uint32_t seq, const bytes& body, std::optional<uint32_t> len = {}) {
  bytes m(NLMSG_HDRLEN, 0);
  nlmsghdr h{};
  // Taken before the padding is added, so a body of 5 bytes states 21 in a message of 24.
  h.nlmsg_len = len.value_or(static_cast<uint32_t>(NLMSG_HDRLEN + body.size()));
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_MULTI;
  h.nlmsg_seq = seq;
  std::memcpy(m.data(), &h, sizeof h);
  m.insert(m.end(), body.begin(), body.end());
  m.resize(NLMSG_ALIGN(m.size()), 0);
  return m;
}

// The high byte of a netfilter message type names the subsystem, the low byte the message within
// it.
constexpr uint16_t kEntry = NFNL_SUBSYS_CTNETLINK << 8 | IPCTNL_MSG_CT_NEW;

// The four bytes before the attributes are the nfgenmsg header: family, version and a two-byte
// resource id. They are aligned already, so the attributes follow at once.
bytes entry(uint32_t seq, const bytes& attrs, uint8_t family = AF_INET) {
  return message(kEntry, seq, cat({{family, NFNETLINK_V0, 0, 0}, attrs}));
}

bytes errorMessage(uint32_t seq, int err) {
  nlmsgerr e{};
  // The kernel sends error numbers negated; 0 here makes the message a plain acknowledgement.
  e.error = -err;
  bytes body(sizeof e);
  std::memcpy(body.data(), &e, sizeof e);
  return message(NLMSG_ERROR, seq, body);
}

// The dump's end, carrying the error number that cut the dump short, or 0.
bytes done(uint32_t seq, int err = 0) {
  int32_t v = -err;
  bytes body(sizeof v);
  std::memcpy(body.data(), &v, sizeof v);
  return message(NLMSG_DONE, seq, body);
}

TEST(Conntrack, ADumpGivesEachConnectionsProtocolMarkAndKey) {
  bytes zone = attr(CTA_ZONE, {0, 0});
  bytes udp = tuple(IPPROTO_UDP);
  bytes datagram =
      cat({entry(7, cat({udp, attr(CTA_MARK, be32(0x08000001)), zone})),
           entry(7, cat({tuple(IPPROTO_TCP), attr(CTA_MARK, be32(kDecidedMark))}), AF_INET6),
           entry(3, cat({tuple(IPPROTO_UDP)})),  // another request's
           done(7)});
  auto got = ParseDump(datagram, 7);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->done);
  // Three entries were sent, but the one with sequence 3 answers another request and must not be
  // counted.
  ASSERT_EQ(got->conns.size(), 2u);
  EXPECT_EQ(got->conns[0].family, AF_INET);
  EXPECT_EQ(got->conns[0].protocol, IPPROTO_UDP);
  EXPECT_EQ(got->conns[0].mark, 0x08000001u);
  EXPECT_EQ(got->conns[0].key, cat({udp, zone}));
  EXPECT_EQ(got->conns[1].family, AF_INET6);
  EXPECT_EQ(got->conns[1].protocol, IPPROTO_TCP);

  // Without an end message the entries are still returned, and `done` stays false to tell the
  // caller that more datagrams follow.
  auto more = ParseDump(entry(7, udp), 7);
  ASSERT_TRUE(more) << more.error().text();
  EXPECT_FALSE(more->done);
  EXPECT_EQ(more->conns.size(), 1u);
}

// A message's last attribute may end short of the alignment, and what follows up to the next
// message is no part of it: the attribute is kept as long as it says, padded with zeros.
TEST(Conntrack, ALastAttributeIsKeptAsLongAsItSays) {
  bytes udp = tuple(IPPROTO_UDP);
  bytes body = cat({{AF_INET, NFNETLINK_V0, 0, 0}, udp, attr(CTA_ZONE, {0, 1}, false)});
  bytes datagram = message(kEntry, 1, body);
  // Cuts off the zeros that message() added and fills the gap with 0xee, so padding copied from
  // the datagram would show in the key. The body is 4 + 52 + 6 = 62 bytes, the message 78, and two
  // filler bytes bring it to 80.
  datagram.resize(NLMSG_HDRLEN + body.size());
  datagram.resize(NLMSG_ALIGN(datagram.size()), 0xee);
  datagram = cat({datagram, done(1)});
  auto got = ParseDump(datagram, 1);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->done);
  ASSERT_EQ(got->conns.size(), 1u);
  EXPECT_EQ(got->conns[0].key, cat({udp, attr(CTA_ZONE, {0, 1})}));
}

TEST(Conntrack, MalformedRepliesFailInsteadOfBeingReadPastOrWaitedOn) {
  bytes good = entry(1, tuple(IPPROTO_UDP));
  bytes longMark = cat({tuple(IPPROTO_UDP), attr(CTA_MARK, be32(1))});
  // The mark is the last eight bytes, four of header and four of value, so this is the low byte of
  // its length on a little-endian host: 8 becomes 40.
  longMark[longMark.size() - 8] = 40;  // the mark's length, past the message's end
  bytes longProto = tuple(IPPROTO_UDP);
  // The protocol number's own length, in the nested tuple, past its parent's end.
  bytes protoNum = attr(CTA_PROTO_NUM, {IPPROTO_UDP});
  // The search lands on the first byte of the attribute, the low byte of its length: 5, for four
  // bytes of header and one of data.
  auto at = std::search(longProto.begin(), longProto.end(), protoNum.begin(), protoNum.end());
  at[0] = 200;
  // Two bytes cannot hold the four-byte error number, though the message header itself is
  // consistent.
  bytes cutError = message(NLMSG_ERROR, 1, {0xff, 0xff});
  struct Case {
    const char* name;
    bytes datagram;
  };
  // Several cases put a good entry before the damage: the whole parse must fail, since a partial
  // list would pass for a complete one.
  const Case kCases[] = {
      {"short header", bytes{16, 0, 0, 0, 0x10, 0x01}},
      {"a header's length below its own size", message(kEntry, 1, {}, 8)},
      {"trailing bytes shorter than a header", cat({good, bytes(8, 0)})},
      {"attribute past the end", entry(1, longMark)},
      {"nested attribute past its parent's end", entry(1, longProto)},
      {"attribute header past the end", entry(1, cat({tuple(IPPROTO_UDP), bytes{8, 0}}))},
      {"mark of the wrong size", entry(1, cat({tuple(IPPROTO_UDP), attr(CTA_MARK, {1, 2})}))},
      {"conntrack header cut short", message(kEntry, 1, {AF_INET, 0})},
      {"truncated dump",
       [&] {
         // Each entry is 16 + 4 + 52 = 72 bytes, so the second one still states 72 with only 60
         // left.
         bytes d = cat({good, good});
         d.resize(d.size() - 12);
         return d;
       }()},
      {"error message", cat({good, errorMessage(1, EPERM)})},
      {"error message cut short", cutError},
      {"dump ended by an error", cat({good, done(1, EINTR)})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDump(c.datagram, 1);
    // The streamed count is evaluated only when the expectation fails, which is when `got` does
    // hold a value.
    EXPECT_FALSE(got) << got->conns.size() << " connections";
  }
  auto denied = ParseDump(errorMessage(1, EPERM), 1);
  ASSERT_FALSE(denied);
  // The kernel's number has to come through with its sign restored, so that a caller can tell one
  // refusal from another.
  EXPECT_EQ(codeOf(denied.error()), std::error_code(EPERM, std::generic_category()));
  // Acknowledgements are framed the same way.
  EXPECT_FALSE(ParseAcks(bytes{16, 0, 0, 0, 2, 0}));
  EXPECT_FALSE(ParseAcks(cutError));
}

// A refused change is a result and not a parse failure: each error number is returned beside its
// sequence number, by which it can be matched to its request.
TEST(Conntrack, AcknowledgementsGiveEachChangesErrorNumber) {
  auto got = ParseAcks(cat({errorMessage(4, 0), errorMessage(5, ENOENT)}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].seq, 4u);
  EXPECT_EQ((*got)[0].error, 0);
  EXPECT_EQ((*got)[1].seq, 5u);
  EXPECT_EQ((*got)[1].error, ENOENT);
}

// The mark a kernel gives a connection for a change: before 5.0 it sets the value and ignores a
// mask; from 5.0 it keeps the bits the mask leaves out and XORs the value into them.
uint32_t markAfter(uint32_t found, const bytes& change, bool masks) {
  std::optional<uint32_t> value, mask;
  // Attributes start after the 16-byte netlink header and the 4-byte nfgenmsg.
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  while (at + NLA_HDRLEN <= change.size()) {
    nlattr a;
    std::memcpy(&a, change.data() + at, sizeof a);
    uint32_t be = 0;
    if (a.nla_len == NLA_HDRLEN + 4) std::memcpy(&be, change.data() + at + NLA_HDRLEN, 4);
    // The type's upper bits are flags such as NLA_F_NESTED, so they are masked off before
    // comparing.
    if ((a.nla_type & NLA_TYPE_MASK) == CTA_MARK) value = ntohl(be);
    if ((a.nla_type & NLA_TYPE_MASK) == CTA_MARK_MASK) mask = ntohl(be);
    at += NLA_ALIGN(a.nla_len);
  }
  EXPECT_TRUE(value);
  if (!masks || !mask) return value.value_or(found);
  // With 0x08000001 found, a mask of 0x08000000 and a value of 0, this leaves 0x1.
  return (found & ~*mask) ^ value.value_or(0);
}

TEST(Conntrack, ForgettingTakesOnlyTheEnginesBitsOnKernelsBeforeAndAfterMarkMasks) {
  bytes udp = tuple(IPPROTO_UDP);
  bytes zone = attr(CTA_ZONE, {0, 0});
  // The engine's bit alone, then together with low, scattered and top bits that belong to others
  // and must survive.
  for (uint32_t found :
       {kDecidedMark, kDecidedMark | 0x1u, kDecidedMark | 0x00ff00f0u, kConnMarks | 0x80000001u}) {
    SCOPED_TRACE(found);
    TrackedConn c{AF_INET6, IPPROTO_UDP, found, cat({udp, zone})};
    auto change = ForgetRequest(c, 9);
    nlmsghdr h;
    std::memcpy(&h, change.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_len, change.size());
    EXPECT_EQ(h.nlmsg_type, NFNL_SUBSYS_CTNETLINK << 8 | IPCTNL_MSG_CT_NEW);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(h.nlmsg_seq, 9u);
    EXPECT_EQ(change[NLMSG_HDRLEN], AF_INET6);
    // The connection is named by its key as dumped, its mark follows.
    size_t keyAt = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    EXPECT_EQ(bytes(change.begin() + static_cast<ptrdiff_t>(keyAt),
                    change.begin() + static_cast<ptrdiff_t>(keyAt + c.key.size())),
              c.key);
    // Both kernels must end at the same mark from one request. The older one stores the value
    // whole, so the value must carry the foreign bits; the newer one XORs it in, so bits that the
    // mask spares as well would cancel out. With 0x08000001 found and a value of 0x1, a mask of
    // 0x08000000 would give 0x1 ^ 0x1 = 0.
    EXPECT_EQ(markAfter(found, change, false), found & ~kConnMarks);
    EXPECT_EQ(markAfter(found, change, true), found & ~kConnMarks);
  }
}

// High byte first: 7000 becomes 0x1b, 0x58.
bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// A tuple attribute of `type` (TCP unless told); `src` holds the source address as the attribute
// carries it.
bytes tcpTuple(uint16_t type, const bytes& src, uint16_t sport, const bytes& dst, uint16_t dport,
               uint8_t proto = IPPROTO_TCP) {
  // Address lengths are not checked here, which lets a test build a tuple with sixteen-byte
  // addresses.
  return attr(type | NLA_F_NESTED,
              cat({attr(CTA_TUPLE_IP | NLA_F_NESTED,
                        cat({attr(CTA_IP_V4_SRC, src), attr(CTA_IP_V4_DST, dst)})),
                   attr(CTA_TUPLE_PROTO | NLA_F_NESTED,
                        cat({attr(CTA_PROTO_NUM, {proto}), attr(CTA_PROTO_SRC_PORT, be16(sport)),
                             attr(CTA_PROTO_DST_PORT, be16(dport))}))}));
}

TEST(Conntrack, ALookupNamesTheConnectionByItsReplyDirection) {
  // Endpoints are given in host order, 0x0a4d0002 being 10.77.0.2. The first becomes the source of
  // the reply tuple, the second its destination.
  auto req = ReplyLookupRequest({0x7f000001, 37781}, {0x0a4d0002, 27214}, 5);
  nlmsghdr h;
  std::memcpy(&h, req.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, req.size());
  EXPECT_EQ(h.nlmsg_type, NFNL_SUBSYS_CTNETLINK << 8 | IPCTNL_MSG_CT_GET);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST);
  EXPECT_EQ(h.nlmsg_seq, 5u);
  EXPECT_EQ(req[NLMSG_HDRLEN], AF_INET);
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  // Comparing up to the end of the request also proves that nothing follows the tuple.
  EXPECT_EQ(bytes(req.begin() + static_cast<ptrdiff_t>(at), req.end()),
            tcpTuple(CTA_TUPLE_REPLY, {127, 0, 0, 1}, 37781, {10, 77, 0, 2}, 27214));
}

// A carried flow's connection is made when the kernel tracks none yet (its first datagram never
// left), both directions named, and gets the engine's two bits alone: the mask keeps the bits of
// an existing connection's mark that are not the engine's.
TEST(Conntrack, ACarriedFlowsConnectionIsMadeWithItsBits) {
  auto req = CarryRequest({0x0a4d0002, 40000}, {0x0a4d0101, 7000}, 9);
  nlmsghdr h;
  std::memcpy(&h, req.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, req.size());
  EXPECT_EQ(h.nlmsg_type, NFNL_SUBSYS_CTNETLINK << 8 | IPCTNL_MSG_CT_NEW);
  // With NLM_F_EXCL the kernel would refuse a connection it already tracks instead of updating its
  // mark.
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK) << "never NLM_F_EXCL";
  EXPECT_EQ(h.nlmsg_seq, 9u);
  EXPECT_EQ(req[NLMSG_HDRLEN], AF_INET);
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  // Value and mask are the same bits, so they are cleared and then set whatever the mark held
  // before: 0x1 becomes 0x0c000001.
  const bytes bits = be32(kDecidedMark | kCarriedMark);
  EXPECT_EQ(
      bytes(req.begin() + static_cast<ptrdiff_t>(at), req.end()),
      cat({tcpTuple(CTA_TUPLE_ORIG, {10, 77, 0, 2}, 40000, {10, 77, 1, 1}, 7000, IPPROTO_UDP),
           tcpTuple(CTA_TUPLE_REPLY, {10, 77, 1, 1}, 7000, {10, 77, 0, 2}, 40000, IPPROTO_UDP),
           attr(CTA_TIMEOUT, be32(30)), attr(CTA_MARK, bits), attr(CTA_MARK_MASK, bits)}));
}

// The kernel's answer holds both directions; the source is the original one's, which the
// translation left as the client made it.
TEST(Conntrack, ALookupsAnswerGivesTheOriginalSource) {
  bytes orig = tcpTuple(CTA_TUPLE_ORIG, {10, 77, 0, 2}, 39169, {198, 18, 0, 1}, 80);
  bytes reply = tcpTuple(CTA_TUPLE_REPLY, {127, 0, 0, 1}, 37781, {10, 77, 0, 2}, 27214);
  // The reply tuple comes before the original one, and a complete answer to another request comes
  // first, so the source must be picked by sequence number and attribute type, not by position.
  bytes datagram = cat({entry(4, tcpTuple(CTA_TUPLE_ORIG, {10, 0, 0, 9}, 1, {10, 0, 0, 8}, 2)),
                        entry(5, cat({reply, attr(CTA_MARK, be32(kConnMarks)), orig}))});
  auto got = ParseOriginalSource(datagram, 5);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (EndpointV4{0x0a4d0002, 39169}));

  // ENOENT means that no such connection is tracked. That is a valid answer, returned as success
  // with an empty optional.
  auto none = ParseOriginalSource(errorMessage(5, ENOENT), 5);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

TEST(Conntrack, ALookupsAnswerThatTellsNoSourceFails) {
  bytes noPort = attr(CTA_TUPLE_ORIG | NLA_F_NESTED,
                      attr(CTA_TUPLE_IP | NLA_F_NESTED, attr(CTA_IP_V4_SRC, {10, 77, 0, 2})));
  // Used cut by eight bytes, which removes the destination port while the header still states the
  // full length.
  bytes good = entry(5, tcpTuple(CTA_TUPLE_ORIG, {10, 77, 0, 2}, 39169, {10, 77, 1, 1}, 80));
  struct Case {
    const char* name;
    bytes datagram;
  };
  // None of these may come back as an empty success, which would read as "no such connection".
  const Case kCases[] = {
      {"refused", errorMessage(5, EPERM)},
      {"only another request's answer",
       entry(4, tcpTuple(CTA_TUPLE_ORIG, {10, 77, 0, 2}, 39169, {10, 77, 1, 1}, 80))},
      {"only the reply direction",
       entry(5, tcpTuple(CTA_TUPLE_REPLY, {127, 0, 0, 1}, 37781, {10, 77, 0, 2}, 27214))},
      {"no source port", entry(5, noPort)},
      {"source address of the wrong size",
       entry(5, tcpTuple(CTA_TUPLE_ORIG, bytes(16, 1), 1, bytes(16, 2), 2))},
      {"cut short", bytes(good.begin(), good.end() - 8)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOriginalSource(c.datagram, 5);
    // An empty optional inside a successful result is also a failure here, printed as port 0.
    EXPECT_FALSE(got) << (*got ? (*got)->port : 0);
  }
}

}  // namespace
}  // namespace zorv::appproxy::divert
