// The engine on Windows: administrator check, the driver files beside the executable, the
// driver service, the WinDivert captures, the DNS client cache and the loopback interface.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <memory>
#include <mutex>
#include <string>

#include "engine/appproxy/divert/binding.h"
#include "engine/appproxy/divert/windivert.h"
#include "engine/appproxy/driverservice.h"
#include "engine/appproxy/engine.h"
#include "engine/common/wintext.h"
#include "engine/log/logger.h"

namespace zorv::appproxy {
namespace {

// The folder of the running executable, without a trailing separator: C:\app\x.exe gives C:\app. A
// result that fills the whole buffer means the path was cut short, so it fails like an error.
Result<std::string> exeDir() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return fail(divert::systemError(GetLastError()));
  path.resize(n);
  size_t cut = path.find_last_of(L"\\/");
  return narrowText(cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut));
}

// CheckTokenMembership with a null token tests the caller's own token and counts only enabled
// groups, so an administrator running without elevation gets false.
bool isAdmin() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &admins)) {
    return false;
  }
  BOOL member = FALSE;
  BOOL ok = CheckTokenMembership(nullptr, admins, &member);
  FreeSid(admins);
  return ok && member;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(widenText(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Looks the function up at run time, once, on the first call. The library is never freed, which
// keeps the stored pointer valid; when the lookup fails, the call does nothing.
void flushResolverCache() {
  using FlushFn = BOOL(WINAPI*)();
  static FlushFn flush = [] {
    // Restricted to the system folder, so a dnsapi.dll beside the executable is not loaded
    // instead.
    HMODULE m = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return FlushFn{};
    return reinterpret_cast<FlushFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "DnsFlushResolverCache")));
  }();
  if (flush != nullptr) flush();
}

class windowsPlatform final : public Platform {
 public:
  Status CheckPrivilege() override {
    if (!isAdmin()) return fail(Error(std::string(kNotAdmin)));
    return {};
  }
  bool FlushDNSCache() override {
    flushResolverCache();
    return true;
  }
  // The driver files are checked before the service is touched, and the diverter is made only
  // after both succeed.
  Status PrepareDriver() override {
    auto folder = exeDir();
    if (!folder) return fail(folder.error());
    if (auto ok = checkDriverFiles(*folder, fileExists); !ok) return ok;
    if (auto ok = prepareDriver(systemDriverSystem(), *folder + "\\WinDivert64.sys"); !ok) {
      return ok;
    }
    std::lock_guard lock(mu_);
    // Made once and kept over later calls, since Diverter hands out references that outlive the
    // lock.
    if (!diverter_) diverter_ = divert::NewWinDivert(*folder);
    return {};
  }
  // Needs an earlier PrepareDriver that succeeded; until then the pointer is null.
  divert::Diverter& Diverter() override {
    std::lock_guard lock(mu_);
    return *diverter_;
  }
  Error OpenError(const Error& err) override { return openErr(err); }
  void StopDriver() override { stopDriver(systemDriverSystem()); }
  uint32_t ProcessID() override { return GetCurrentProcessId(); }
  uint32_t LoopbackIf() override {
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    DWORD idx = 0;
    // Index 0 names no interface, so it takes the fallback just as a failed lookup does.
    if (GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&lo), &idx) != NO_ERROR || idx == 0) {
      return 1;
    }
    return idx;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<divert::Diverter> diverter_;
};

// One instance for the whole process, built on first use, so every engine from NewEngine shares
// its diverter and outlives none of it.
Platform& platform() {
  static windowsPlatform p;
  return p;
}

}  // namespace

std::unique_ptr<AppProxyEngine> NewEngine() {
  return std::make_unique<Engine>(EngineDeps{.platform = platform()});
}

void FlushFakeDNSCache() {
  flushResolverCache();
  log::Infof("[appproxy] 已清除系统 DNS 缓存");
}

}  // namespace zorv::appproxy
