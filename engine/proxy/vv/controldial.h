#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/text.h"
#include "engine/proxy/vv/context.h"
#include "engine/proxy/vv/dns.h"

namespace zorv::vv {

// An owned socket descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The control dialer: connects `network` ("tcp", "tcp4", "tcp6", "udp", ...) to an IP literal
// address within 10 s or the context's deadline; TCP sockets get 30 s keep-alive.
Result<UniqueFd> dialIP(const Ctx& ctx, std::string_view network, const IP& ip, uint16_t port);

// The control client's only resolver and dialler. IP literals are dialled as they are; names
// go through lookupRealIPs and their addresses are tried in order.
Result<UniqueFd> dialControl(const Ctx& ctx, std::string_view network, std::string_view address);

// A non-empty list of IPv4 addresses for `host` from the control resolvers, real addresses
// preferred over fake-range ones.
Result<std::vector<IP>> lookupRealIPs(const Ctx& ctx, std::string_view host);
Result<std::vector<IP>> lookupRealIPs(const Ctx& ctx, std::string_view host,
                                      const std::vector<std::string>& resolvers);

// One resolver's answer: UDP, then TCP when UDP failed or came back truncated.
Result<std::vector<IP>> exchangeDNS(const Ctx& ctx, std::string_view resolver,
                                    std::string_view query);

}  // namespace zorv::vv
