#pragma once

// Which running processes belong to listed applications: by executable name or full image path,
// through the trust test where the whitelist wants a signature, and by descent from a listed
// process.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/appproxy/proc/apps.h"
#include "engine/appproxy/proc/identity.h"
#include "engine/appproxy/proc/procsys.h"

namespace zorv::appproxy::proc {

// Every listed process, and every descendant of one under its nearest listed ancestor's name.
// Process 0, the engine itself and local-only programs are never collected themselves.
Names Collect(const std::vector<App>& rules, uint32_t ownPID,
              ProcessTable& procs = systemProcessTable(), Trust& trust = packageTrust());

// The lower-case file name of the process's image; empty when it cannot be read.
std::string ExeName(uint32_t pid, ProcessTable& procs = systemProcessTable());

// Every running process but 0 and `excluded`, in snapshot order.
std::vector<uint32_t> AllPIDs(uint32_t excluded, ProcessTable& procs = systemProcessTable());

struct Inspection {
  std::string name;
  bool matched = false;
  bool ok = true;  // false only when the process asked about cannot be read
};

// The check of one process that appeared after the last Collect: the process itself, then its
// live parent chain. `visited` ends cycles and is shared across the walk.
Inspection inspect(uint32_t pid, const std::vector<App>& rules,
                   std::unordered_set<uint32_t>& visited,
                   ProcessTable& procs = systemProcessTable(), Trust& trust = packageTrust());

}  // namespace zorv::appproxy::proc
