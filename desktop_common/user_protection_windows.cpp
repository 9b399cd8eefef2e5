// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <limits>

#include "desktop_common/user_protection.h"

#pragma comment(lib, "crypt32.lib")

namespace shell {
namespace {

// DPAPI in the current user's scope, never with a prompt; the caller's entropy binds the data
// to its purpose.
ProtectionResult call_dpapi(std::string_view data, std::string_view entropy, bool protect) {
  // DATA_BLOB holds its length in a DWORD, so a longer input would be cut silently by the casts
  // below.
  if (data.size() > std::numeric_limits<DWORD>::max() ||
      entropy.size() > std::numeric_limits<DWORD>::max()) {
    return std::unexpected<std::string>("data too large");
  }
  DATA_BLOB in{static_cast<DWORD>(data.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  // DPAPI allocates this buffer on success; it is copied and must then be released with LocalFree.
  DATA_BLOB out{0, nullptr};
  BOOL ok = protect ? ::CryptProtectData(&in, nullptr, &extra, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : ::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr,
                                           CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) {
    return std::unexpected<std::string>("DPAPI error " + std::to_string(::GetLastError()));
  }
  std::string copy(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // Only unprotecting leaves plaintext in the system's buffer, so only then is it wiped, and
  // before the memory is given back. The returned copy is the caller's to wipe.
  if (!protect) ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return copy;
}

}  // namespace

ProtectionResult protect_for_user(std::string_view data, std::string_view entropy) {
  return call_dpapi(data, entropy, true);
}

// The entropy must equal the one given when protecting, or DPAPI fails and its error number comes
// back as the reason.
ProtectionResult unprotect_for_user(std::string_view data, std::string_view entropy) {
  return call_dpapi(data, entropy, false);
}

}  // namespace shell
