#pragma once

// The kernel's socket hooks: eBPF programs on the cgroup v2 hierarchy that record, while they are
// attached, the process that creates, binds, connects or sends from each socket, so that a
// socket's owner is read by its cookie instead of searched for among every process's descriptors;
// and a program the engine's firewall rules run on every datagram on its way to the engine's
// queues, in its sender's context, which records the sender of each datagram, connected sockets'
// included. Every hook lets the socket's operation go on; closing the hooks detaches them, and so
// does the end of the process that holds them. The firewall's rules hold the sender recorder
// until they go with the engine's chains; its pin goes with the hooks, or at the next start after
// an engine that was killed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/appproxy/proc/socktable.h"
#include "engine/common/error.h"

struct bpf_object;
struct bpf_link;

namespace zorv::appproxy::sockhooks {

// Where the hooks go; tests point them elsewhere.
struct Place {
  // The cgroup v2 folder to attach to; empty: the root of the hierarchy this process sees.
  std::string cgroup;
};

class Hooks final : public proc::SocketOwners {
 public:
  // Loads and attaches every hook or none; the error says what the system refused.
  static Result<std::unique_ptr<Hooks>> Attach(const Place& where = {});
  ~Hooks() override;
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  proc::RecordedOwner Owner(uint64_t cookie) override;
  // The cgroup folder the hooks are attached to.
  const std::string& Cgroup() const { return cgroup_; }
  // Has the engine's firewall rules run the sender recorder; the error says what the system
  // refused.
  Status RecordSenders();

 private:
  Hooks() = default;

  bpf_object* obj_ = nullptr;
  std::vector<bpf_link*> links_;
  int owners_ = -1;
  int senders_ = -1;
  std::string cgroup_;
  std::string pin_;  // where the sender recorder is pinned for the firewall
};

// The mount point of the cgroup v2 hierarchy in a /proc/<pid>/mountinfo text, preferring a mount
// of the hierarchy's own root to one of a folder inside it; empty when none is mounted.
std::string CgroupRoot(std::string_view mountinfo);
// The same of the BPF file system.
std::string BpfRoot(std::string_view mountinfo);

}  // namespace zorv::appproxy::sockhooks
