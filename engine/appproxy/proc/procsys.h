#pragma once

// The machine's processes and executables as matching sees them: a process snapshot with parent
// links, a process's image path, and what makes an executable trusted (its signature and the
// file names its version resource records).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/error.h"

namespace zorv::appproxy::proc {

// One process of a system snapshot; `exe` is the executable file name as the system reports it.
struct procSnap {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string exe;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every running process whose traffic meets this machine's capture (on Linux, those of this
  // process's network namespace), in the system's order; empty when no snapshot can be taken.
  virtual std::vector<procSnap> snapshot() = 0;
  // The full image path as the system reports it; empty when the process cannot be read.
  virtual std::string imagePath(uint32_t pid) = 0;
  // The id of the process it was started from; 0 when unknown or equal to its own id.
  virtual uint32_t parentOf(uint32_t pid) = 0;
};

// The verifier's answer for a file that carries no embedded signature at all, which is when a
// system catalog may still vouch for it.
inline constexpr ErrorId ErrNoSignature{"No signature was present in the subject."};

// What identifies one version of a file: a replaced or touched file is verified again.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
};

// The non-empty "OriginalFilename" and "InternalName" values of a version resource, each taken
// once, in translation order.
struct VersionNames {
  std::vector<std::string> originals;
  std::vector<std::string> internals;
};

class ExeTrust {
 public:
  virtual ~ExeTrust() = default;
  virtual Result<FileStamp> stamp(const std::string& path) = 0;
  // The embedded signature's check; ErrNoSignature when there is none.
  virtual Status verifyEmbedded(const std::string& path) = 0;
  // Whether a system catalog lists the file's hash.
  virtual bool catalogSigned(const std::string& path) = 0;
  // A file without a version resource answers no names and no error.
  virtual Result<VersionNames> versionNames(const std::string& path) = 0;
};

// The platform's process table and executable trust.
ProcessTable& systemProcessTable();
ExeTrust& systemExeTrust();

}  // namespace zorv::appproxy::proc
