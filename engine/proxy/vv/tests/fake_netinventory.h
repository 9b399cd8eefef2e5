#pragma once

#include <map>
#include <string>

#include "engine/proxy/vv/netinventory.h"

namespace zorv::vv {

// A network inventory from tables: adapters in order, best routes by destination text, rows by
// interface index. A destination without a route fails like a machine without one.
class FakeNetInventory : public NetInventory {
 public:
  std::vector<Adapter> adapterList;
  std::optional<Error> adaptersErr;
  std::map<std::string, uint32_t> routes;
  std::map<uint32_t, InterfaceRow> rows;

  Result<std::vector<Adapter>> adapters() override {
    if (adaptersErr) return fail(*adaptersErr);
    return adapterList;
  }
  Result<uint32_t> bestInterface(const IP& dest) override {
    auto it = routes.find(dest.to_string());
    if (it == routes.end()) return fail(errorf("no route to {}", dest.to_string()));
    return it->second;
  }
  Result<InterfaceRow> interfaceRow(uint32_t index) override {
    auto it = rows.find(index);
    if (it == rows.end()) return fail(errorf("no interface {}", index));
    return it->second;
  }
};

}  // namespace zorv::vv
