#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/proxy/vv/context.h"
#include "engine/proxy/vv/netinventory.h"

namespace zorv::vv {

// The region test: the exit country is not mainland and no other VPN/TUN adapter is active.
// Evaluated at each use.
bool IsOverseas();

// Sets both region flags; for tests.
void setRegionFlagsForTest(bool overseas, bool otherTun);

struct TunStatus {
  bool enabled = false;
  std::string name;
};

// Looks for another VPN/TUN adapter that is up or carries the best route, and stores the
// answer in the process's TUN flag. On an error the flag is left as it was.
Result<TunStatus> TunEnabled();

// Start-up region detection: the TUN check, then (when no other adapter is found) the exit
// country lookup. A failed lookup keeps the mainland policy and is answered. Blocks for up to
// 5 s; not for an io_context thread.
Status DetectOverseas(const Ctx& ctx);

// Replaces the inventory TunEnabled reads; nullptr restores the system's.
void setNetInventoryForTest(std::shared_ptr<NetInventory> inv);

// Adapter tests over a network inventory.
bool looksLikeTunAdapter(std::string_view text);
bool isHostVirtualAdapter(std::string_view text);
bool capturesTraffic(const InterfaceRow& row);
Result<std::string> namedTunAdapter(NetInventory& inv);
Result<TunStatus> routeTunEnabled(NetInventory& inv);
Result<TunStatus> otherTunEnabled(NetInventory& inv);

// The country code of one geolocation answer.
Result<std::string> countryCodeFromBody(std::string_view body);
bool isMainland(std::string_view code);

// Queries every endpoint at once; the first success wins and the rest are cancelled.
Result<std::string> lookupCountryCode(const Ctx& ctx, const std::vector<std::string>& endpoints,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zorv::vv
