#pragma once

// Whether a connection to the control API comes from this process's own user. The API hands
// out upstream passwords and stops the engine, so another account on the same machine must not
// reach it, although it can reach the loopback port.

#include <cstdint>

namespace zorv::api {

// The connection from peerIP:peerPort to localIP:localPort (IPv4, host order), as the server's
// socket sees it. False also when the system cannot tell.
bool peerIsOwnUser(uint32_t peerIP, uint16_t peerPort, uint32_t localIP, uint16_t localPort);

}  // namespace zorv::api
