#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorv::appproxy::flow {

// What the engine decided about the connection on one local TCP port.
enum class Decision : uint8_t {
  None = 0,         // empty slot
  Direct = 1,       // packets pass unchanged
  Proxy = 2,        // the relay dials the target through the upstream
  RelayDirect = 3,  // the relay dials the real target itself
  Drop = 4,         // packets are discarded
};

// One slot of the table. Addresses are IPv4 in host order.
struct Flow {
  flow::Decision Decision = flow::Decision::None;
  uint32_t ClientIP = 0;  // 0 while unknown
  uint32_t TargetIP = 0;  // often a fake-DNS address
  uint16_t TargetPort = 0;
  uint32_t PID = 0;  // 0 until learnt
  std::string Name{};
  std::string Domain{};
  uint32_t IfIdx = 0;  // where the client's packets leave; 0 until learnt

  bool operator==(const Flow&) const = default;
};

// The decisions of every local TCP port, indexed by the client's port alone because that is
// all the relay sees of a rewritten connection. Allocated whole once and never grown, so
// every call is one index and no allocation besides the copied texts.
class Table {
 public:
  static constexpr size_t kSlots = 65536;

  Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // A table with every slot empty. At 6 MB, a table made afresh for every start of the capture
  // stays behind after it is freed, in whichever thread's allocator arena made it; the process
  // keeps the one last given back, emptied, and hands it out again.
  static std::shared_ptr<Table> Take();

  // A copy of the slot, or nothing for an empty one.
  std::optional<Flow> Lookup(uint16_t port) const;
  // Direct for `client`, unless the slot is Proxy, RelayDirect or Drop.
  void SetDirect(uint16_t port, uint32_t client);
  // Direct for `client`, unless the slot is Proxy or RelayDirect; a Drop is lifted.
  void ReleaseOwn(uint16_t port, uint32_t client);
  // Drop for `client`; true when that is news worth a log line.
  bool SetDrop(uint16_t port, uint32_t client);
  // Proxy; true when a new entry was written. Only a forced call replaces Direct.
  bool SetProxy(uint16_t port, uint32_t client, uint32_t targetIP, uint16_t targetPort,
                uint32_t pid, const std::string& name, bool forced, const std::string& domain);
  // RelayDirect; true when a new entry was written. Never replaces Proxy for the same target.
  bool SetRelayDirect(uint16_t port, uint32_t client, uint32_t targetIP, uint16_t targetPort,
                      const std::string& domain, uint32_t pid, const std::string& name);
  // Fills the client address and interface of a decided slot once they are known.
  void NoteClient(uint16_t port, uint32_t client, uint32_t ifIdx);
  // Fills the owner of a decided slot once it is known.
  void Remember(uint16_t port, uint32_t pid, const std::string& name);
  // Empties the slot, unless it belongs to another known process than `pid` (0: any).
  void Clear(uint16_t port, uint32_t pid);
  // Empties every Drop slot.
  void ClearDrop();
  // The number of Proxy slots.
  int ProxyCount() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<Flow[]> slots_;
};

}  // namespace zorv::appproxy::flow
