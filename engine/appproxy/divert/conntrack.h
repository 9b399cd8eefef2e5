#pragma once

// Connection tracking's netlink messages as the engine uses them to forget the verdicts kept on
// connections: the dump of the connections that carry the decided bit, the change that takes the
// engine's bits off one, and the kernel's answers to both. The change that makes a UDP flow a
// carried one. And the lookup that tells the relay the port a translated connection came from.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"

namespace zorv::appproxy::divert {

// A connection of a dump, as far as a change of its mark needs it.
struct TrackedConn {
  uint8_t family = 0;
  uint8_t protocol = 0;  // of the original direction; 0 when the dump did not say
  uint32_t mark = 0;
  std::vector<uint8_t> key;  // its original tuple and zone attributes, as dumped
};

// What one datagram of a dump's answer holds; `done` once the dump's end came.
struct DumpPart {
  std::vector<TrackedConn> conns;
  bool done = false;
};

// The kernel's answer to a change sent with an acknowledgement asked: 0 or an error number.
struct ConntrackAck {
  uint32_t seq = 0;
  int error = 0;
};

// An IPv4 address and port, host order.
struct EndpointV4 {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const EndpointV4&) const = default;
};

// The lookup of the TCP connection whose reply direction runs from `from` to `to`.
std::vector<uint8_t> ReplyLookupRequest(EndpointV4 from, EndpointV4 to, uint32_t seq);

// The source of the original direction in the answer to the lookup sent with `seq`; nothing when
// the kernel tracks no such connection.
Result<std::optional<EndpointV4>> ParseOriginalSource(std::span<const uint8_t> datagram,
                                                      uint32_t seq);

// Where the connection that a socket sees from `peer` at `local` came from before address
// translation; nothing when the kernel tracks none.
Result<std::optional<EndpointV4>> OriginalSource(EndpointV4 local, EndpointV4 peer);

// The change that makes the UDP flow from `from` to `to` a carried one: its connection, made now
// when the kernel tracks none yet, gets the decided and carried bits, every other bit kept.
std::vector<uint8_t> CarryRequest(EndpointV4 from, EndpointV4 to, uint32_t seq);

// Sends that change. The connection of a flow's first datagram is tracked only once the datagram
// leaves, and a carried one never does: the mark must reach the kernel's table by itself.
Status MarkCarried(EndpointV4 from, EndpointV4 to);

// A dump of every tracked connection, of both families, whose mark carries the decided bit.
std::vector<uint8_t> DecidedDumpRequest(uint32_t seq);

// The connections in one datagram of the answer to the dump sent with `seq`; messages of other
// requests are skipped. A message cut short, an attribute that runs past its message, and an
// error from the kernel (in an error message or in the dump's end) fail the whole datagram.
Result<DumpPart> ParseDump(std::span<const uint8_t> datagram, uint32_t seq);

// The change that leaves `c`'s mark without the engine's connection bits. It sets the whole mark
// to the value found with those bits cleared and sends no mask: kernels before 5.0 ignore a mask
// and set the value, later ones keep what the mask leaves out and XOR the value into it, so only
// a value alone ends with the same mark on both.
std::vector<uint8_t> ForgetRequest(const TrackedConn& c, uint32_t seq);

// The acknowledgements in one datagram.
Result<std::vector<ConntrackAck>> ParseAcks(std::span<const uint8_t> datagram);

}  // namespace zorv::appproxy::divert
