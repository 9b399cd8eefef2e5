#include "shell/src/frontend/frontend_package.h"

#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "shell/src/base/strict_json.h"

namespace shell {
namespace {

using nlohmann::json;

constexpr std::string_view kReadFailed = "FRONTEND_READ_FAILED";
constexpr std::string_view kLengthInvalid = "FRONTEND_LENGTH_INVALID";
constexpr std::string_view kIndexInvalid = "FRONTEND_INDEX_INVALID";
constexpr std::string_view kPathInvalid = "FRONTEND_PATH_INVALID";

std::unexpected<ErrorCode> fail(std::string_view code) { return refuse(std::string(code)); }

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// The gzip trailer's length field: the content length modulo 2^32. Only a hint for the first
// allocation; the stream itself decides.
std::size_t size_hint(std::string_view gz) {
  if (gz.size() < 18) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
  return static_cast<std::size_t>(p[0]) | static_cast<std::size_t>(p[1]) << 8 |
         static_cast<std::size_t>(p[2]) << 16 | static_cast<std::size_t>(p[3]) << 24;
}

// Inflates one gzip stream, producing at most `limit` + 1 bytes, so that content over the limit
// is told apart without inflating it all.
std::expected<std::string, ErrorCode> inflate_package(std::string_view gz, std::size_t limit) {
  const std::size_t cap = limit + 1;
  Inflater inflater;
  if (!inflater.ok()) return fail(kReadFailed);
  z_stream& zs = inflater.stream();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());

  // One byte past the hint lets the stream reach its end without another growth. Deflate
  // expands at most 1032 times, which bounds what a lying hint can make us allocate up front.
  constexpr std::size_t kMaxDeflateRatio = 1032;
  const std::size_t first = std::min({size_hint(gz) + 1, gz.size() * kMaxDeflateRatio + 1, cap});
  std::string out;
  out.resize(std::max<std::size_t>(first, 64 * 1024));
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() == cap) return fail(kLengthInvalid);
      out.resize(std::min(cap, out.size() * 2));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // No progress with room left: the stream was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    return fail(kReadFailed);
  }
  if (produced == cap) return fail(kLengthInvalid);
  // A package is one stream; bytes after it are not part of any release.
  if (zs.avail_in != 0) return fail(kReadFailed);
  out.resize(produced);
  if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
  return out;
}

std::uint32_t read_le32(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Entry {
  std::string path;
  std::uint64_t bytes = 0;
};

// The index as a JSON array of entries; nothing when it is anything else, including a repeated
// key in any object of it.
std::optional<std::vector<Entry>> parse_index(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  json index = std::move(*parsed);
  if (index.size() > kMaxPackageEntries) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(index.size());
  for (auto& e : index) {
    if (!e.is_object()) return std::nullopt;
    auto path = e.find("path");
    auto bytes = e.find("bytes");
    if (path == e.end() || !path->is_string()) return std::nullopt;
    if (bytes == e.end() || !bytes->is_number_unsigned()) return std::nullopt;
    entries.push_back({std::move(path->get_ref<std::string&>()), bytes->get<std::uint64_t>()});
  }
  return entries;
}

bool is_forbidden_character(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '\\' || c == ':' || c == '%' || c == '?' || c == '#';
}

}  // namespace

std::optional<std::string_view> FrontendBundle::file(std::string_view key) const {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return std::nullopt;
  return std::string_view(content_).substr(it->second.start, it->second.end - it->second.start);
}

bool is_valid_release_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPackagePathBytes || path.ends_with(".map")) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (is_forbidden_character(c)) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<FrontendBundle, ErrorCode> read_release_package(std::string_view package) {
  if (package.size() > kMaxPackageBytes) return fail(kLengthInvalid);
  auto content = inflate_package(package, kMaxPackageContentBytes);
  if (!content) return std::unexpected(content.error());

  const std::size_t total = content->size();
  if (total < 4) return fail(kLengthInvalid);
  const std::uint32_t index_len = read_le32(*content);
  if (index_len > kMaxPackageIndexBytes || 4 + std::size_t{index_len} > total) {
    return fail(kLengthInvalid);
  }
  auto entries = parse_index(std::string_view(*content).substr(4, index_len));
  if (!entries) return fail(kIndexInvalid);

  FrontendBundle bundle;
  std::size_t start = 4 + std::size_t{index_len};
  for (const auto& entry : *entries) {
    if (!is_valid_release_path(entry.path)) return fail(kPathInvalid);
    if (entry.bytes > total - start) return fail(kIndexInvalid);
    const std::size_t end = start + static_cast<std::size_t>(entry.bytes);
    std::string key = std::string(kAssetPathPrefix) + entry.path;
    if (!bundle.index_.emplace(std::move(key), ByteRange{start, end}).second) {
      return fail(kIndexInvalid);
    }
    start = end;
  }
  if (start != total) return fail(kIndexInvalid);
  for (std::string_view required : {"/quenlark/index.html", "/quenlark/diagnostics.html"}) {
    if (!bundle.index_.contains(std::string(required))) return fail(kIndexInvalid);
  }
  bundle.content_ = std::move(*content);
  return bundle;
}

}  // namespace shell
