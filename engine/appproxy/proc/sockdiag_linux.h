#pragma once

// The pieces of the sock_diag tables that stand apart from the socket carrying them: how an answer
// ends, the kernel's port filter, and how a socket's owner is picked.

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/appproxy/proc/socktable.h"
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

// The sockets of a family and protocol in `states` (a bit per TCP state), only those bound to
// `localPort` unless it is 0: the kernel leaves the others out of its answer. Empty on failure.
std::vector<inet_diag_msg> diagDump(uint8_t family, uint8_t protocol, uint32_t states,
                                    uint16_t localPort);

// Where the system records each socket's process (the socket hooks), the system tables read
// owners there first and look in /proc only for the sockets it has nothing on; null: /proc alone.
void UseSocketOwners(std::shared_ptr<SocketOwners> owners);
std::shared_ptr<SocketOwners> SocketOwnersInUse();

// A socket whose owner is sought; an inode of 0 is no process's socket (a connection not yet
// accepted, or one closing).
struct OwnedSocket {
  uint64_t cookie = 0;
  uint64_t inode = 0;
};

// Finds owners in /proc: inode -> process id, for those it finds.
using OwnerWalk =
    std::function<std::unordered_map<uint64_t, uint32_t>(std::span<const OwnedSocket>)>;

// The owner of each socket, by inode: the process recorded for it while that very process still
// runs (`runs`); the others go to `walk` together, which is not asked when none is left.
std::unordered_map<uint64_t, uint32_t> pickOwners(
    std::span<const OwnedSocket> socks, SocketOwners* recorded,
    const std::function<bool(const RecordedOwner&)>& runs, const OwnerWalk& walk);

// Whether the recorded process runs: not ended (a zombie has), and its id not handed on to a
// process started after the record, as /proc/<pid>/stat tells (to the clock tick: an id handed on
// within the tick of the record passes).
bool recordedRuns(const RecordedOwner& owner);

// The same from the text of /proc/<pid>/stat, whose start counts clock ticks of `tickNs`
// nanoseconds, for a record made at `at` nanoseconds after boot.
bool statShowsRunning(std::string_view stat, uint64_t at, uint64_t tickNs);

// Orders process ids newest first: the system hands them out in a circle, so from `last` (the id
// handed out last; 0 when unknown) down, then from the top down to it.
void newestFirst(std::vector<uint32_t>& pids, uint32_t last);

}  // namespace zorv::appproxy::proc
