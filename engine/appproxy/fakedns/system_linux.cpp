#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <sstream>

#include "engine/appproxy/fakedns/fakedns.h"

namespace zorv::appproxy::fakedns {

std::vector<uint32_t> parseResolvConf(std::string_view text) {
  std::vector<uint32_t> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(value, ec);
    if (ec) continue;
    if (addr.is_v4()) {
      addResolver(out, addr.to_v4().to_uint());
    } else if (addr.to_v6().is_v4_mapped()) {
      auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
      addResolver(out, v4.to_uint());
    }
  }
  return out;
}

namespace {

std::string readText(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// systemd-resolved's stubs.
bool stub(uint32_t ip) { return ip == 0x7f000035 || ip == 0x7f000036; }

}  // namespace

std::vector<uint32_t> resolversOf(std::string_view resolvConf, std::string_view stubServers) {
  auto listed = parseResolvConf(resolvConf);
  if (std::ranges::none_of(listed, stub)) return listed;
  // The stub would ask on from a socket of its own, and the DNS loop answers that with a fake
  // address like any program's query: the engine's real lookups must skip it.
  auto behind = parseResolvConf(stubServers);
  std::erase_if(behind, stub);
  if (behind.empty()) return listed;
  for (uint32_t ip : listed) {
    if (!stub(ip)) addResolver(behind, ip);
  }
  return behind;
}

std::vector<uint32_t> SystemResolvers() {
  return resolversOf(readText("/etc/resolv.conf"), readText("/run/systemd/resolve/resolv.conf"));
}

}  // namespace zorv::appproxy::fakedns
