#pragma once

// The update store of signed frontend releases: the state file, release files, the manifest
// check against the build's release key, and the durable writes behind a seam that tests fail
// at each step.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_common/result.h"

namespace shell {

inline constexpr std::size_t kMaxSignedManifestBytes = 16 * 1024;
inline constexpr std::size_t kMaxStateFileBytes = 16 * 1024;
inline constexpr std::size_t kMaxDownloadBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxReleaseFileBytes = kMaxDownloadBytes + kMaxSignedManifestBytes + 4;
inline constexpr std::uint64_t kMaxReleaseSequence = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kReleaseKeyBytes = 384;

// The content of "state.json".
struct FrontendState {
  std::uint64_t highest = 0;
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> previous;
  std::optional<std::uint64_t> pending;
  std::optional<std::uint64_t> attempting;

  bool operator==(const FrontendState&) const = default;
  // Empties every slot that holds `n`.
  void forget(std::uint64_t n);
};

// Compact JSON, keys in their fixed order.
std::string frontend_state_json(const FrontendState& state);
// The empty state for anything that is not a JSON object of the state's keys.
FrontendState parse_frontend_state(std::string_view text);

struct Manifest {
  std::uint32_t schema = 0;
  std::string channel;
  std::string min_client_version;
  std::string max_client_version;
  std::uint64_t protocol_version = 0;
  std::uint64_t sequence = 0;
  std::uint64_t bytes = 0;
  std::string sha512;
};

using VersionTriple = std::array<std::uint32_t, 3>;
std::optional<VersionTriple> parse_version_triple(std::string_view text);
bool version_in_range(const VersionTriple& lowest, const VersionTriple& highest,
                      const VersionTriple& version);

// Standard base64 with canonical padding; nothing for any other text.
std::optional<std::string> decode_base64_strict(std::string_view text);
std::string encode_base64(std::string_view bytes);

// What a manifest is checked against: this build's key (the 384-byte modulus), channel and
// shell version.
struct ReleaseTrust {
  std::string release_key;
  std::string channel;
  std::string shell_version;
};

std::expected<Manifest, ErrorCode> verify_frontend_manifest(const ReleaseTrust& trust,
                                                            std::string_view signed_manifest);
std::expected<void, ErrorCode> check_package_digest(std::string_view package,
                                                    const Manifest& manifest);

// The seam of durable writes: each step on its own, so tests can fail or stop at any of them.
class DurableWriteOps {
 public:
  virtual ~DurableWriteOps() = default;
  // A new file that did not exist; a negative handle on failure.
  virtual int create_new(const std::filesystem::path& path) = 0;
  virtual bool write(int handle, std::string_view bytes) = 0;
  virtual bool flush(int handle) = 0;
  virtual bool close(int handle) = 0;
  virtual bool replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual bool flush_folder(const std::filesystem::path& dir) = 0;
  virtual void remove(const std::filesystem::path& path) = 0;
};

DurableWriteOps& system_durable_write_ops();

// The temporary name of a write: the target's extension replaced by "<pid>-<counter>.partial".
std::filesystem::path partial_path(const std::filesystem::path& target, long pid,
                                   std::uint64_t counter);

// Writes the slices to a temporary file, flushes it, moves it over `target` and flushes the
// folder, so a reader sees the whole old file or the whole new one.
std::expected<void, ErrorCode> write_file_durably(DurableWriteOps& ops,
                                                  const std::filesystem::path& target,
                                                  std::span<const std::string_view> slices);

std::expected<std::string, ErrorCode> read_frontend_file(const std::filesystem::path& path,
                                                         std::size_t limit);
std::filesystem::path release_file_path(const std::filesystem::path& store, std::uint64_t n);
// Deletes every release file but the kept ones; everything else in the store stays.
void prune_frontend_store(const std::filesystem::path& store,
                          std::span<const std::optional<std::uint64_t>> keep);
// Deletes the temporary files of writes and downloads ("*.partial", "*.download").
void reclaim_frontend_leftovers(const std::filesystem::path& store);

// Unsigned 64-bit decimal: digits only, one leading "+" allowed, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace shell
