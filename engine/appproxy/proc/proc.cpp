/*
 * Finds which running processes belong to the listed applications, either by their own executable
 * or through an ancestor. Collect does this for one snapshot of the whole system: direct matches
 * first, then inheritance along parent links. inspect answers for a single process by asking the
 * table live and climbing the same way. Both rely on matchRules, which applies the local-only
 * names, the rules and the trust test.
 */
#include "engine/appproxy/proc/proc.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/appproxy/proc/local.h"
#include "engine/common/text.h"

namespace zorv::appproxy::proc {
namespace {

std::string fileName(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string lowerImagePath(ProcessTable& procs, uint32_t pid) {
  return toLower(procs.imagePath(pid));
}

bool trustedExe(ProcessTable& procs, Trust& trust, uint32_t pid, std::string_view name) {
  return trust.trustedExe(procs.imagePath(pid), name);
}

// The answered name is always the process's own executable name, never the rule's text.
std::optional<std::string> matchRules(ProcessTable& procs, Trust& trust, uint32_t pid,
                                      const std::string& name, const std::vector<App>& rules) {
  if (LocalOnly(name)) return std::nullopt;
  // Evaluated only after a rule has matched, so unlisted programs cost no signature check.
  auto allowed = [&] { return !trust.wantsSign(name) || trustedExe(procs, trust, pid, name); };
  for (const auto& r : rules) {
    if (r.FullPath || r.Match != name) continue;
    // A listed name that fails the trust test is not rescued by a path rule.
    if (allowed()) return name;
    return std::nullopt;
  }
  // Path rules come second, and the image path is queried only if there is one. An unreadable path
  // is empty and matches nothing.
  for (const auto& r : rules) {
    if (!r.FullPath) continue;
    std::string path = lowerImagePath(procs, pid);
    if (!path.empty() && path == r.Match && allowed()) return name;
  }
  return std::nullopt;
}

bool collectable(const procSnap& p, uint32_t ownPID) {
  return p.pid != 0 && p.pid != ownPID && !LocalOnly(p.exe);
}

// Gives each process the name of its nearest matched ancestor, itself included. If 10 matched as
// foo.exe, started 20, and 20 started 30, all three map to foo.exe.
Names inheritMatches(const std::vector<procSnap>& snap, const Names& direct, uint32_t ownPID) {
  // Holds the whole snapshot, so the climb can pass through processes that are not collectable
  // themselves.
  std::unordered_map<uint32_t, const procSnap*> byPID;
  for (const auto& p : snap) byPID[p.pid] = &p;
  Names out;
  for (const auto& p : snap) {
    if (!collectable(p, ownPID)) continue;
    std::unordered_set<uint32_t> visited;
    uint32_t cur = p.pid;
    // Process ids get reused, so parent links can form a loop; the visited set ends the climb
    // there.
    while (cur != 0 && visited.insert(cur).second) {
      if (auto m = direct.find(cur); m != direct.end()) {
        out[p.pid] = m->second;
        break;
      }
      auto it = byPID.find(cur);
      if (it == byPID.end()) break;
      uint32_t parent = it->second->parent;
      if (parent == 0 || parent == cur) break;
      cur = parent;
    }
  }
  return out;
}

}  // namespace

Names Collect(const std::vector<App>& rules, uint32_t ownPID, ProcessTable& procs, Trust& trust) {
  std::vector<procSnap> snap = procs.snapshot();
  // Rules and local-only names are lower case and compared exactly, so the names are lowered
  // before any matching.
  for (auto& p : snap) p.exe = toLower(p.exe);
  Names direct;
  for (const auto& p : snap) {
    if (!collectable(p, ownPID)) continue;
    if (auto name = matchRules(procs, trust, p.pid, p.exe, rules)) direct[p.pid] = std::move(*name);
  }
  return inheritMatches(snap, direct, ownPID);
}

std::string ExeName(uint32_t pid, ProcessTable& procs) {
  return fileName(lowerImagePath(procs, pid));
}

std::vector<uint32_t> AllPIDs(uint32_t excluded, ProcessTable& procs) {
  std::vector<uint32_t> pids;
  for (const auto& p : procs.snapshot()) {
    if (p.pid != 0 && p.pid != excluded) pids.push_back(p.pid);
  }
  return pids;
}

// The caller supplies the visited set, which stops loops over the whole recursion. Only an
// unreadable path of the process itself is reported as not ok; at an ancestor it merely ends the
// climb without a match.
Inspection inspect(uint32_t pid, const std::vector<App>& rules,
                   std::unordered_set<uint32_t>& visited, ProcessTable& procs, Trust& trust) {
  if (pid == 0 || !visited.insert(pid).second) return {};
  std::string path = lowerImagePath(procs, pid);
  if (path.empty()) return {.name = {}, .matched = false, .ok = false};
  if (auto name = matchRules(procs, trust, pid, fileName(path), rules)) {
    return {.name = std::move(*name), .matched = true, .ok = true};
  }
  if (uint32_t parent = procs.parentOf(pid); parent != 0) {
    if (auto up = inspect(parent, rules, visited, procs, trust); up.matched) {
      return {.name = std::move(up.name), .matched = true, .ok = true};
    }
  }
  return {};
}

}  // namespace zorv::appproxy::proc
