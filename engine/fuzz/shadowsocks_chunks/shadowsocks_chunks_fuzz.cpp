// The shadowsocks chunk reader, fed a hostile server's bytes: as they come, and as a sealed
// stream of the input's own payload cut and damaged where the input says.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/pkg/core/shadowsocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv::core;
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  static const AeadKind kinds[] = {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm,
                                   AeadKind::Chacha20Poly1305};
  AeadKind kind = kinds[data[0] % 3];
  ShadowsocksKey key{kind, shadowsocksKey("fuzz", kind)};
  ShadowsocksReader reader(key);
  std::string out;
  if (data[0] & 0x80) {
    // Raw bytes: nothing but the salt can pass, whatever the cuts.
    size_t step = data[1] + 1;
    for (size_t i = 0; i < in.size(); i += step) {
      if (!reader.feed(in.substr(i, step), out)) break;
    }
    if (!out.empty()) std::abort();
    return 0;
  }
  ShadowsocksWriter writer(key, std::string(keySize(kind), 's'));
  std::string wire;
  writer.write(in, wire);
  bool damaged = data[2] & 1;
  if (damaged) wire[(data[1] * 131u) % wire.size()] ^= static_cast<char>(data[2] | 1);
  size_t step = data[1] + 1;
  bool ok = true;
  for (size_t i = 0; i < wire.size() && ok; i += step) {
    ok = bool(reader.feed(std::string_view(wire).substr(i, step), out));
  }
  // Whole, or cut short where the damage is: never a byte that was not sent.
  if (!damaged && (!ok || out != in)) std::abort();
  if (out.size() > in.size() || in.substr(0, out.size()) != out) std::abort();
  return 0;
}
