#pragma once

// System-proxy discovery: the proxy servers that the users of this machine configured (server
// texts and PAC files), as IPv4 endpoints that packet tasks test without taking a lock, so that
// a listed program talking to such a proxy has its own proxy request served by the relay.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/appproxy/proxysources.h"
#include "engine/common/clock.h"
#include "engine/common/error.h"

namespace zorv::appproxy {

struct endpoint {
  uint32_t ip = 0;  // host order
  uint16_t port = 0;

  uint64_t key() const { return uint64_t{ip} << 16 | port; }
  std::string text() const;
  bool operator==(const endpoint&) const = default;
};

// The current endpoints. Readers never lock and never see a partly built set; `Store` waits
// until no reader can still hold the set it replaced before freeing it.
class endpointSet {
 public:
  endpointSet() = default;
  ~endpointSet();
  endpointSet(const endpointSet&) = delete;
  endpointSet& operator=(const endpointSet&) = delete;

  // The address is in host order; one whose low byte alone is 127 is taken as byte-swapped.
  // Any loopback address matches an endpoint on 127.0.0.0/8 with the same port.
  bool Has(uint32_t ip, uint16_t port) const;
  void Store(std::span<const endpoint> endpoints);

 private:
  struct keys;
  std::atomic<const keys*> cur_{nullptr};
  // Readers in flight, by the phase they began in.
  mutable std::array<std::atomic<uint64_t>, 2> readers_{};
  std::atomic<uint32_t> phase_{0};
  std::mutex storeMu_;
};

// The "DefaultConnectionSettings" value as read here.
struct connectionSettings {
  static constexpr uint32_t kUseProxyServer = 0x2;
  static constexpr uint32_t kUseAutoConfig = 0x4;
  uint32_t flags = 0;
  std::string server;  // trimmed
};

// Nothing when the value is shorter than its fixed head or its stated text length runs past
// its end.
std::optional<connectionSettings> parseConnectionSettings(std::span<const uint8_t> value);

using resolveFunc = std::function<Result<uint32_t>(const std::string&)>;
using fetchFunc = std::function<Result<std::string>(const std::string&)>;

// "host[:port]", with or without a scheme and one trailing "/"; the host must give an IPv4
// address.
std::optional<endpoint> parseEndpoint(std::string_view text, uint16_t defaultPort,
                                      const resolveFunc& resolve);
// A proxy-server text ("h:p", "http=h:p;https=h:p", space-separated lists); pieces that give
// no endpoint are skipped and logged, unless `quiet` holds them already. Every failed piece is
// added to `failed` when given.
std::vector<endpoint> parseProxyServer(std::string_view text, const resolveFunc& resolve,
                                       const std::set<std::string>* quiet = nullptr,
                                       std::set<std::string>* failed = nullptr);
// The proxies a PAC script names ("PROXY h:p", "SOCKS5 h:p", ...), in order of appearance;
// each distinct entry is looked up once, and only the first 64 of them.
std::vector<endpoint> pacScriptEndpoints(std::string_view script, const resolveFunc& resolve);
// Repeats dropped (the first kept), then sorted by address and port.
std::vector<endpoint> dedupe(std::vector<endpoint> endpoints);

// Whether a connection to `ip`:`port` went to one of `endpoints`, loopback addresses counting
// as one.
bool toEndpoint(std::span<const endpoint> endpoints, uint32_t ip, uint16_t port);

// The proxy settings of every source in reading order.
struct proxySourceList {
  std::vector<std::string> servers;  // enabled, non-empty server texts
  std::string pac;                   // the first PAC address found
  std::string raw;                   // what was read, for the log
};
// `listed`: the listed programs' processes, whose environments may name a proxy.
proxySourceList collectProxySources(ProxySources& sources,
                                    std::span<const uint32_t> listed = {});

// The PAC script at an http or https address (the body whatever the status, never through a
// proxy) or in a file of this machine (file:///path or file://localhost/path): at most 1 MiB,
// within 3 s. Other schemes, and file URLs that name another host (a network share), are
// refused.
Result<std::string> fetchPAC(const std::string& address);

struct sysProxyDeps {
  ProxySources& sources;
  resolveFunc resolve;
  fetchFunc fetch;
  std::function<std::vector<uint32_t>()> listed = nullptr;
};

// The discovery state: touched by one task at a time.
class sysProxy {
 public:
  static constexpr auto kPACRefetch = std::chrono::seconds(300);

  // Reads every source again (the PAC file only when its address changed or it is due) and
  // answers whether the endpoints changed.
  bool refresh(Clock::time_point now, const sysProxyDeps& deps);
  const std::vector<endpoint>& list() const { return list_; }
  const std::string& lastRaw() const { return lastRaw_; }

 private:
  std::string pac_;
  Clock::time_point pacAt_{};
  std::vector<endpoint> pacList_;
  std::vector<endpoint> list_;
  std::string lastRaw_;
  // The pieces that failed in the last refresh: a setting that stays unusable (an IPv6 proxy in
  // a program's environment) is logged once, not every 2 s.
  std::set<std::string> failed_;
};

}  // namespace zorv::appproxy
