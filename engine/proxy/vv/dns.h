#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace zorv::vv {

using IP = boost::asio::ip::address;

// An A query for `name` (blanks and dots at either end dropped) with an ID from the
// cryptographic random source, or nothing for a name with an empty or over-long label.
std::optional<std::string> buildDNSQuery(std::string_view name);

struct DNSAnswer {
  std::vector<IP> addrs;
  bool truncated = false;
};

// The A records of `reply`, which must answer `query`.
Result<DNSAnswer> parseDNSA(std::string_view reply, std::string_view query);

// Whether `ip` lies in the fake-DNS range 198.18.0.0/15 (IPv4-mapped form included).
bool isFakeDNSIP(const IP& ip);

// The real addresses in order, or the fake-range ones when there are no real ones.
std::vector<IP> chooseDialIPs(const std::vector<IP>& addrs);

}  // namespace zorv::vv
