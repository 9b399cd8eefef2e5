// IP Helper needs the socket headers before it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <vector>

#include "engine/appproxy/fakedns/fakedns.h"

namespace zorv::appproxy::fakedns {

// Collects the DNS servers of the adapters that are up, in the order Windows lists them; a server
// set on two adapters is listed once, where it first appears.
std::vector<uint32_t> SystemResolvers() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  ULONG size = 16384;
  std::vector<unsigned char> buf(size);
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  ULONG rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, first, &size);
  // On overflow the call leaves the needed size in size. The pointer is taken again after the
  // resize, which may move the buffer.
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buf.resize(size);
    first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, first, &size);
  }
  // This also covers a second overflow, when the adapter list grew between the two calls.
  if (rc != NO_ERROR) return {};

  std::vector<uint32_t> out;
  for (auto* a = first; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      const SOCKADDR* sa = d->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      // sin_addr holds network byte order, while addResolver takes host order.
      addResolver(out, ntohl(in->sin_addr.s_addr));
    }
  }
  return out;
}

}  // namespace zorv::appproxy::fakedns
