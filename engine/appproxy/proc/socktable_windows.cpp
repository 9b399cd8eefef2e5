// The owner tables of IP Helper (GetExtendedTcpTable, GetExtendedUdpTable) and SetTcpEntry,
// bound by name from iphlpapi.dll when first needed.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdint>
#include <vector>

#include "engine/appproxy/proc/socktable.h"

namespace zorv::appproxy::proc {
namespace {

constexpr ULONG kIPv4 = 2;
constexpr ULONG kIPv6 = 23;
constexpr int kUdpTableOwnerPid = 1;
constexpr DWORD kInsufficientBuffer = 122;
constexpr DWORD kTableSlack = 4096;
constexpr int kTableAttempts = 3;

using GetExtendedTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

// MIB_TCPROW, written out so the state stays a plain word.
struct TcpEntry {
  DWORD state;
  DWORD localAddr;
  DWORD localPort;
  DWORD remoteAddr;
  DWORD remotePort;
};
using SetTcpEntryFn = DWORD(WINAPI*)(TcpEntry*);

template <class Fn>
Fn iphlpapi(const char* name) {
  HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

GetExtendedTableFn getTcpTable() {
  static auto fn = iphlpapi<GetExtendedTableFn>("GetExtendedTcpTable");
  return fn;
}

GetExtendedTableFn getUdpTable() {
  static auto fn = iphlpapi<GetExtendedTableFn>("GetExtendedUdpTable");
  return fn;
}

// An owner table read with some room to spare, asking again while it keeps outgrowing the
// buffer: a table that grew between the size query and the read must not read as empty, since
// an unknown owner lets a listed program's connection go out unproxied.
std::vector<uint8_t> ownerTable(GetExtendedTableFn get, ULONG family, int cls) {
  if (get == nullptr) return {};
  DWORD size = 0;
  get(nullptr, &size, FALSE, family, cls, 0);
  for (int attempt = 0; attempt < kTableAttempts; ++attempt) {
    if (size == 0) return {};
    std::vector<uint8_t> buf(size + kTableSlack);
    DWORD written = static_cast<DWORD>(buf.size());
    DWORD rc = get(buf.data(), &written, FALSE, family, cls, 0);
    if (rc == kInsufficientBuffer) {
      size = written;
      continue;
    }
    if (rc != NO_ERROR || written < 4) return {};
    if (written < buf.size()) buf.resize(written);
    return buf;
  }
  return {};
}

std::vector<uint8_t> tcpTable(ULONG family, int cls) {
  return ownerTable(getTcpTable(), family, cls);
}

std::vector<uint8_t> udpTable(ULONG family) {
  return ownerTable(getUdpTable(), family, kUdpTableOwnerPid);
}

class IpHelperTables : public SocketTables {
 public:
  std::vector<tcpOwnerRow> tcpOwnerRows(uint16_t localPort) override {
    auto rows = decodeTcpOwnerTable(tcpTable(kIPv4, static_cast<int>(TcpClass::All)));
    if (localPort != 0)
      std::erase_if(rows, [&](const auto& r) { return r.localPort != localPort; });
    return rows;
  }
  std::vector<tcpRow> tcpRows(TcpClass cls) override {
    return decodeTcpTable(tcpTable(kIPv4, static_cast<int>(cls)));
  }
  std::vector<tcpRow> tcp6Listeners() override {
    return decodeTcp6Table(tcpTable(kIPv6, static_cast<int>(TcpClass::Listeners)));
  }
  std::vector<udpRow> udpRows(bool v6, uint16_t localPort) override {
    auto rows = v6 ? decodeUdpTable(udpTable(kIPv6), 28, 20, 24)
                   : decodeUdpTable(udpTable(kIPv4), 12, 4, 8);
    if (localPort != 0) std::erase_if(rows, [&](const auto& r) { return r.port != localPort; });
    return rows;
  }
  Status deleteTcp(const tcpOwnerRow& row) override {
    static auto set = iphlpapi<SetTcpEntryFn>("SetTcpEntry");
    if (set == nullptr) return fail(errorf("SetTcpEntry: not available"));
    TcpEntry e{kTcpDeleteTCB, row.localAddr, row.localPortRaw, row.remoteAddr, row.remotePortRaw};
    DWORD rc = set(&e);
    if (rc != NO_ERROR)
      return fail(errorf("SetTcpEntry: error {}", static_cast<unsigned long>(rc)));
    return {};
  }
};

}  // namespace

SocketTables& systemSocketTables() {
  static IpHelperTables tables;
  return tables;
}

}  // namespace zorv::appproxy::proc
