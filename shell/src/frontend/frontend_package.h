#pragma once

// Frontend release packages: one gzip stream holding a length-prefixed JSON index of the page's
// files followed by their bytes back to back. A package is outside input even after its
// signature checks, so the reader bounds every length and checks every path itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "desktop_common/result.h"

namespace shell {

inline constexpr std::size_t kMaxPackageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxPackageContentBytes = 64 * 1024 * 1024;
inline constexpr std::uint32_t kMaxPackageIndexBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPackageEntries = 8192;
inline constexpr std::size_t kMaxPackagePathBytes = 512;
inline constexpr std::string_view kAssetPathPrefix = "/quenlark/";

// A file's place in the content: the half-open byte range [start, end).
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// One release, inflated once and indexed: files are served as ranges of the one buffer.
// Immutable once read.
class FrontendBundle {
 public:
  // The bytes of the file with asset key `key` ("/quenlark/index.html"); exact, case-sensitive.
  std::optional<std::string_view> file(std::string_view key) const;
  std::size_t file_count() const { return index_.size(); }
  // The whole decompressed content, header and index included.
  std::string_view content() const { return content_; }

 private:
  friend std::expected<FrontendBundle, ErrorCode> read_release_package(std::string_view package);

  std::string content_;
  std::unordered_map<std::string, ByteRange> index_;
};

// Whether `path` may name a file of a release: at most 512 bytes, no empty, "." or ".."
// segment, no control character (C0, DEL, C1), none of \ : % ? #, and not a source map.
// `path` is valid UTF-8 (the JSON reader made sure).
bool is_valid_release_path(std::string_view path);

// Reads a package into its bundle, or answers "FRONTEND_READ_FAILED" (the gzip stream does not
// inflate to its end), "FRONTEND_LENGTH_INVALID" (content over 64 MiB or too short for its
// index), "FRONTEND_INDEX_INVALID" or "FRONTEND_PATH_INVALID". No state; any thread.
std::expected<FrontendBundle, ErrorCode> read_release_package(std::string_view package);

}  // namespace shell
