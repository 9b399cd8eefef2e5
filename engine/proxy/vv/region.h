#pragma once

namespace zorv::vv {

// The region test: the exit country is not mainland and no other VPN/TUN adapter is active.
// Evaluated at each use.
bool IsOverseas();

// Sets both region flags; for tests.
void setRegionFlagsForTest(bool overseas, bool otherTun);

}  // namespace zorv::vv
