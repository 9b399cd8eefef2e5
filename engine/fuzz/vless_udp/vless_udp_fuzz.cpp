// What a vless server sends on a UDP stream: its response header, then length-prefixed
// datagrams.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/pkg/core/vless.h"

// Reads a response header off the input, then walks the frames behind it. It aborts when a
// reported size is out of range or a payload does not encode back to its own bytes; a failed or
// empty parse ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto header = ParseVlessResponseHeader(in);
  if (!header || !*header) return 0;
  if (**header < 2 || **header > in.size()) std::abort();
  in.remove_prefix(**header);
  while (!in.empty()) {
    auto f = ParseVlessUDPFrame(in);
    if (!f || !*f) break;
    if ((*f)->size != (*f)->payload.size() + 2 || (*f)->size > in.size()) std::abort();
    auto again = VlessUDPFrame((*f)->payload);
    if (!again || *again != in.substr(0, (*f)->size)) std::abort();
    in.remove_prefix((*f)->size);
  }
  return 0;
}
