// IP Helper needs the socket headers before it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
// clang-format on

#include <cstring>
#include <vector>

#include "engine/common/wintext.h"
#include "engine/proxy/vv/netinventory.h"

namespace zorv::vv {
namespace {

// Starting size for the adapter list; adapters() grows the buffer when the system asks for more.
constexpr ULONG kFirstBufferSize = 16384;

Error win32Error(std::string_view call, DWORD code) {
  return errorf("{}: error {}", call, static_cast<unsigned long>(code));
}

class WindowsNetInventory : public NetInventory {
 public:
  Result<std::vector<Adapter>> adapters() override {
    ULONG size = kFirstBufferSize;
    std::vector<unsigned char> buf(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    ULONG rc =
        GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_ALL_INTERFACES, nullptr, first, &size);
    // On overflow the call has stored the needed size in size. Resizing may move the buffer, so
    // first must be taken from it again. There is one retry; if the list grew once more in
    // between, the error is returned.
    if (rc == ERROR_BUFFER_OVERFLOW) {
      buf.resize(size);
      first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
      rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_ALL_INTERFACES, nullptr, first, &size);
    }
    if (rc != NO_ERROR) return fail(win32Error("GetAdaptersAddresses", rc));
    std::vector<Adapter> out;
    // The entries and their strings live inside buf, so the names are converted to owned text
    // before it goes away.
    for (auto* a = first; a != nullptr; a = a->Next) {
      out.push_back(Adapter{narrowText(a->FriendlyName), narrowText(a->Description),
                            a->OperStatus == IfOperStatusUp});
    }
    return out;
  }

  Result<uint32_t> bestInterface(const IP& dest) override {
    sockaddr_storage ss{};
    // is_v4() goes first because to_v6() throws for an IPv4 address. Mapped IPv6 addresses are
    // unwrapped and asked about as IPv4.
    bool v4 = dest.is_v4() || dest.to_v6().is_v4_mapped();
    if (v4) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      auto b = dest.is_v4()
                   ? dest.to_v4().to_bytes()
                   : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, dest.to_v6())
                         .to_bytes();
      // to_bytes() is already in network order, which sin_addr expects, so no byte swap is needed.
      std::memcpy(&sa->sin_addr, b.data(), 4);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      auto b = dest.to_v6().to_bytes();
      std::memcpy(&sa->sin6_addr, b.data(), 16);
    }
    DWORD index = 0;
    DWORD rc = GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&ss), &index);
    if (rc != NO_ERROR) return fail(win32Error("GetBestInterfaceEx", rc));
    return static_cast<uint32_t>(index);
  }

  Result<InterfaceRow> interfaceRow(uint32_t index) override {
    MIB_IF_ROW2 row{};
    // GetIfEntry2 looks at InterfaceLuid before InterfaceIndex; the zeroed row leaves the LUID
    // empty, so the index decides.
    row.InterfaceIndex = index;
    // GetIfEntry2 is GetIfEntry2Ex at level MibIfEntryNormal, and older SDKs declare only it.
    DWORD rc = GetIfEntry2(&row);
    if (rc != NO_ERROR) return fail(win32Error("GetIfEntry2", rc));
    InterfaceRow out;
    out.index = index;
    out.type = row.Type;
    out.alias = narrowText(row.Alias);
    out.description = narrowText(row.Description);
    // These flags are one-bit fields, turned into plain bools for the row that capturesTraffic
    // judges.
    out.hardwareInterface = row.InterfaceAndOperStatusFlags.HardwareInterface != 0;
    out.connectorPresent = row.InterfaceAndOperStatusFlags.ConnectorPresent != 0;
    return out;
  }
};

}  // namespace

std::unique_ptr<NetInventory> newSystemNetInventory() {
  return std::make_unique<WindowsNetInventory>();
}

}  // namespace zorv::vv
