// The host-name check of targets from outside.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/proxy/socks/hostname.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool valid = socks::IsValidHost(in);
  if (valid) {
    // What passes is short and made of the bytes of names and addresses only.
    if (in.size() > socks::kMaxHostName + 1) std::abort();
    for (char c : in) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == ':';
      if (!ok) std::abort();
    }
  }
  auto st = socks::CheckTarget(in);
  if (!st && st.error().text().size() > 200) std::abort();
  return 0;
}
