#include <netinet/in.h>
#include <netinet/tcp.h>

#include "engine/appproxy/directclient.h"
#include "engine/appproxy/proc/sockdiag_linux.h"

namespace zorv::appproxy {

// One exact lookup by address pair: no table dump and no search for owners, so it costs
// microseconds however many sockets and processes the machine has.
bool localSocketConnected(uint32_t clientIP, uint16_t clientPort, uint16_t relayPort) {
  auto state = proc::tcpStateOf(clientIP, clientPort, INADDR_LOOPBACK, relayPort);
  if (!state) return true;
  return state->has_value() && **state != TCP_LISTEN;
}

}  // namespace zorv::appproxy
