#include <unistd.h>

#include "engine/appproxy/proc/sockdiag_linux.h"
#include "engine/log/logger.h"
#include "engine/proxy/api/peercheck.h"

namespace zorv::api {

// The peer's own socket, found by its exact address pair, carries the user that created it.
bool peerIsOwnUser(uint32_t peerIP, uint16_t peerPort, uint32_t localIP, uint16_t localPort) {
  auto uid = appproxy::proc::tcpUidOf(peerIP, peerPort, localIP, localPort);
  if (!uid) {
    log::Warnf("[api] peer owner lookup failed: {}", uid.error().text());
    return false;
  }
  if (!*uid) return false;
  if (**uid != geteuid()) {
    log::Warnf("[api] refused a connection of uid {}", **uid);
    return false;
  }
  return true;
}

}  // namespace zorv::api
