#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/appproxy/proc/procsys.h"

namespace zorv::appproxy::proc {

// A process table from tables: the snapshot as given, image paths and live parents by id. A
// process without a path cannot be read.
class FakeProcessTable : public ProcessTable {
 public:
  std::vector<procSnap> snap;
  std::map<uint32_t, std::string> paths;
  std::map<uint32_t, uint32_t> parents;
  std::atomic<int> snapshots{0};

  std::vector<procSnap> snapshot() override {
    ++snapshots;
    return snap;
  }
  std::string imagePath(uint32_t pid) override {
    auto it = paths.find(pid);
    return it == paths.end() ? std::string() : it->second;
  }
  uint32_t parentOf(uint32_t pid) override {
    auto it = parents.find(pid);
    return it == parents.end() ? 0 : it->second;
  }
};

// Executables from tables, by path: a file without a stamp cannot be read; one without a
// signature entry carries none.
class FakeExeTrust : public ExeTrust {
 public:
  std::map<std::string, FileStamp> stamps;
  std::map<std::string, std::optional<Error>> signatures;  // nullopt: valid
  std::set<std::string> catalogued;
  std::map<std::string, Result<VersionNames>> versions;
  std::atomic<int> verifications{0};

  Result<FileStamp> stamp(const std::string& path) override {
    auto it = stamps.find(path);
    if (it == stamps.end()) return fail(errorf("The system cannot find the file specified."));
    return it->second;
  }
  Status verifyEmbedded(const std::string& path) override {
    ++verifications;
    auto it = signatures.find(path);
    if (it == signatures.end()) return fail(ErrNoSignature);
    if (it->second) return fail(*it->second);
    return {};
  }
  bool catalogSigned(const std::string& path) override { return catalogued.contains(path); }
  Result<VersionNames> versionNames(const std::string& path) override {
    auto it = versions.find(path);
    if (it == versions.end()) return VersionNames{};
    return it->second;
  }

  // A validly signed file whose version resource records `original`.
  void addSigned(const std::string& path, const std::string& original) {
    stamps[path] = FileStamp{1000, 1};
    signatures[path] = std::nullopt;
    versions.insert_or_assign(path, VersionNames{{original}, {}});
  }
};

}  // namespace zorv::appproxy::proc
