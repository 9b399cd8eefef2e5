#pragma once

// The line protocol between the shell and the native host, as both sides read and write it: one
// compact JSON value per line, LF-terminated, each carrying "protocolVersion" 1.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::uint64_t kNativeProtocolVersion = 1;
inline constexpr std::size_t kMaxNativeRequestBytes = 1'048'576;
inline constexpr std::size_t kMaxNativeLineBytes = 4'194'304;
// Deeper values would exhaust the stack of whoever copies or prints them later.
inline constexpr std::size_t kMaxNativeLineDepth = 512;

// A stream of bytes: a pipe's read end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes; 0 at the end of the stream, -1 when reading failed.
  virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
};

// Splits a stream into lines: LF ends a line and one CR before it is dropped; a last line cut
// off by the end of the stream still counts. Lines longer than the limit are refused before
// they are held whole.
class LineReader {
 public:
  enum class Status { Line, End, TooLong };

  explicit LineReader(ByteSource& source, std::size_t max_bytes = kMaxNativeLineBytes)
      : source_(source), max_bytes_(max_bytes) {}

  Status next(std::string& line);
  // After `TooLong`: drops the rest of that line. False when the stream ended first.
  bool skip_line();

 private:
  bool fill();

  ByteSource& source_;
  std::size_t max_bytes_;
  std::array<char, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

bool nested_deeper_than(std::string_view text, std::size_t limit);

// The line's JSON value; discarded when it is not JSON or nests too deep.
nlohmann::json parse_native_line(std::string_view text);

// "protocolVersion" is the unsigned integer 1.
bool speaks_protocol(const nlohmann::json& line);

// The compact text of a line (keys sorted), without its LF; nothing when it cannot be encoded
// (text that is not UTF-8).
std::optional<std::string> encode_native_line(const nlohmann::json& line);

}  // namespace shell
