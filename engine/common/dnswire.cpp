/*
 * Builds A queries and cuts a reply into its answer records, checking lengths against the message
 * before the bytes are read. Answers steps over the questions first, since the answers start only
 * where they end, and uses SkipName to find the fixed fields behind each name. It looks at neither
 * the ID nor the flags of the reply.
 */
#include "engine/common/dnswire.h"

#include <openssl/rand.h>

#include <algorithm>

#include "engine/common/bytes.h"

namespace zorv::dns {
namespace {

constexpr size_t kMaxName = 253;
// As many as a name of the longest kind can hold.
constexpr int kMaxLabels = 127;

}  // namespace

std::optional<std::string> BuildQuery(std::string_view name, uint16_t id) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxName) return std::nullopt;
  std::string q;
  put16(q, id);
  put16(q, 0x0100);
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  for (size_t start = 0; start <= name.size();) {
    // Past the last dot, find gives npos and min turns it into the name's end, so start becomes
    // size + 1 and the loop stops. "a.bc" goes out as 1 a 2 bc.
    size_t dot = std::min(name.find('.', start), name.size());
    std::string_view label = name.substr(start, dot - start);
    // A longer label would read as a pointer or a reserved form on the wire.
    if (label.empty() || label.size() > 63) return std::nullopt;
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    start = dot + 1;
  }
  q.push_back('\0');
  put16(q, kTypeA);
  put16(q, 1);
  return q;
}

std::optional<uint16_t> RandomID() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) return std::nullopt;
  return id;
}

std::optional<size_t> SkipName(std::string_view msg, size_t off) {
  // 128 passes: up to 127 labels and the zero byte that ends them.
  for (int labels = 0; labels <= kMaxLabels; ++labels) {
    if (off >= msg.size()) return std::nullopt;
    auto len = static_cast<uint8_t>(msg[off]);
    if (len == 0) return off + 1;
    if ((len & 0xc0) == 0xc0) {
      if (off + 2 > msg.size()) return std::nullopt;
      return off + 2;
    }
    if ((len & 0xc0) != 0) return std::nullopt;
    off += 1 + len;
  }
  return std::nullopt;
}

Result<std::vector<Record>> Answers(std::string_view msg) {
  if (msg.size() < kHeaderLen) return fail(Error("DNS 问题区损坏"));
  size_t off = kHeaderLen;
  for (uint16_t i = 0, n = be16(msg, 4); i < n; ++i) {
    auto next = SkipName(msg, off);
    if (!next || *next + 4 > msg.size()) return fail(Error("DNS 问题区损坏"));
    off = *next + 4;
  }
  std::vector<Record> out;
  for (uint16_t i = 0, n = be16(msg, 6); i < n; ++i) {
    auto next = SkipName(msg, off);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes, which puts the length at offset
    // 8.
    if (!next || *next + 10 > msg.size()) return fail(Error("DNS 应答区损坏"));
    off = *next;
    uint16_t type = be16(msg, off);
    uint16_t rdlen = be16(msg, off + 8);
    off += 10;
    if (off + rdlen > msg.size()) return fail(Error("DNS 记录超界"));
    // The record's data is a view into msg, so it is valid only while the caller keeps those
    // bytes.
    out.push_back(Record{type, msg.substr(off, rdlen)});
    off += rdlen;
  }
  return out;
}

}  // namespace zorv::dns
