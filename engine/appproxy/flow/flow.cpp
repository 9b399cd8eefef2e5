/*
 * Keeps one decision per local TCP port and settles which writer wins when several report on the
 * same port. Each writer locks the table, compares the slot's present decision with its own, then
 * leaves the slot, fills its empty fields or replaces it whole. Take and the deleter it attaches
 * recycle a single table between captures through a mutex-guarded spare.
 */
#include "engine/appproxy/flow/flow.h"

#include <algorithm>

namespace zorv::appproxy::flow {
namespace {

// A slot that has not learnt its client yet, or a caller that does not know it, matches.
bool clientMatches(uint32_t slotClient, uint32_t client) {
  return slotClient == 0 || client == 0 || slotClient == client;
}

// Every field not set here returns to its default, so a writer that must keep an old value, such
// as the interface, copies it across itself.
Flow fresh(Decision d, uint32_t client) {
  Flow f;
  f.Decision = d;
  f.ClientIP = client;
  return f;
}

std::mutex spareMu;
std::unique_ptr<Table> spare;

}  // namespace

Table::Table() : slots_(std::make_unique<Flow[]>(kSlots)) {}

std::shared_ptr<Table> Table::Take() {
  std::unique_ptr<Table> t;
  {
    std::lock_guard lock(spareMu);
    // Moving out leaves spare null, so a second Take while this table is in use builds its own.
    t = std::move(spare);
  }
  if (!t) t = std::make_unique<Table>();
  return std::shared_ptr<Table>(t.release(), [](Table* back) {
    // Owns the table from here on: if the spare place is already filled, given frees it on return.
    std::unique_ptr<Table> given(back);
    {
      // Names and domains of the last capture are not kept.
      std::lock_guard lock(given->mu_);
      std::fill_n(given->slots_.get(), kSlots, Flow{});
    }
    std::lock_guard lock(spareMu);
    if (!spare) spare = std::move(given);
  });
}

std::optional<Flow> Table::Lookup(uint16_t port) const {
  std::lock_guard lock(mu_);
  // A uint16_t is at most 65535, the last of the kSlots entries, so no range check is needed.
  const Flow& f = slots_[port];
  if (f.Decision == Decision::None) return std::nullopt;
  return f;
}

void Table::SetDirect(uint16_t port, uint32_t client) {
  std::lock_guard lock(mu_);
  Flow& f = slots_[port];
  if (f.Decision == Decision::Proxy || f.Decision == Decision::RelayDirect ||
      f.Decision == Decision::Drop) {
    return;
  }
  f = fresh(Decision::Direct, client);
}

void Table::ReleaseOwn(uint16_t port, uint32_t client) {
  std::lock_guard lock(mu_);
  Flow& f = slots_[port];
  if (f.Decision == Decision::Proxy || f.Decision == Decision::RelayDirect) return;
  f = fresh(Decision::Direct, client);
}

bool Table::SetDrop(uint16_t port, uint32_t client) {
  std::lock_guard lock(mu_);
  Flow& f = slots_[port];
  if (f.Decision == Decision::Direct || f.Decision == Decision::Proxy ||
      f.Decision == Decision::RelayDirect) {
    return false;
  }
  // For client B, a Drop held for A is news, but one held with client 0 is not. The slot is
  // rewritten either way.
  bool news = f.Decision != Decision::Drop || (f.ClientIP != 0 && f.ClientIP != client);
  f = fresh(Decision::Drop, client);
  return news;
}

bool Table::SetProxy(uint16_t port, uint32_t client, uint32_t targetIP, uint16_t targetPort,
                     uint32_t pid, const std::string& name, bool forced,
                     const std::string& domain) {
  std::lock_guard lock(mu_);
  Flow& f = slots_[port];
  // The socket-event loop never overrides what the packet path already let pass; only the
  // packet path forces.
  if (f.Decision == Decision::Direct && !forced) return false;
  // The same connection reported again, forced or not: known values stay and only gaps are filled.
  // A stored client of 0 matches any caller and then takes the caller's address.
  if (f.Decision == Decision::Proxy && f.TargetIP == targetIP && f.TargetPort == targetPort &&
      clientMatches(f.ClientIP, client)) {
    if (f.ClientIP == 0) f.ClientIP = client;
    if (f.PID == 0) f.PID = pid;
    if (f.Name.empty()) f.Name = name;
    if (f.Domain.empty()) f.Domain = domain;
    return false;
  }
  Flow next = fresh(Decision::Proxy, client);
  next.TargetIP = targetIP;
  next.TargetPort = targetPort;
  next.PID = pid;
  next.Name = name;
  next.Domain = domain;
  // The interface is learnt only through NoteClient, so the replaced slot's value has to be
  // carried over.
  next.IfIdx = f.IfIdx;
  f = std::move(next);
  return true;
}

bool Table::SetRelayDirect(uint16_t port, uint32_t client, uint32_t targetIP, uint16_t targetPort,
                           const std::string& domain, uint32_t pid, const std::string& name) {
  std::lock_guard lock(mu_);
  Flow& f = slots_[port];
  bool sameTarget = f.TargetIP == targetIP && f.TargetPort == targetPort;
  // The client is not compared here, and the client and domain passed in are not stored; only a
  // missing owner is filled.
  if (f.Decision == Decision::Proxy && sameTarget) {
    if (f.PID == 0 && pid != 0) f.PID = pid;
    if (f.Name.empty() && !name.empty()) f.Name = name;
    return false;
  }
  if (f.Decision == Decision::RelayDirect && sameTarget && clientMatches(f.ClientIP, client)) {
    if (f.Domain.empty()) f.Domain = domain;
    if (f.ClientIP == 0 && client != 0) f.ClientIP = client;
    if (f.PID == 0 && pid != 0) f.PID = pid;
    if (f.Name.empty() && !name.empty()) f.Name = name;
    return false;
  }
  Flow next = fresh(Decision::RelayDirect, client);
  next.TargetIP = targetIP;
  next.TargetPort = targetPort;
  // The packet path writes without an owner; keep one the socket events already gave.
  next.PID = pid != 0 ? pid : f.PID;
  // PID and name fall back separately: pid 7 with an empty name gives 7 beside the old slot's
  // name.
  next.Name = !name.empty() ? name : f.Name;
  next.Domain = domain;
  next.IfIdx = f.IfIdx;
  f = std::move(next);
  return true;
}

void Table::NoteClient(uint16_t port, uint32_t client, uint32_t ifIdx) {
  std::lock_guard lock(mu_);
  Flow& f = slots_[port];
  if (f.Decision == Decision::None) return;
  if (f.ClientIP == 0) f.ClientIP = client;
  // The client keeps its first known value, whereas a non-zero interface replaces an earlier one.
  if (ifIdx != 0) f.IfIdx = ifIdx;
}

void Table::Remember(uint16_t port, uint32_t pid, const std::string& name) {
  if (pid == 0 && name.empty()) return;
  std::lock_guard lock(mu_);
  Flow& f = slots_[port];
  if (f.Decision == Decision::None) return;
  if (f.PID == 0) f.PID = pid;
  if (f.Name.empty() && !name.empty()) f.Name = name;
}

void Table::Clear(uint16_t port, uint32_t pid) {
  std::lock_guard lock(mu_);
  Flow& f = slots_[port];
  if (f.Decision == Decision::None) return;
  // A close event of another process must not wipe the decision of a reused port.
  if (pid != 0 && f.PID != 0 && f.PID != pid) return;
  f = Flow{};
}

void Table::ClearDrop() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < kSlots; ++i) {
    if (slots_[i].Decision == Decision::Drop) slots_[i] = Flow{};
  }
}

int Table::ProxyCount() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (size_t i = 0; i < kSlots; ++i) n += slots_[i].Decision == Decision::Proxy;
  return n;
}

}  // namespace zorv::appproxy::flow
