#include "engine/proxy/vv/dns.h"

#include <openssl/rand.h>

#include <array>

#include "engine/common/bytes.h"

namespace zorv::vv {
namespace {

constexpr size_t kHeaderLen = 12;
constexpr int kMaxLabels = 20;

std::string_view trimName(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> buildDNSQuery(std::string_view name) {
  uint16_t id = 0;
  // Unpredictable IDs make forged answers harder to land.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) return std::nullopt;
  return buildDNSQuery(name, id);
}

std::optional<std::string> buildDNSQuery(std::string_view name, uint16_t id) {
  name = trimName(name);
  if (name.empty()) return std::nullopt;
  std::string q;
  put16(q, id);
  put16(q, 0x0100);
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63) return std::nullopt;
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.push_back('\0');
  put16(q, 1);
  put16(q, 1);
  return q;
}

std::optional<size_t> skipDNSName(std::string_view msg, size_t off) {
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
    if (off > msg.size()) return std::nullopt;
  }
  return std::nullopt;
}

Result<DNSAnswer> parseDNSA(std::string_view reply, std::string_view query) {
  if (reply.size() < kHeaderLen || query.size() < 2 || be16(reply, 0) != be16(query, 0)) {
    return fail(Error("DNS 应答不匹配"));
  }
  if ((static_cast<uint8_t>(reply[3]) & 0x0f) != 0) return fail(Error("DNS 应答失败"));
  DNSAnswer out;
  out.truncated = (static_cast<uint8_t>(reply[2]) & 0x02) != 0;
  uint16_t qd = be16(reply, 4);
  uint16_t an = be16(reply, 6);
  size_t off = kHeaderLen;
  for (int i = 0; i < qd; ++i) {
    auto next = skipDNSName(reply, off);
    if (!next || *next + 4 > reply.size()) return fail(Error("DNS 问题区损坏"));
    off = *next + 4;
  }
  for (int i = 0; i < an; ++i) {
    auto next = skipDNSName(reply, off);
    if (!next || *next + 10 > reply.size()) return fail(Error("DNS 应答区损坏"));
    off = *next;
    uint16_t type = be16(reply, off);
    uint16_t rdlen = be16(reply, off + 8);
    off += 10;
    if (off + rdlen > reply.size()) return fail(Error("DNS 记录超界"));
    if (type == 1 && rdlen == 4) {
      std::array<unsigned char, 4> b;
      for (size_t k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(reply[off + k]);
      boost::asio::ip::address_v4 a(b);
      if (!a.is_unspecified()) out.addrs.emplace_back(a);
    }
    off += rdlen;
  }
  if (out.addrs.empty() && !out.truncated) return fail(Error("DNS 没有 A 记录"));
  return out;
}

bool isFakeDNSIP(const IP& ip) {
  boost::asio::ip::address_v4 v4;
  if (ip.is_v4()) {
    v4 = ip.to_v4();
  } else if (ip.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  } else {
    return false;
  }
  auto b = v4.to_bytes();
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

std::vector<IP> chooseDialIPs(const std::vector<IP>& addrs) {
  std::vector<IP> real, fake;
  for (const auto& a : addrs) (isFakeDNSIP(a) ? fake : real).push_back(a);
  return real.empty() ? fake : real;
}

}  // namespace zorv::vv
