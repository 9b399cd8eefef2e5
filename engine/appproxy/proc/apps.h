#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv::appproxy::proc {

// One application rule: an executable file name, or a full image path when it holds a path
// separator. Always trimmed and lower case.
struct App {
  std::string Match;
  bool FullPath = false;
  bool operator==(const App&) const = default;
};

// Process id → the listed application name it runs as.
using Names = std::unordered_map<uint32_t, std::string>;

// The configured application names as rules, in order: trimmed, lower-cased, without empty,
// repeated or local-only names. Paths are not normalised, so a path rule matches only the exact
// lower-case image path the system reports.
std::vector<App> ParseApps(const std::vector<std::string>& names);

// The listed processes of one engine instance, replaced whole on every refresh so readers never
// see a half-built set.
class Set {
 public:
  // The map becomes the content; the caller hands it over.
  void Replace(Names names);
  std::optional<std::string> Name(uint32_t pid) const;
  // In map order, which is unspecified.
  std::vector<uint32_t> PIDs() const;

 private:
  mutable std::mutex mu_;
  Names names_;
};

}  // namespace zorv::appproxy::proc
