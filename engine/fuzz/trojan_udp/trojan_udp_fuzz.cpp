// The trojan server's UDP frames, read off the stream one after another.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/pkg/core/trojan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto f = ParseTrojanUDPFrame(in);
    if (!f || !*f) break;
    const auto& frame = **f;
    // A frame lies inside what was read and holds its payload.
    if (frame.size == 0 || frame.size > in.size()) std::abort();
    if (frame.payload.data() < in.data() ||
        frame.payload.data() + frame.payload.size() != in.data() + frame.size) {
      std::abort();
    }
    // What the client would send back to that source reads as the same datagram.
    if (auto again = TrojanUDPFrame(frame.source, frame.payload)) {
      auto back = ParseTrojanUDPFrame(*again);
      if (!back || !*back || (*back)->payload != frame.payload || (*back)->size != again->size()) {
        std::abort();
      }
    }
    in.remove_prefix(frame.size);
  }
  return 0;
}
