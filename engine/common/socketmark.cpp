/*
 * Keeps one process-wide mark and puts it on sockets handed in; a later change does not touch
 * sockets already marked.
 */
#include "engine/common/socketmark.h"

#include <atomic>

#ifdef __linux__
#include <sys/socket.h>
#endif

namespace zorv {
namespace {

std::atomic<uint32_t> mark{0};

}  // namespace

void SetSocketMark(uint32_t m) { mark.store(m); }
uint32_t SocketMark() { return mark.load(); }

void MarkSocket(int fd) {
#ifdef __linux__
  // Loaded once, so the value tested is the value set.
  uint32_t m = mark.load();
  if (m != 0 && fd >= 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m);
#else
  (void)fd;
#endif
}

}  // namespace zorv
