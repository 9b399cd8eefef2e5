// The service manager, the service's registry key and the process token, for the driver
// service steps.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>
#include <thread>

#include "engine/appproxy/divert/binding.h"
#include "engine/appproxy/driverservice.h"

namespace zorv::appproxy {
namespace {

// Must be the first call after the one that failed, since later calls may overwrite the thread's
// error code. In a `return fail(lastSystemError())` the code is read before the local closers run,
// so their own API calls cannot disturb it.
Error lastSystemError() { return divert::systemError(GetLastError()); }

// The length is passed explicitly, so the view need not be null-terminated and the count excludes
// a terminator: "WinDivert" gives n = 9. Empty input returns early because the conversion call
// rejects a length of zero.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// One conversion serves manager and service handles, as both are SC_HANDLE; the integer form keeps
// Windows types out of the header.
SC_HANDLE sc(ServiceHandle h) { return reinterpret_cast<SC_HANDLE>(h); }

class scmControl final : public ServiceControl {
 public:
  Result<ServiceHandle> OpenManager() override {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (m == nullptr) return fail(lastSystemError());
    return reinterpret_cast<ServiceHandle>(m);
  }
  Result<ServiceHandle> OpenService(ServiceHandle manager, std::string_view name,
                                    uint32_t access) override {
    // The widened temporary lives until the call returns. A missing service comes back as error
    // 1060, which callers can tell from other failures.
    SC_HANDLE s = OpenServiceW(sc(manager), widen(name).c_str(), access);
    if (s == nullptr) return fail(lastSystemError());
    return reinterpret_cast<ServiceHandle>(s);
  }
  Result<uint32_t> QueryState(ServiceHandle service) override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(sc(service), &st)) return fail(lastSystemError());
    return static_cast<uint32_t>(st.dwCurrentState);
  }
  Status SetStartType(ServiceHandle service, uint32_t startType) override {
    return change(service, startType, nullptr);
  }
  Status SetImagePath(ServiceHandle service, const std::string& path) override {
    // Kept in a named variable so that the pointer stays valid while `change` runs.
    std::wstring w = widen(path);
    return change(service, SERVICE_NO_CHANGE, w.c_str());
  }
  Status Start(ServiceHandle service) override {
    if (!StartServiceW(sc(service), 0, nullptr)) return fail(lastSystemError());
    return {};
  }
  Result<uint32_t> SendStop(ServiceHandle service) override {
    SERVICE_STATUS st{};
    if (!ControlService(sc(service), SERVICE_CONTROL_STOP, &st)) return fail(lastSystemError());
    // A successful stop request may still report kServiceStopPending (3), so success here does not
    // mean the service has stopped.
    return static_cast<uint32_t>(st.dwCurrentState);
  }
  // Nothing in this class owns a handle: whoever opened a manager or service must close it once.
  void Close(ServiceHandle h) override { CloseServiceHandle(sc(h)); }

 private:
  static Status change(ServiceHandle service, DWORD startType, const wchar_t* path) {
    // SERVICE_NO_CHANGE and null pointers leave a field untouched, so a start type passed with a
    // null path changes the start type alone.
    if (!ChangeServiceConfigW(sc(service), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, path,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return fail(lastSystemError());
    }
    return {};
  }
};

class serviceKey final : public ServiceRegistry {
 public:
  Result<DriverConfig> ReadConfig() override {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\WinDivert",
                            0, KEY_QUERY_VALUE, &key);
    // Registry calls return their code instead of setting GetLastError, so `rc` itself is
    // converted.
    if (rc != ERROR_SUCCESS) return fail(divert::systemError(static_cast<uint32_t>(rc)));
    struct closer {
      HKEY k;
      ~closer() { RegCloseKey(k); }
    } close{key};

