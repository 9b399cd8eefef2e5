#include "engine/proxy/socks/hostname.h"

#include <boost/asio/ip/address.hpp>
#include <string>

#include "engine/common/text.h"
#include "engine/proxy/config/proxyconfig.h"

namespace zorv::socks {
namespace {

bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isIPLiteral(std::string_view host) {
  // No zone ("%eth0"): it would carry free text. The longest IPv6 text is 45 bytes.
  if (host.empty() || host.size() > 45) return false;
  // Only the bytes of the two forms: the parser stops at a NUL and would read "1.2.3.4\0x" as
  // an address.
  for (char c : host) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return false;
  }
  boost::system::error_code bad;
  (void)boost::asio::ip::make_address(host, bad);
  return !bad;
}

bool isDNSName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > kMaxHostName) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!nameByte(c) || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  if (host.size() > kMaxHostName + 1) return false;
  return isIPLiteral(host) || isDNSName(host);
}

Status CheckTarget(std::string_view target) {
  auto bad = [&] {
    return fail(wrapAs(fmt::format("{}: {}", ErrInvalidTarget.text, clipText(target)),
                       Error(ErrInvalidTarget)));
  };
  // host, colon and five digits at most; the cap comes first so nothing long is copied.
  if (target.size() > kMaxHostName + 2 + 1 + 5) return bad();
  auto hp = config::SplitAddr(target);
  if (!hp || !IsValidHost(hp->host)) return bad();
  const std::string& port = hp->port;
  if (port.empty() || port.size() > 5) return bad();
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad();
  return {};
}

}  // namespace zorv::socks
