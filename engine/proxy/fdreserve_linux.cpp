#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "engine/proxy/fdreserve.h"

namespace zorv::proxy {
namespace {

std::optional<size_t> softLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(lim.rlim_cur);
}

// What must still open once the ports stop: the control API's requests, the upstream and core
// sockets of connections accepted just before, the per-application relay's flows, log and
// database files. They grow with the traffic a machine is set up for, as its limit does: an
// eighth of the limit (2,500 of 20,000), and at least 64 (a burst of API requests and
// connection set-ups).
size_t reserveFor(size_t limit) { return std::max<size_t>(limit / 8, 64); }

// Empty when the count itself needs a descriptor that is not there.
std::optional<size_t> openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  size_t n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the listing's own descriptor
}

}  // namespace

bool inDescriptorReserve(boost::asio::ip::tcp::socket::native_handle_type accepted) {
  auto limit = softLimit();
  if (!limit) return false;
  // The system hands out the lowest free descriptor: every one below this is taken.
  return static_cast<size_t>(accepted) + reserveFor(*limit) >= *limit;
}

Status checkDescriptorLimit() {
  auto limit = softLimit();
  if (limit && *limit < kMinDescriptorLimit)
    return fail(errorf("descriptor limit {} is below {}", *limit, kMinDescriptorLimit));
  return {};
}

bool descriptorsFreedUp() {
  auto limit = softLimit();
  if (!limit) return true;
  auto open = openDescriptors();
  size_t reserve = reserveFor(*limit);
  // Half a reserve below the line, so that the next connection does not stop the ports again.
  // At the smallest limit that is fewer than 160 open: an idle engine holds about 40 (with eight
  // data threads), and one more for each local port.
  return open && *open + reserve + reserve / 2 < *limit;
}

}  // namespace zorv::proxy
