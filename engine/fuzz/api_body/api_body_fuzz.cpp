// The control API's decoding of request bodies and query values.
#include <cstdint>
#include <string>

#include "engine/proxy/api/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)api::decodeProxy(in);
  (void)api::decodeApps(in);
  (void)api::decodeMode(in);
  std::string user = api::queryValue(in, "user_id");
  (void)api::validUserID(user);
  return 0;
}
