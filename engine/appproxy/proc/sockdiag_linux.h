#pragma once

// How one message of a sock_diag answer ends the exchange, apart from the socket carrying it.

#include <linux/netlink.h>

#include <optional>

#include "engine/common/error.h"

namespace zorv::appproxy::proc {

struct DiagEnd {
  Status status;
  int kernelErr = 0;  // the errno of the kernel's refusal; 0 when it did not refuse
};

// Nothing while the answer goes on; the end of a dump or the acknowledgement of a request, or
// the failure of an answer that the kernel refused, cut short or took while the table changed.
std::optional<DiagEnd> diagEnd(const nlmsghdr* h);

}  // namespace zorv::appproxy::proc
