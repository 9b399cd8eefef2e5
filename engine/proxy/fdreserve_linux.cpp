#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/proxy/fdreserve.h"

namespace zorv::proxy {
namespace {

std::optional<size_t> softLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(lim.rlim_cur);
}

// The engine's own descriptors as of the last port that started.
std::atomic<size_t> ownDescriptors{0};
// The connections the local ports' clients hold now, theirs and their upstreams', each one
// descriptor of the table.
std::atomic<size_t> clients{0};

// What must still open once the ports stop: the control API's requests, the upstream and core
// sockets of connections accepted just before, the per-application relay's flows, log and
// database files. They grow with the traffic a machine is set up for, as its limit does: an
// eighth of the limit (2,500 of 20,000), and at least 64 (a burst of API requests and
// connection set-ups). Never more than a third of what the engine's own descriptors leave, so
// that the line the ports accept again at lies halfway between those and the limit: with many
// ports at a small limit the engine alone may hold more than the limit less a whole reserve and
// a half. Near the limit it shrinks to nothing, and a failed accept's pause is all that is left.
size_t reserveFor(size_t limit) {
  size_t own = ownDescriptors.load(std::memory_order_relaxed);
  size_t room = limit > own ? (limit - own) / 3 : 0;
  return std::min(std::max<size_t>(limit / 8, 64), room);
}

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

void measureOwnDescriptors() {
  size_t before = clients.load();
  auto open = openDescriptors();
  // The clients held now are left out; of those that came or went during the count, whether it
  // saw them is unknown, and taking them as the engine's own errs towards a smaller reserve. A
  // count that cannot be taken keeps the last one.
  if (open) ownDescriptors.store(*open - std::min(*open, std::min(before, clients.load())));
}

ClientHold::ClientHold() { clients.fetch_add(1); }

ClientHold::~ClientHold() {
  if (held_) clients.fetch_sub(1);
}

bool inDescriptorReserve(boost::asio::ip::tcp::socket::native_handle_type accepted) {
  auto limit = softLimit();
  if (!limit) return false;
  // The system hands out the lowest free descriptor: every one below this is taken.
  return static_cast<size_t>(accepted) + reserveFor(*limit) >= *limit;
}

bool descriptorsFreedUp() {
  auto limit = softLimit();
  if (!limit) return true;
  auto open = openDescriptors();
  size_t reserve = reserveFor(*limit);
  // Half a reserve below the line, so that the next connection does not stop the ports again.
  return open && *open + reserve + reserve / 2 < *limit;
}

}  // namespace zorv::proxy
