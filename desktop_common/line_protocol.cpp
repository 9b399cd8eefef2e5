/*
 * Cuts a byte stream into bounded lines and converts between those lines and JSON values.
 * LineReader refills one fixed buffer from its source and copies bytes out until it meets an LF,
 * while the parsing side checks nesting before it builds a value. Bad input is reported through
 * statuses, discarded values or empty results.
 */
#include "desktop_common/line_protocol.h"

#include <cstring>

namespace shell {

bool LineReader::fill() {
  if (ended_) return false;
  auto n = source_.read(buffer_.data(), buffer_.size());
  if (n <= 0) {
    ended_ = true;
    failed_ = n < 0;
    return false;
  }
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  return true;
}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  // Tells a stream that ends between lines, which gives End, from one that ends inside a line,
  // which still delivers it.
  bool started = false;
  for (;;) {
    if (pos_ == len_) {
      if (!fill()) {
        // A failed read ends the stream without delivering what was started.
        if (failed_ || !started) return Status::End;
        return line.size() > max_bytes_ ? Status::TooLong : Status::Line;
      }
    }
    started = true;
    const char* begin = buffer_.data() + pos_;
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
    std::size_t take = lf ? static_cast<std::size_t>(lf - begin) : len_ - pos_;
    // One byte of slack for a CR that may turn out to precede the LF.
    if (line.size() + take > max_bytes_ + 1) return Status::TooLong;
    line.append(begin, take);
    pos_ += take;
    if (lf) {
      ++pos_;
      // With a limit of 4, "abcd" plus CR is five bytes until this drops the CR and the line fits.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() > max_bytes_ ? Status::TooLong : Status::Line;
    }
  }
}

bool LineReader::skip_line() {
  for (;;) {
    if (pos_ == len_ && !fill()) return false;
    const char* begin = buffer_.data() + pos_;
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
    if (lf) {
      pos_ += static_cast<std::size_t>(lf - begin) + 1;
      return true;
    }
    pos_ = len_;
  }
}

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  // Brackets inside strings do not count, and neither do closers at depth 0, so the text need not
  // be valid JSON. With limit 1, "[[" answers true at the second bracket.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

nlohmann::json parse_native_line(std::string_view text) {
  if (nested_deeper_than(text, kMaxNativeLineDepth)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

bool speaks_protocol(const nlohmann::json& line) {
  if (!line.is_object()) return false;
  auto v = line.find("protocolVersion");
  // The parser stores a plain 1 as unsigned, but a value built in code from a signed int fails
  // this test, as does 1.0.
  return v != line.end() && v->is_number_unsigned() &&
         v->get<std::uint64_t>() == kNativeProtocolVersion;
}

std::optional<std::string> encode_native_line(const nlohmann::json& line) {
  try {
    // dump escapes line breaks inside strings, so the text stays on one line.
    return line.dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

}  // namespace shell
