#pragma once

// How one message of a sock_diag answer ends the exchange, apart from the socket carrying it.

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/error.h"

namespace zorv::appproxy::proc {

struct DiagEnd {
  Status status;
  int kernelErr = 0;  // the errno of the kernel's refusal; 0 when it did not refuse
};

// Nothing while the answer goes on; the end of a dump or the acknowledgement of a request, or
// the failure of an answer that the kernel refused, cut short or took while the table changed.
std::optional<DiagEnd> diagEnd(const nlmsghdr* h);

// The TCP state of the one IPv4 socket from localIP:localPort to remoteIP:remotePort (host
// order), found by an exact lookup rather than a table dump; nothing when there is none.
Result<std::optional<uint8_t>> tcpStateOf(uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                                          uint16_t remotePort);

// The user that created the IPv4 TCP socket from localIP:localPort to remoteIP:remotePort (host
// order), by the same exact lookup; nothing when there is no such socket.
Result<std::optional<uint32_t>> tcpUidOf(uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                                         uint16_t remotePort);

// Orders process ids newest first: the system hands them out in a circle, so from `last` (the id
// handed out last; 0 when unknown) down, then from the top down to it.
void newestFirst(std::vector<uint32_t>& pids, uint32_t last);

}  // namespace zorv::appproxy::proc
