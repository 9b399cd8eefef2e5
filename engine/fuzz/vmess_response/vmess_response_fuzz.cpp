// The vmess response reader, fed a hostile server's bytes: a header sealed around the input's
// own plain text (or raw bytes in its place), cut where the input says, then body chunks in the
// plain framing, so that every length field is the input's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/core/vmess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv::core;
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  auto s = VmessSession::From(std::string(16, 'k'), std::string(16, 'i'), data[0],
                              VmessSecurity::Aes128Gcm);
  size_t headLen = std::min<size_t>(data[2] % 64, in.size());
  std::string wire;
  if (data[0] & 2) {
    wire = vmessSealResponseHeader(s, in.substr(0, headLen));
  } else {
    wire = in.substr(0, headLen);
  }
  wire += in.substr(headLen);
  size_t step = data[1] + 1;
  std::optional<size_t> taken;
  for (size_t i = std::min(step, wire.size()); !taken; i = std::min(i + step, wire.size())) {
    auto n = vmessResponseHeader(s, std::string_view(wire).substr(0, i));
    if (!n) return 0;
    if (*n) taken = **n;
    if (i == wire.size()) break;
  }
  if (!taken) return 0;
  if (*taken > wire.size()) std::abort();
  std::string_view rest = std::string_view(wire).substr(*taken);
  VmessBodyReader body(VmessSecurity::None, s.responseKey, s.responseIv);
  std::string out;
  std::vector<size_t> ends;
  for (size_t i = 0; i < rest.size(); i += step) {
    if (!body.feed(rest.substr(i, step), out, &ends)) break;
  }
  if (!ends.empty() && ends.back() != out.size()) std::abort();
  if (out.size() > rest.size()) std::abort();
  return 0;
}
