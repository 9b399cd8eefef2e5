#pragma once

// The mark the engine's own sockets carry while per-application capture runs, so that the
// capture's rules pass their packets by instead of queueing them for a decision.

#include <cstdint>

namespace zorv {

// 0: no mark. Set before the capture's rules go in, cleared after they are gone.
void SetSocketMark(uint32_t mark);
uint32_t SocketMark();

// Gives a new socket the mark, where one is set and the system has socket marks. A failure is
// harmless: the capture then decides the socket's packets by their owner, the engine itself.
void MarkSocket(int fd);

}  // namespace zorv
