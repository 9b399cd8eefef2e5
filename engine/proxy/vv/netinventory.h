#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/proxy/vv/dns.h"

namespace zorv::vv {

// One network adapter as the TUN-name test sees it.
struct Adapter {
  std::string friendlyName;
  std::string description;  // on Linux the link kind ("tun", "wireguard", "veth", ...)
  bool up = false;          // operational status Up
};

// The interface row behind a route, with the fields the capture test reads.
struct InterfaceRow {
  uint32_t index = 0;
  uint32_t type = 0;  // IANA ifType; 24 is software loopback
  std::string alias;
  std::string description;
  bool hardwareInterface = false;
  bool connectorPresent = false;
};

inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;

// The machine's adapters and routes (IP Helper on Windows, rtnetlink on Linux).
class NetInventory {
 public:
  virtual ~NetInventory() = default;
  // Every adapter in the system's order, down ones included.
  virtual Result<std::vector<Adapter>> adapters() = 0;
  // The index of the interface that carries the best route to `dest`.
  virtual Result<uint32_t> bestInterface(const IP& dest) = 0;
  virtual Result<InterfaceRow> interfaceRow(uint32_t index) = 0;
};

// The platform's inventory.
std::unique_ptr<NetInventory> newSystemNetInventory();

}  // namespace zorv::vv
