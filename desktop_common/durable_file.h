#pragma once

// Files that must never be seen half-written, and that only this user may read.

#include <filesystem>
#include <string_view>

namespace shell {

// Writes the bytes to a new or truncated file of mode 0600 and flushes them to disk.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Makes a rename inside the folder survive a crash.
bool sync_folder(const std::filesystem::path& dir);

// Replaces `path` whole: a private temporary file beside it, flushed, renamed over it, and the
// folder flushed. A reader sees the old content or the new, never a mix; on failure the old
// file is untouched.
bool write_file_durably(const std::filesystem::path& path, std::string_view bytes);

}  // namespace shell
