/*
 * Builds release packages in memory from a list of paths and contents. The list becomes a JSON
 * index and one run of file bytes, the index length goes in front, and the whole is compressed.
 * Each stage is its own function, so a test can supply an index that disagrees with the payload. A
 * separate streaming helper makes small inputs that inflate to a very large size.
 */
#pragma once

// Frontend release packages built at test time: gzip over a length-prefixed index and the files.

#include <zlib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/base/gzip.h"

namespace shell::testing {

inline std::string gzip(std::string_view content, int level = Z_DEFAULT_COMPRESSION) {
  return gzip_bytes(content, level);
}

// gzip of `prefix` followed by `zeros` zero bytes, without holding the whole content.
inline std::string gzip_with_zeros(std::string_view prefix, std::size_t zeros) {
  // Zeroed allocator fields make zlib use its default allocator.
  z_stream zs{};
  // Adding 16 to MAX_WBITS asks zlib for a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  const std::string chunk(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  auto feed = [&](std::string_view in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // A full output buffer may mean that more output is pending, so deflate runs again until it
    // leaves room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || zs.avail_in != 0);
  };
  feed(prefix, Z_NO_FLUSH);
  // The strict comparison leaves the last piece for Z_FINISH: 3 MiB gives two full chunks here and
  // one below, and 0 gives an empty finishing call.
  for (; zeros > chunk.size(); zeros -= chunk.size()) feed(chunk, Z_NO_FLUSH);
  feed(std::string_view(chunk).substr(0, zeros), Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// Lowest byte first: 258 becomes the bytes 2, 1, 0, 0.
inline std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}

// The decompressed content: index length, index text, then `payload`.
inline std::string package_content(std::string_view index_text, std::string_view payload) {
  return le32(static_cast<std::uint32_t>(index_text.size())) + std::string(index_text) +
         std::string(payload);
}

struct PackageFile {
  std::string path;
  std::string bytes;
};

inline std::string index_of(const std::vector<PackageFile>& files) {
  nlohmann::json index = nlohmann::json::array();
  // The index holds sizes but no offsets, so the payload must join the files in this same order.
  for (const auto& f : files) index.push_back({{"path", f.path}, {"bytes", f.bytes.size()}});
  return index.dump();
}

inline std::string content_of(const std::vector<PackageFile>& files) {
  std::string payload;
  for (const auto& f : files) payload += f.bytes;
  return package_content(index_of(files), payload);
}

inline std::string make_package(const std::vector<PackageFile>& files) {
  return gzip(content_of(files));
}

// The two pages every release must have, before `more`.
inline std::vector<PackageFile> release_files(std::vector<PackageFile> more = {}) {
  std::vector<PackageFile> files = {{"index.html", "<!doctype html><title>release</title>"},
                                    {"diagnostics.html", "<!doctype html><title>diag</title>"}};
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

}  // namespace shell::testing
