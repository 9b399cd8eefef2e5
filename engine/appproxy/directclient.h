#pragma once

// Whether a program reached the relay's port itself instead of being diverted there: its own
// socket then names the relay as its peer, while a diverted one names its real target.

#include <cstdint>

#include "engine/appproxy/proc/socktable.h"

namespace zorv::appproxy {

// The system's answer for the connection from clientIP:clientPort (host order) to
// 127.0.0.1:relayPort; true also when the system cannot tell, so that nothing is served unchecked.
bool localSocketConnected(uint32_t clientIP, uint16_t clientPort, uint16_t relayPort);

// The same read from the owner tables, for systems where reading them is cheap.
bool connectedDirectly(proc::SocketTables& sockets, uint16_t clientPort, uint16_t relayPort);

}  // namespace zorv::appproxy
