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

std::vector<uint32_t> SystemResolvers() {
  std::ifstream in("/etc/resolv.conf");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parseResolvConf(text.str());
}

}  // namespace zorv::appproxy::fakedns
