#pragma once

// The local ports serve every local account and keep a client that sends nothing for as long as
// it stays, so idle connections alone could fill the descriptor table and lock out the control
// API and the connections already relayed. The ports stop accepting before that.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "engine/common/error.h"

namespace zorv::proxy {

// The fewest descriptors the engine runs with: below that, what it holds open when idle leaves
// the ports too little room to stop short of the limit and then accept again.
inline constexpr size_t kMinDescriptorLimit = 256;

// Refuses a descriptor limit below kMinDescriptorLimit.
Status checkDescriptorLimit();

// Whether the socket a local port has just accepted took a descriptor of the reserve kept for
// everything else. Never where the system has no per-process descriptor limit.
bool inDescriptorReserve(boost::asio::ip::tcp::socket::native_handle_type accepted);

// Whether enough descriptors are free again for the local ports to accept.
bool descriptorsFreedUp();

}  // namespace zorv::proxy
