/*
 * Turns a capture role into a short fixed name, a view of a string literal that never dangles.
 */
#include "engine/appproxy/divert/divert.h"

namespace zorv::appproxy::divert {

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::Network:
      return "network";
    case Role::DNS:
      return "dns";
    case Role::SocketEvents:
      return "socket";
    case Role::IPv6Drop:
      return "ipv6-drop";
    case Role::UDP:
      return "udp";
    case Role::UDPCarried:
      return "udp-carried";
  }
  // Reached only when the value matches no enumerator, such as a cast integer.
  return "?";
}

}  // namespace zorv::appproxy::divert
