#include "engine/appproxy/directclient.h"

namespace zorv::appproxy {

// The owner table comes whole from one system call here.
bool localSocketConnected(uint32_t, uint16_t clientPort, uint16_t relayPort) {
  return connectedDirectly(proc::systemSocketTables(), clientPort, relayPort);
}

// Diverted connections arrive rewritten here, never translated.
std::optional<std::pair<uint32_t, uint16_t>> originalDestination(intptr_t) { return std::nullopt; }
std::optional<uint16_t> originalSourcePort(intptr_t) { return std::nullopt; }

}  // namespace zorv::appproxy
