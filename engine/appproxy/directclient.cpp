#include "engine/appproxy/directclient.h"

namespace zorv::appproxy {

bool connectedDirectly(proc::SocketTables& sockets, uint16_t clientPort, uint16_t relayPort) {
  if (clientPort == 0) return false;
  for (const auto& r : sockets.tcpOwnerRows(clientPort)) {
    if (r.localPort == clientPort && r.remotePort == relayPort && r.remoteIP >> 24 == 127 &&
        r.state != proc::kTcpListen)
      return true;
  }
  return false;
}

}  // namespace zorv::appproxy
