/*
 * Finds which host a new connection is for by reading its first bytes, without keeping state: the
 * caller passes the whole beginning again each time more has arrived. The TLS path joins handshake
 * records until one ClientHello is whole, then walks its extensions through a bounds-checked
 * reader. The HTTP path matches a method and scans the header lines for the host. Both ask for
 * more while the bytes may still lead to a name, and names come out in lower case.
 */
#include "engine/pkg/core/sniff.h"

#include <optional>
#include <string_view>
#include <vector>

#include "engine/common/text.h"

namespace zorv::core {
namespace {

constexpr uint8_t kRecordHandshake = 0x16;
constexpr uint8_t kClientHello = 0x01;
constexpr uint16_t kExtServerName = 0x0000;
constexpr uint8_t kHostName = 0x00;

SniffResult needMore() { return {SniffStatus::NeedMore, {}}; }
SniffResult notProtocol() { return {SniffStatus::NotProtocol, {}}; }

// A bounds-checked reader over one message.
class reader {
 public:
  explicit reader(std::span<const uint8_t> b) : b_(b) {}
  bool skip(size_t n) {
    if (n > b_.size()) return false;
    b_ = b_.subspan(n);
    return true;
  }
  // Big-endian: bytes 01 2c with `width` 2 give 300. A failed read leaves the position as it was;
  // a `width` above 4 would lose the high bytes.
  std::optional<uint32_t> uint(size_t width) {
    if (width > b_.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | b_[i];
    b_ = b_.subspan(width);
    return v;
  }
  // A block prefixed by its length of `width` bytes.
  std::optional<std::span<const uint8_t>> block(size_t width) {
    auto n = uint(width);
    if (!n || *n > b_.size()) return std::nullopt;
    auto out = b_.first(*n);
    b_ = b_.subspan(*n);
    return out;
  }
  bool empty() const { return b_.empty(); }

 private:
  std::span<const uint8_t> b_;
};

bool validServerName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.back() == '.') return false;
  for (unsigned char c : name) {
    // Leaves 0x21 to 0x7e: no spaces, control characters or bytes above ASCII.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// The message is complete by the time it gets here, so a field that runs past the end is malformed
// and not a reason to wait.
SniffResult parseClientHello(std::span<const uint8_t> body) {
  reader r(body);
  if (!r.skip(2 + 32)) return notProtocol();  // legacy version, random
  if (!r.block(1)) return notProtocol();      // session id
  if (!r.block(2)) return notProtocol();      // cipher suites
  if (!r.block(1)) return notProtocol();      // compression methods
  if (r.empty()) return notProtocol();        // no extensions, so no name
  auto exts = r.block(2);
  if (!exts) return notProtocol();
  reader e(*exts);
  while (!e.empty()) {
    auto type = e.uint(2);
    auto data = e.block(2);
    if (!type || !data) return notProtocol();
    if (*type != kExtServerName) continue;
    reader sni(*data);
    auto list = sni.block(2);
    if (!list) return notProtocol();
    reader names(*list);
    while (!names.empty()) {
      auto kind = names.uint(1);
      auto name = names.block(2);
      if (!kind || !name) return notProtocol();
      if (*kind != kHostName) continue;
      std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
      if (!validServerName(text)) return notProtocol();
      return {SniffStatus::Found, toLower(text)};
    }
    // A name extension without a host name settles it; later extensions are not searched.
    return notProtocol();
  }
  return notProtocol();
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  // Only `s` is lowered, so `prefix` must be lower case already.
  return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

SniffResult SniffTLS(std::span<const uint8_t> data) {
  // A ClientHello may span several handshake records; gather its bytes across them.
  std::vector<uint8_t> hs;
  std::optional<size_t> want;  // the whole handshake message: 4-byte header and body
  size_t at = 0;
  while (true) {
    // Refuse as early as the bytes allow, so other sniffers need not wait for five of them.
    size_t avail = data.size() - at;
    if (avail >= 1 && data[at] != kRecordHandshake) return notProtocol();
    if (avail >= 2 && data[at + 1] != 3) return notProtocol();
    if (avail >= 3 && data[at + 2] > 4) return notProtocol();
    if (avail < 5) return needMore();
    size_t len = (size_t{data[at + 3]} << 8) | data[at + 4];
    if (len == 0 || len > (1u << 14)) return notProtocol();
    at += 5;
    size_t have = std::min(len, data.size() - at);
    hs.insert(hs.end(), data.begin() + at, data.begin() + at + have);
    if (!want && hs.size() >= 4) {
      if (hs[0] != kClientHello) return notProtocol();
      // Header bytes 01 00 01 2c announce a body of 300, so `want` is 304, and the message may go
      // on in later records.
      want = 4 + ((size_t{hs[1]} << 16) | (size_t{hs[2]} << 8) | hs[3]);
    }
    // Tested before the check for a short record: once the message is whole, the rest of its
    // record need not arrive.
    if (want && hs.size() >= *want) {
      return parseClientHello(std::span<const uint8_t>(hs).subspan(4, *want - 4));
    }
    if (have < len) return needMore();
    at += len;
  }
}

SniffResult SniffHTTP(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  static constexpr std::string_view kMethods[] = {"get",     "post",    "head",  "put",  "delete",
                                                  "options", "connect", "patch", "trace"};
  bool method = false;
  bool partial = false;
  for (auto m : kMethods) {
    std::string word = std::string(m) + " ";
    if (startsWithIgnoreCase(text, word)) method = true;
    // No bytes at all, "po" and "GET" without its space count as partial; "pox" matches nothing
    // and is refused.
    if (text.size() < word.size() && toLower(text) == word.substr(0, text.size())) partial = true;
  }
  if (!method) return partial ? needMore() : notProtocol();

  // Header lines up to the blank line; a line still being received is not looked at.
  size_t pos = text.find('\n');
  while (pos != std::string_view::npos) {
    size_t start = pos + 1;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return notProtocol();  // end of head without a host
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && toLower(trimSpace(line.substr(0, colon))) == "host") {
      std::string host = toLower(trimSpace(line.substr(colon + 1)));
      // A value of "Example.com:8080" gives "example.com"; one that does not split stays whole,
      // and the next step then turns "[::1]" into "::1".
      if (auto hp = splitHostPort(host)) host = hp->first;
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      if (host.empty()) return notProtocol();
      return {SniffStatus::Found, host};
    }
    // `pos` stays on a line feed, so the next line starts one past it.
    pos = end;
  }
  // The blank line has not been reached, so a host may still come.
  return needMore();
}

}  // namespace zorv::core
