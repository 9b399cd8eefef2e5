/*
 * Turns configured names into rules and guards the map of listed processes, from which readers get
 * copies.
 */
#include "engine/appproxy/proc/apps.h"

#include <algorithm>
#include <utility>

#include "engine/appproxy/proc/local.h"
#include "engine/common/text.h"

namespace zorv::appproxy::proc {

std::vector<App> ParseApps(const std::vector<std::string>& names) {
  std::vector<App> rules;
  for (const auto& raw : names) {
    std::string name = toLower(trimSpace(raw));
    // LocalOnly looks at the last path element, so a full path to such a program is dropped too.
    if (name.empty() || LocalOnly(name)) continue;
    if (std::ranges::any_of(rules, [&](const App& a) { return a.Match == name; })) continue;
    // "Foo.EXE" becomes foo.exe, matched by name; "C:\A\Foo.exe" becomes c:\a\foo.exe, matched by
    // path.
    bool fullPath = name.find_first_of("\\/") != std::string::npos;
    rules.push_back(App{std::move(name), fullPath});
  }
  return rules;
}

void Set::Replace(Names names) {
  std::lock_guard lock(mu_);
  // The old map leaves in the parameter and is freed after the lock is released.
  names_.swap(names);
}

std::optional<std::string> Set::Name(uint32_t pid) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(pid);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::vector<uint32_t> Set::PIDs() const {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> pids;
  pids.reserve(names_.size());
  for (const auto& [pid, name] : names_) pids.push_back(pid);
  return pids;
}

}  // namespace zorv::appproxy::proc
