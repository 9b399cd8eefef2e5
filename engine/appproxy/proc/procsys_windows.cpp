// Processes from a Toolhelp snapshot and limited-query process handles; executable trust from
// WinVerifyTrust, the system catalogs and the version resource. The trust and version
// procedures are bound by name from system DLLs when first needed.

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/appproxy/proc/procsys.h"
#include "engine/common/wintext.h"

namespace zorv::appproxy::proc {
namespace {

constexpr DWORD kPathUnits = 260;
// The cast is needed because the value exceeds the signed range of HRESULT, and the verifier's
// result is compared with it as a signed number.
constexpr HRESULT kTrustNoSignature = static_cast<HRESULT>(0x800B0100);
constexpr DWORD kErrorResourceDataNotFound = 1812;
constexpr DWORD kErrorResourceTypeNotFound = 1813;

// The system's wording of an error code, as the verifier's callers show it.
Error systemError(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // hence the cast of a pointer to this pointer below and the LocalFree after the copy.
  // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments
  // are supplied for them.
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n > 0 ? narrowText(std::wstring_view(msg, n)) : std::string();
  if (msg != nullptr) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A code without a system message still yields a readable error: 5 would become "error
  // 0x00000005".
  if (text.empty()) text = fmt::format("error 0x{:08X}", static_cast<unsigned long>(code));
  return Error(text);
}

// Owns one kernel handle and closes it on every return path. Copying is deleted because two owners
// would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Both failure values have to be tested: OpenProcess answers null, while CreateFileW and
  // CreateToolhelp32Snapshot answer INVALID_HANDLE_VALUE.
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A procedure of a system DLL, looked up once; null when the system lacks it.
template <class Fn>
Fn systemProc(const wchar_t* dll, const char* name) {
  // The search is limited to System32, so a DLL of the same name beside the program is not picked
  // up. The module is never freed, which keeps the returned procedure pointer valid for the life
  // of the process.
  HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// The fields of PROCESS_BASIC_INFORMATION, whose layout the SDK headers hide.
struct BasicInformation {
  // Pointer-sized fields reproduce the native layout on 32-bit and 64-bit builds, padding
  // included: six fields make 24 or 48 bytes. The query is given this size, so adding, dropping or
  // reordering a field breaks parentOf.
  LONG_PTR exitStatus;
  PVOID pebBaseAddress;
  ULONG_PTR affinityMask;
  LONG_PTR basePriority;
  ULONG_PTR uniqueProcessId;
  ULONG_PTR inheritedFromUniqueProcessId;
};
using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

class ToolhelpProcessTable : public ProcessTable {
 public:
  std::vector<procSnap> snapshot() override {
    std::vector<procSnap> out;
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return out;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    e.dwSize = sizeof(e);
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
      // The parent id is passed on as recorded. Windows keeps it after the parent has ended, so it
      // may name no running process, or a later one that was given the same id.
      out.push_back(procSnap{e.th32ProcessID, e.th32ParentProcessID, narrowText(e.szExeFile)});
    }
    return out;
  }

  std::string imagePath(uint32_t pid) override {
    // Limited query access is enough for the path and is granted for more processes than full
    // query access. Where even this is refused the path is empty, although the snapshot may still
    // list the process.
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return {};
    wchar_t buf[kPathUnits];
    // Goes in as the buffer's capacity in UTF-16 units and comes back as the length without the
    // terminator, which is why it can size the view below.
    DWORD size = kPathUnits;
    if (!QueryFullProcessImageNameW(h.get(), 0, buf, &size)) return {};
    return narrowText(std::wstring_view(buf, size));
  }

  uint32_t parentOf(uint32_t pid) override {
    // Looked up on the first call and shared by later ones; the initialization of a local static
    // is thread-safe.
    static auto query =
        systemProc<NtQueryInformationProcessFn>(L"ntdll.dll", "NtQueryInformationProcess");
    if (query == nullptr) return 0;
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return 0;
    BasicInformation info{};
    ULONG got = 0;
    // Information class 0 asks for the basic information. Any status but 0 counts as failure, so a
    // partly filled structure is never read.
    if (query(h.get(), 0, &info, sizeof(info), &got) != 0) return 0;
    auto parent = static_cast<uint32_t>(info.inheritedFromUniqueProcessId);
    // A process naming itself as parent is reported as having none, which spares a walk up the
    // chain a loop of one.
    return parent == pid ? 0 : parent;
  }
};

using WinVerifyTrustExFn = HRESULT(WINAPI*)(HWND, GUID*, WINTRUST_DATA*);
using AcquireContext2Fn = BOOL(WINAPI*)(HANDLE*, const GUID*, PCWSTR, const void*, DWORD);
using CalcHash2Fn = BOOL(WINAPI*)(HANDLE, HANDLE, DWORD*, BYTE*, DWORD);
using EnumCatalogFn = HANDLE(WINAPI*)(HANDLE, BYTE*, DWORD, DWORD, HANDLE*);
using ReleaseCatalogFn = BOOL(WINAPI*)(HANDLE, HANDLE, DWORD);
using ReleaseContextFn = BOOL(WINAPI*)(HANDLE, DWORD);
using GetFileVersionInfoSizeWFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using GetFileVersionInfoWFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using VerQueryValueWFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

// Each pointer is looked up on its own and may be null, so every user tests the ones it needs. A
// missing catalog procedure thus disables catalogSigned and leaves verifyEmbedded working.
struct TrustProcs {
  WinVerifyTrustExFn verify = systemProc<WinVerifyTrustExFn>(L"wintrust.dll", "WinVerifyTrustEx");
  AcquireContext2Fn acquire =
      systemProc<AcquireContext2Fn>(L"wintrust.dll", "CryptCATAdminAcquireContext2");
  CalcHash2Fn calcHash =
      systemProc<CalcHash2Fn>(L"wintrust.dll", "CryptCATAdminCalcHashFromFileHandle2");
  EnumCatalogFn enumCatalog =
      systemProc<EnumCatalogFn>(L"wintrust.dll", "CryptCATAdminEnumCatalogFromHash");
  ReleaseCatalogFn releaseCatalog =
      systemProc<ReleaseCatalogFn>(L"wintrust.dll", "CryptCATAdminReleaseCatalogContext");
  ReleaseContextFn releaseContext =
      systemProc<ReleaseContextFn>(L"wintrust.dll", "CryptCATAdminReleaseContext");
  GetFileVersionInfoSizeWFn versionSize =
      systemProc<GetFileVersionInfoSizeWFn>(L"version.dll", "GetFileVersionInfoSizeW");
  GetFileVersionInfoWFn versionInfo =
      systemProc<GetFileVersionInfoWFn>(L"version.dll", "GetFileVersionInfoW");
  VerQueryValueWFn queryValue = systemProc<VerQueryValueWFn>(L"version.dll", "VerQueryValueW");
};

const TrustProcs& trustProcs() {
  static const TrustProcs procs;
  return procs;
}

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
constexpr GUID kGenericVerifyV2 = {
    0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};
// {F750E6C3-38EE-11D1-85E5-00C04FC295EE}
constexpr GUID kDriverActionVerify = {
    0xf750e6c3, 0x38ee, 0x11d1, {0x85, 0xe5, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

// Limits certificate retrieval to the local cache, so that a check does not wait on the network.
constexpr DWORD kCacheOnlyURLRetrieval = 0x1000;
constexpr DWORD kLifetimeSigning = 0x800;

// Collects the value of `key` for each translation the block lists, dropping empty values and
// exact repeats. Two translations that both say "app.exe" give one entry.
std::vector<std::string> versionStrings(const std::vector<BYTE>& block, std::string_view key) {
  std::vector<std::string> out;
  const auto& p = trustProcs();
  if (block.empty() || p.queryValue == nullptr) return out;
  void* table = nullptr;
  UINT len = 0;
  if (!p.queryValue(block.data(), L"\\VarFileInfo\\Translation", &table, &len) ||
      table == nullptr || len < 4) {
    return out;
  }
  const auto* pairs = static_cast<const WORD*>(table);
  // A translation is two 16-bit words, language then code page, four bytes together. The pair
  // 0x0409, 0x04B0 leads to "\StringFileInfo\040904b0\" followed by the key, so the zero-padded
  // four-digit form matters.
  for (UINT i = 0; i < len / 4; ++i) {
    std::wstring sub = widenText(
        fmt::format("\\StringFileInfo\\{:04x}{:04x}\\{}", pairs[2 * i], pairs[2 * i + 1], key));
    void* value = nullptr;
    UINT units = 0;
    if (!p.queryValue(block.data(), sub.c_str(), &value, &units) || value == nullptr) continue;
    // The value points into `block`; the conversion copies it, so the result outlives the block.
    std::string v = narrowText(static_cast<const wchar_t*>(value));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

class WinTrust : public ExeTrust {
 public:
  Result<FileStamp> stamp(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(widenText(path).c_str(), GetFileExInfoStandard, &a)) {
      return fail(systemError(GetLastError()));
    }
    // Widening the high half before the shift keeps its bits: a high half of 1 and a low half of 0
    // give 4294967296 bytes.
    int64_t size = static_cast<int64_t>(uint64_t{a.nFileSizeHigh} << 32 | a.nFileSizeLow);
    // FILETIME counts 100 ns from 1601.
    int64_t ticks = static_cast<int64_t>(uint64_t{a.ftLastWriteTime.dwHighDateTime} << 32 |
                                         a.ftLastWriteTime.dwLowDateTime);
    // The constant is the number of ticks from 1601 to 1970, and each tick is 100 ns. One second
    // past 1970 leaves 10,000,000 ticks, which become 1,000,000,000 ns.
    return FileStamp{size, (ticks - 116444736000000000LL) * 100};
  }

  Status verifyEmbedded(const std::string& path) override {
    const auto& p = trustProcs();
    if (p.verify == nullptr) return fail(systemError(ERROR_PROC_NOT_FOUND));
    std::wstring file = widenText(path);
    // `fi` and the `file` string it points to must stay alive through both verifier calls, since
    // `data` holds only pointers.
    WINTRUST_FILE_INFO fi{};
    fi.cbStruct = sizeof(fi);
    fi.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fi;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = kCacheOnlyURLRetrieval | kLifetimeSigning;
    GUID action = kGenericVerifyV2;
    HRESULT rc = p.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // A verify action leaves state data allocated until a second call with the close action on the
    // same `data`. The verdict is already in `rc`, and the result of closing is ignored.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    p.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (rc == 0) return {};
    // Kept apart from other failures so that a caller can tell an unsigned file, which a catalog
    // may still cover, from one whose signature was rejected.
    if (rc == kTrustNoSignature) return fail(ErrNoSignature);
    return fail(systemError(static_cast<DWORD>(rc)));
  }

  bool catalogSigned(const std::string& path) override {
    const auto& p = trustProcs();
    if (!p.acquire || !p.calcHash || !p.enumCatalog || !p.releaseCatalog || !p.releaseContext) {
      return false;
    }
    // Full sharing lets the open succeed while another program holds the file open for writing or
    // deletion.
    Handle file(CreateFileW(widenText(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    HANDLE admin = nullptr;
    if (!p.acquire(&admin, &kDriverActionVerify, nullptr, nullptr, 0) || admin == nullptr) {
      return false;
    }
    bool found = false;
    DWORD size = 0;
    // The first call, without a buffer, only asks for the hash length; the second fills the
    // buffer. The range check keeps the vector from being empty or unreasonably large.
    if (p.calcHash(admin, file.get(), &size, nullptr, 0) && size >= 1 && size <= 128) {
      std::vector<BYTE> hash(size);
      if (p.calcHash(admin, file.get(), &size, hash.data(), 0)) {
        // One catalog listing the hash is enough, so the enumeration stops at the first. Its
        // handle is released before the admin context it came from.
        HANDLE cat = p.enumCatalog(admin, hash.data(), size, 0, nullptr);
        if (cat != nullptr) {
          p.releaseCatalog(admin, cat, 0);
          found = true;
        }
      }
    }
    p.releaseContext(admin, 0);
    return found;
  }

  Result<VersionNames> versionNames(const std::string& path) override {
    const auto& p = trustProcs();
    if (!p.versionSize || !p.versionInfo) return fail(systemError(ERROR_PROC_NOT_FOUND));
    std::wstring file = widenText(path);
    DWORD ignored = 0;
    DWORD size = p.versionSize(file.c_str(), &ignored);
    if (size == 0) {
      DWORD err = GetLastError();
      // These codes mean that the file has no version information, which is an ordinary answer
      // with empty lists. Other codes, such as a file that cannot be opened, are reported as
      // errors.
      if (err == kErrorResourceTypeNotFound || err == kErrorResourceDataNotFound ||
          err == ERROR_SUCCESS) {
        return VersionNames{};
      }
      return fail(systemError(err));
    }
    std::vector<BYTE> block(size);
    if (!p.versionInfo(file.c_str(), 0, size, block.data()))
      return fail(systemError(GetLastError()));
    return VersionNames{versionStrings(block, "OriginalFilename"),
                        versionStrings(block, "InternalName")};
  }
};

}  // namespace

// The table holds no state of its own, so one shared instance serves all callers; it is built on
// first use.
ProcessTable& systemProcessTable() {
  static ToolhelpProcessTable table;
  return table;
}

ExeTrust& systemExeTrust() {
  static WinTrust trust;
  return trust;
}

}  // namespace zorv::appproxy::proc
