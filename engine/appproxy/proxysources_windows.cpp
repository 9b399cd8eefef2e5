// The proxy settings of Windows: registry values of the users' Internet Settings, and the two
// WinHTTP records, whose procedures are bound by name from winhttp.dll when first needed.

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "engine/appproxy/proxysources.h"
#include "engine/common/wintext.h"

namespace zorv::appproxy {
namespace {

// WinHTTP texts are read up to this many UTF-16 units.
constexpr size_t kMaxWinHttpUnits = 1024;
// The longest key name the registry allows, and its terminator.
constexpr DWORD kMaxKeyName = 256;

// The layouts of WINHTTP_CURRENT_USER_IE_PROXY_CONFIG and WINHTTP_PROXY_INFO.
struct winhttpIEConfig {
  BOOL autoDetect;
  LPWSTR autoConfig;
  LPWSTR proxy;
  LPWSTR bypass;
};
struct winhttpProxyInfo {
  DWORD accessType;
  LPWSTR proxy;
  LPWSTR bypass;
};

using getIEConfigFn = BOOL(WINAPI*)(winhttpIEConfig*);
using getDefaultFn = BOOL(WINAPI*)(winhttpProxyInfo*);

// A WinHTTP text, bounded, then handed back to the system.
std::string takeWinHttpText(LPWSTR& w) {
  if (w == nullptr) return {};
  std::string out = narrowText(std::wstring_view(w, wcsnlen(w, kMaxWinHttpUnits)));
  GlobalFree(w);
  w = nullptr;
  return out;
}

HKEY rootKey(Hive root) { return root == Hive::Users ? HKEY_USERS : HKEY_CURRENT_USER; }

// A procedure of winhttp.dll from the system folder, looked up once; null when missing.
template <class Fn>
Fn winhttpProc(const char* name) {
  HMODULE m = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// The bytes of a value of one of the accepted types; nothing when it cannot be read.
std::optional<std::vector<uint8_t>> readValue(Hive root, const std::string& key,
                                              const std::string& name, DWORD types) {
  std::wstring k = widenText(key), n = widenText(name);
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD size = 0;
    if (RegGetValueW(rootKey(root), k.c_str(), n.c_str(), types, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::vector<uint8_t> data(size);
    LSTATUS st =
        RegGetValueW(rootKey(root), k.c_str(), n.c_str(), types, nullptr, data.data(), &size);
    // The value may grow between the two calls; ask again.
    if (st == ERROR_MORE_DATA) continue;
    if (st != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
  }
  return std::nullopt;
}

class windowsProxySources final : public ProxySources {
 public:
  std::optional<uint32_t> ReadDWord(Hive root, const std::string& key,
                                    const std::string& name) override {
    DWORD v = 0, size = sizeof(v);
    if (RegGetValueW(rootKey(root), widenText(key).c_str(), widenText(name).c_str(),
                     RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(v);
  }

  std::optional<std::string> ReadText(Hive root, const std::string& key,
                                      const std::string& name) override {
    auto data = readValue(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND);
    if (!data) return std::nullopt;
    const auto* w = reinterpret_cast<const wchar_t*>(data->data());
    return narrowText(std::wstring_view(w, wcsnlen(w, data->size() / sizeof(wchar_t))));
  }

  std::optional<std::vector<uint8_t>> ReadBinary(Hive root, const std::string& key,
                                                 const std::string& name) override {
    return readValue(root, key, name, RRF_RT_REG_BINARY);
  }

  std::vector<std::string> SubKeys(Hive root, const std::string& key) override {
    HKEY h = nullptr;
    std::wstring k = widenText(key);
    if (RegOpenKeyExW(rootKey(root), k.empty() ? nullptr : k.c_str(), 0, KEY_ENUMERATE_SUB_KEYS,
                      &h) != ERROR_SUCCESS) {
      return {};
    }
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[kMaxKeyName];
      DWORD units = kMaxKeyName;
      if (RegEnumKeyExW(h, i, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        break;
      }
      names.push_back(narrowText(std::wstring_view(name, units)));
    }
    RegCloseKey(h);
    return names;
  }

  std::optional<IEProxyConfig> CurrentUserIEConfig() override {
    static auto get = winhttpProc<getIEConfigFn>("WinHttpGetIEProxyConfigForCurrentUser");
    if (get == nullptr) return std::nullopt;
    winhttpIEConfig c{};
    if (!get(&c)) return std::nullopt;
    IEProxyConfig out;
    out.autoDetect = c.autoDetect != FALSE;
    out.autoConfig = takeWinHttpText(c.autoConfig);
    out.proxy = takeWinHttpText(c.proxy);
    out.bypass = takeWinHttpText(c.bypass);
    return out;
  }

  std::optional<DefaultProxyConfig> DefaultProxy() override {
    static auto get = winhttpProc<getDefaultFn>("WinHttpGetDefaultProxyConfiguration");
    if (get == nullptr) return std::nullopt;
    winhttpProxyInfo info{};
    if (!get(&info)) return std::nullopt;
    DefaultProxyConfig out;
    out.accessType = info.accessType;
    out.proxy = takeWinHttpText(info.proxy);
    out.bypass = takeWinHttpText(info.bypass);
    return out;
  }
};

}  // namespace

ProxySources& systemProxySources() {
  static windowsProxySources sources;
  return sources;
}

}  // namespace zorv::appproxy
