#include "engine/proxy/vv/region.h"

#include <atomic>
#include <cstdint>

namespace zorv::vv {
namespace {
std::atomic<uint32_t> otherTunActive{0};
std::atomic<uint32_t> overseasNetwork{0};
}  // namespace

bool IsOverseas() {
  if (otherTunActive.load() != 0) return false;
  return overseasNetwork.load() != 0;
}

void setRegionFlagsForTest(bool overseas, bool otherTun) {
  overseasNetwork = overseas ? 1 : 0;
  otherTunActive = otherTun ? 1 : 0;
}

}  // namespace zorv::vv
