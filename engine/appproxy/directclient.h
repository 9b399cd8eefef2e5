#pragma once

// Whether a program reached the relay's port itself instead of being diverted there: its own
// socket then names the relay as its peer, while a diverted one names its real target.

#include <cstdint>
#include <optional>
#include <utility>

#include "engine/appproxy/proc/socktable.h"

namespace zorv::appproxy {

// The system's answer for the connection from clientIP:clientPort (host order) to
// 127.0.0.1:relayPort; true also when the system cannot tell, so that nothing is served unchecked.
bool localSocketConnected(uint32_t clientIP, uint16_t clientPort, uint16_t relayPort);

// Where the connection of the relay's socket was bound before the system's address translation
// sent it to the relay: IPv4 address (host order) and port; none where it was not translated.
std::optional<std::pair<uint32_t, uint16_t>> originalDestination(intptr_t socket);

// The port a translated connection left the client from: the translation changes it while the
// port's connection to another target is still tracked, a closed one included. None where the
// system cannot tell.
std::optional<uint16_t> originalSourcePort(intptr_t socket);

// The same read from the owner tables, for systems where reading them is cheap.
bool connectedDirectly(proc::SocketTables& sockets, uint16_t clientPort, uint16_t relayPort);

}  // namespace zorv::appproxy
