/*
 * Compresses in memory with one deflate call into a worst-case buffer, then trims it to the bytes
 * written.
 */
#pragma once

// One gzip stream of the whole content, for making release packages.

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace shell {

inline std::string gzip_bytes(std::string_view content, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  // Adding 16 to the window bits (16 + 15 = 31) makes zlib write a gzip header and trailer instead
  // of its own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound lets a single Z_FINISH call complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(content.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace shell
