/*
 * Decides whether an executable may run under a listed name. trustedExe stamps the file and looks
 * for a cached verdict; without one, authenticName checks the signature and then compares the
 * names in the version resource with the process's name. The sign predicate and the cache share
 * one mutex.
 */
#include "engine/appproxy/proc/identity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "engine/common/text.h"
#include "engine/log/logger.h"

namespace zorv::appproxy::proc {

void Trust::SetRequireSign(SignPredicate predicate) {
  std::lock_guard lock(mu_);
  signHook_ = std::move(predicate);
}

bool Trust::wantsSign(std::string_view name) const {
  SignPredicate hook;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the predicate runs without the lock and may take its time or call back
    // into this object.
    hook = signHook_;
  }
  return hook && hook(name);
}

bool Trust::trustedExe(const std::string& path, std::string_view name) {
  if (path.empty()) return false;
  // The file is read under the name the system gave, which matters where names are case
  // sensitive; the key and the log use the lower-case form.
  std::string lower = toLower(path);
  auto st = files_.stamp(path);
  if (!st) {
    log::Warnf("[proc] 读应用文件失败 {}: {}", lower, st.error());
    return false;
  }
  // Size and modification time are part of the key, so a replaced file is checked anew instead of
  // inheriting the old verdict.
  trustKey key{lower, st->size, st->mtime};
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // Runs unlocked because the check can be slow; two threads may both check the same file, and the
  // later one stores its verdict over the other's.
  TrustVerdict v = authenticName(files_, path, name);
  {
    std::lock_guard lock(mu_);
    // The test comes before the insert, so the map can reach 513 entries; the next new verdict
    // then empties it and starts again at one.
    if (cache_.size() > kMaxCached) cache_.clear();
    cache_[std::move(key)] = v.trusted;
  }
  if (!v.trusted) log::Warnf("[proc] 拒绝改名应用 {}: {}", lower, v.reason);
  return v.trusted;
}

size_t Trust::cachedForTest() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

Trust& packageTrust() {
  static Trust trust(systemExeTrust());
  return trust;
}

void SetRequireSign(SignPredicate predicate) {
  packageTrust().SetRequireSign(std::move(predicate));
}

namespace {

Status verifySignature(ExeTrust& files, const std::string& path) {
  auto embedded = files.verifyEmbedded(path);
  // The catalogue is asked only when the file carries no signature at all. An embedded signature
  // that fails for another reason stays a refusal.
  if (!embedded && is(embedded.error(), ErrNoSignature) && files.catalogSigned(path)) return {};
  return embedded;
}

}  // namespace

TrustVerdict authenticName(ExeTrust& files, const std::string& path, std::string_view name) {
  if (auto sig = verifySignature(files, path); !sig) {
    return {false, fmt::format("签名无效: {}", sig.error())};
  }
  auto names = files.versionNames(path);
  if (!names) return {false, fmt::format("读版本信息失败: {}", names.error())};
  return matchSignedNames(names->originals, names->internals, name);
}

TrustVerdict matchSignedNames(const std::vector<std::string>& originals,
                              const std::vector<std::string>& internals, std::string_view name) {
  auto anyMatches = [&](const std::vector<std::string>& values) {
    return std::ranges::any_of(values, [&](const auto& v) { return originalNameMatches(v, name); });
  };
  // Once an original name exists, the internal names are not consulted, even if one of them would
  // match.
  if (!originals.empty()) {
    if (anyMatches(originals)) return {true, {}};
    return {false, fmt::format("原始文件名是 {}", fmt::join(originals, ", "))};
  }
  if (anyMatches(internals)) return {true, {}};
  if (internals.empty()) return {false, "没有原始文件名"};
  return {false, fmt::format("没有原始文件名，内部名是 {}", fmt::join(internals, ", "))};
}

// For the process foo.exe, the values "Foo.EXE.MUI" and "foo" match, while "foo.dll" does not: a
// value that still has a dot must equal the name in full.
bool originalNameMatches(std::string_view value, std::string_view name) {
  std::string v = toLower(trimSpace(value));
  std::ranges::replace(v, '/', '\\');
  if (size_t sep = v.rfind('\\'); sep != std::string::npos) v.erase(0, sep + 1);
  if (v.ends_with(".mui")) v.resize(v.size() - 4);
  std::string n = toLower(trimSpace(name));
  if (v == n) return true;
  if (v.find('.') != std::string::npos) return false;
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  return v == n;
}

}  // namespace zorv::appproxy::proc