    DriverConfig cfg;
    DWORD start = 0;
    // Tells the query that four bytes fit; a longer value then fails instead of overrunning
    // `start`.
    DWORD size = sizeof(start);
    DWORD type = 0;
    rc = RegQueryValueExW(key, L"Start", nullptr, &type, reinterpret_cast<BYTE*>(&start), &size);
    if (rc != ERROR_SUCCESS) return fail(divert::systemError(static_cast<uint32_t>(rc)));
    // Four bytes of another registry type would otherwise be read as a start type.
    if (type != REG_DWORD) return fail(divert::systemError(ERROR_UNSUPPORTED_TYPE));
    cfg.startType = start;

    size = 0;
    // A null buffer asks just for the size in bytes. A missing value is no failure: the start type
    // read above is returned with an empty path.
    rc = RegQueryValueExW(key, L"ImagePath", nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return cfg;
    if (rc != ERROR_SUCCESS) return fail(divert::systemError(static_cast<uint32_t>(rc)));
    // Bytes become UTF-16 units, plus one spare: 40 bytes give 21 units, so the buffer offered
    // below is 42 bytes.
    std::wstring path(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key, L"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(path.data()),
                          &size);
    if (rc != ERROR_SUCCESS) return fail(divert::systemError(static_cast<uint32_t>(rc)));
    // The second query reports the bytes really written. The spare unit and stored terminators are
    // then dropped, or they would end up as null characters in the narrowed path.
    path.resize(size / sizeof(wchar_t));
    while (!path.empty() && path.back() == L'\0') path.pop_back();
    cfg.imagePath = narrow(path);
    return cfg;
  }
};

// Follows the layout the native call reads: both lengths count bytes, not characters, and the
// buffer need not be terminated.
struct unicodeString {
  USHORT length;
  USHORT maximumLength;
  PWSTR buffer;
};
using NtUnloadDriverFn = LONG(NTAPI*)(unicodeString*);

class tokenPrivileges final : public DriverPrivileges {
 public:
  Status EnableLoadDriver() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return fail(lastSystemError());
    }
    // Closes the token on each return below. The adjustment belongs to the process token, so it
    // outlasts this handle.
    struct closer {
      HANDLE h;
      ~closer() { CloseHandle(h); }
    } close{token};
    TOKEN_PRIVILEGES tp{};
    // The privilege's LUID is looked up by name because its value is specific to the running
    // system.
    if (!LookupPrivilegeValueW(nullptr, L"SeLoadDriverPrivilege", &tp.Privileges[0].Luid)) {
      return fail(lastSystemError());
    }
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) {
      return fail(lastSystemError());
    }
    return {};
  }

  Result<uint32_t> UnloadDriver(std::string_view registryKey) override {
    // Resolved once, on the first call; a null result is remembered too. The library is not freed,
    // because the pointer must stay usable.
    static NtUnloadDriverFn unload = [] {
      HMODULE ntdll = LoadLibraryExW(L"ntdll.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (ntdll == nullptr) return NtUnloadDriverFn{};
      return reinterpret_cast<NtUnloadDriverFn>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtUnloadDriver")));
    }();
    if (unload == nullptr) return fail(Error("ntdll.dll: NtUnloadDriver not found"));
    std::wstring key = widen(registryKey);
    // Two bytes per character. `key` must outlive the call, since the structure merely points into
    // it.
    unicodeString us{static_cast<USHORT>(key.size() * sizeof(wchar_t)),
                     static_cast<USHORT>(key.size() * sizeof(wchar_t)), key.data()};
    // A failing NTSTATUS is still returned as a value, not an error, so callers must test it, for
    // example against kStatusObjectNameNotFound.
    return static_cast<uint32_t>(unload(&us));
  }
};

}  // namespace

// The three backends are constructed before `sys`, which holds references to them, and are
// destroyed after it. Callers share this one instance.
DriverSystem& systemDriverSystem() {
  static scmControl scm;
  static serviceKey registry;
  static tokenPrivileges privileges;
  static DriverSystem sys{scm, registry, privileges, systemClock(),
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return sys;
}

}  // namespace zorv::appproxy
