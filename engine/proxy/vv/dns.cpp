/*
 * Builds DNS queries for A records, checks replies against them, and sorts fake-range addresses
 * from real ones. The query's bytes serve twice: they are sent, and later passed to parseDNSA,
 * which compares the reply's ID and question with them. The functions share no state.
 */
#include "engine/proxy/vv/dns.h"

#include <array>

#include "engine/common/bytes.h"
#include "engine/common/dnswire.h"

namespace zorv::vv {
namespace {

// Names come from settings and addresses typed by people.
std::string_view trimName(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool answersQuestionOf(std::string_view reply, std::string_view query) {
  // A reply repeats the question right after its header, so a shorter one than the query cannot
  // match.
  if (query.size() <= dns::kHeaderLen || reply.size() < query.size()) return false;
  bool isResponse = (static_cast<uint8_t>(reply[2]) & 0x80) != 0;
  if (!isResponse || be16(reply, 4) != 1) return false;
  // Folding case over the raw question is harmless to label lengths: they are at most 63, below
  // 'A' at 65.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = dns::kHeaderLen; i < query.size(); ++i) {
    if (lower(reply[i]) != lower(query[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> buildDNSQuery(std::string_view name) {
  auto id = dns::RandomID();
  if (!id) return std::nullopt;
  return dns::BuildQuery(trimName(name), *id);
}

Result<DNSAnswer> parseDNSA(std::string_view reply, std::string_view query) {
  if (reply.size() < dns::kHeaderLen || query.size() < 2 || be16(reply, 0) != be16(query, 0)) {
    return fail(Error("DNS 应答不匹配"));
  }
  if ((static_cast<uint8_t>(reply[3]) & 0x0f) != 0) return fail(Error("DNS 应答失败"));
  DNSAnswer out;
  out.truncated = (static_cast<uint8_t>(reply[2]) & 0x02) != 0;
  auto answers = dns::Answers(reply);
  if (!answers) return fail(answers.error());
  // The ID alone is 16 bits: a reply must also be one, and answer the very question asked
  // (servers may change the name's case).
  if (!answersQuestionOf(reply, query)) return fail(Error("DNS 应答不匹配"));
  for (const auto& r : *answers) {
    // Other records, such as the CNAMEs leading to the address, are skipped without failing the
    // reply.
    if (r.type != dns::kTypeA || r.data.size() != 4) continue;
    std::array<unsigned char, 4> b;
    for (size_t k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(r.data[k]);
    boost::asio::ip::address_v4 a(b);
    if (!a.is_unspecified()) out.addrs.emplace_back(a);
  }
  // A truncated reply may hold no address and still succeed, so the caller can see the flag and
  // ask again over TCP.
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
  // A /15 leaves the last bit of the second byte free, hence both 18 and 19.
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

std::vector<IP> chooseDialIPs(const std::vector<IP>& addrs) {
  std::vector<IP> real, fake;
  for (const auto& a : addrs) (isFakeDNSIP(a) ? fake : real).push_back(a);
  return real.empty() ? fake : real;
}

}  // namespace zorv::vv
