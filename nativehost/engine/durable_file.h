#pragma once

// Files that must never be seen half-written: a temporary file beside the target, flushed,
// renamed over it, and the folder flushed so that the rename survives a crash.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nativehost::engine {

// Writes `bytes` to `path` (mode 0600), creating its folder (0700) when missing.
std::expected<void, std::string> write_file_durably(const std::filesystem::path& path,
                                                    std::string_view bytes);

// The whole file, or nothing when it is missing or larger than `limit`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace nativehost::engine
