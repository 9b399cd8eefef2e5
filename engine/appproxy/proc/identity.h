#pragma once

// Executable trust: whether a process running under a listed name really is that application.
// Where the service's whitelist asks for it, a name match counts only for an executable with a
// valid signature whose version resource names the same file, so a program copied under a
// listed name cannot pose as it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/appproxy/proc/procsys.h"

namespace zorv::appproxy::proc {

// Whether an executable name must be signed to count as listed.
using SignPredicate = std::function<bool(std::string_view name)>;

struct trustKey {
  std::string path;  // lower-case full image path
  int64_t size = 0;
  int64_t mtime = 0;
  auto operator<=>(const trustKey&) const = default;
};

// A verdict with the reason of a refusal.
struct TrustVerdict {
  bool trusted = false;
  std::string reason;
};

// The sign predicate and a cache of verdicts per file version, under one mutex that is never
// held during a signature or version check.
class Trust {
 public:
  static constexpr size_t kMaxCached = 512;

  explicit Trust(ExeTrust& files) : files_(files) {}

  void SetRequireSign(SignPredicate predicate);
  bool wantsSign(std::string_view name) const;
  // Whether the executable at `path` is trusted to run as `name`. An unreadable
  // file is refused and logged every time; a refusal is logged once per file version.
  bool trustedExe(const std::string& path, std::string_view name);
  size_t cachedForTest() const;

 private:
  ExeTrust& files_;
  mutable std::mutex mu_;
  SignPredicate signHook_;
  std::map<trustKey, bool> cache_;
};

// The package's trust, over the system's executables.
Trust& packageTrust();

// Installs the sign predicate of the package's trust; called once at start-up.
void SetRequireSign(SignPredicate predicate);

// A verified signature, then the version resource's names against the process's name.
TrustVerdict authenticName(ExeTrust& files, const std::string& path, std::string_view name);

// The "OriginalFilename" values decide when there are any; otherwise the "InternalName" ones.
TrustVerdict matchSignedNames(const std::vector<std::string>& originals,
                              const std::vector<std::string>& internals, std::string_view name);

// A version value names the file when its last path element (without ".mui") equals the name;
// a value without an extension also matches the name with ".exe".
bool originalNameMatches(std::string_view value, std::string_view name);

}  // namespace zorv::appproxy::proc
