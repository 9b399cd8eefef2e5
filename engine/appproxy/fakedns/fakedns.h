#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/clock.h"
#include "engine/common/dnswire.h"
#include "engine/common/error.h"

// Fake addresses for the names programs ask for, so that a later connection to one tells which
// domain it wants; the DNS messages that carry them; and real lookups for the direct dials.
// Addresses are IPv4 values in host order.
namespace zorv::appproxy::fakedns {

inline constexpr uint16_t kTypeA = dns::kTypeA;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;

// 198.18.0.0/15, where the packet path looks for fake targets.
bool InFakeRange(uint32_t ip);
// 198.18.0.1 to 198.19.255.255, which real answers and resolvers must avoid.
bool InFakePool(uint32_t ip);

// Trailing dots gone, ASCII letters lower-cased.
std::string Normalize(std::string_view name);
// Names that never get a fake address: no dot, too long, reverse lookups, bytes or empty labels
// that no host name has.
bool ignorable(std::string_view name);

struct Question {
  std::string Name;  // normalised
  uint16_t Type = 0;
  size_t End = 0;  // just after QCLASS
};

// The one question of a DNS message, or nothing when it is malformed, holds another number of
// questions, or compresses its name or puts a dot inside a label.
std::optional<Question> ParseQuestion(std::string_view msg);
// A success reply to `query` echoing its header and question up to `end` (what follows, such as
// EDNS, is left out), with one A record of TTL 0 or none. Empty when `end` does not fit.
std::string BuildResponse(std::string_view query, size_t end, bool withAnswer, uint32_t addr);
// The first A record among the answers, when it is not 0.0.0.0.
std::optional<uint32_t> firstA(std::string_view msg);

std::string FormatIP(uint32_t ip);
// The dotted addresses joined by one blank.
std::string FormatResolvers(const std::vector<uint32_t>& addrs);
// The IPv4 DNS servers of the machine, in order, without duplicates or fake-pool addresses.
std::vector<uint32_t> SystemResolvers();
// The nameserver lines of a resolv.conf text, with the same rules.
std::vector<uint32_t> parseResolvConf(std::string_view text);
// The servers of the system's resolv.conf text; where that names systemd-resolved's stub, the
// servers behind it (its own resolv.conf text) take the stub's place.
std::vector<uint32_t> resolversOf(std::string_view resolvConf, std::string_view stubServers);
// Appends a DNS server unless it is 0.0.0.0, in the fake pool, or already listed.
void addResolver(std::vector<uint32_t>& list, uint32_t ip);

struct Datagram {
  uint32_t FromIP = 0;
  uint16_t FromPort = 0;
  std::string Data;
};

// One UDP socket of the engine's own lookups; the seam between the map and the network.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual uint16_t LocalPort() const = 0;
  // Sends `msg` to server:port before the deadline; false on any failure.
  virtual boost::asio::awaitable<bool> Send(uint32_t server, uint16_t port, std::string msg,
                                            std::chrono::steady_clock::time_point deadline) = 0;
  // The next datagram of at most 512 bytes from anyone, before the deadline; nothing at the
  // deadline or on any failure.
  virtual boost::asio::awaitable<std::optional<Datagram>> Receive(
      std::chrono::steady_clock::time_point deadline) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // A socket on any local IPv4 address and port.
  virtual boost::asio::awaitable<Result<std::unique_ptr<Socket>>> Open() = 0;
};

// Real UDP sockets on the calling coroutine's executor.
Network& udpNetwork();

// Name ↔ fake address pairs for the life of the engine, plus a short cache of real addresses.
class Map {
 public:
  static constexpr uint32_t kFirst = 0xc6120001;  // 198.18.0.1
  static constexpr std::chrono::seconds kRealTTL{60};
  static constexpr std::chrono::milliseconds kQueryTimeout{1500};

  explicit Map(Network& net = udpNetwork(), const Clock& clock = systemClock(),
               uint16_t dnsPort = 53);
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  void SetResolvers(std::vector<uint32_t> addrs);
  // The name behind a fake address.
  std::optional<std::string> Domain(uint32_t addr) const;

  struct Claimed {
    uint32_t Address = 0;  // 0 with an empty answer
    bool Empty = false;    // answer with no records
    bool Fresh = false;    // the name got its address just now
  };
  // The answer to a query for `name`, or nothing when the real DNS should answer it.
  std::optional<Claimed> Claim(std::string_view name, uint16_t qtype);
  // Whether a real answer must not reach the program, since the name has a fake address.
  bool SinkResponse(std::string_view name, uint16_t qtype) const;
  // Local UDP ports whose DNS traffic the DNS loop leaves alone.
  void Bypass(uint16_t port, bool on);
  bool Bypassed(uint16_t port) const;
  // The real IPv4 address of a domain from the resolvers, cached for a minute.
  boost::asio::awaitable<std::optional<uint32_t>> ResolveReal(std::string name);

 private:
  std::pair<uint32_t, bool> assign(const std::string& name);
  void rememberReal(const std::string& name, uint32_t addr);
  boost::asio::awaitable<std::optional<uint32_t>> queryA(uint32_t resolver, std::string name);

  Network& net_;
  const Clock& clock_;
  const uint16_t dnsPort_;

  mutable std::mutex mu_;
  uint32_t next_ = kFirst;
  std::map<std::string, uint32_t, std::less<>> byName_;
  std::map<uint32_t, std::string> byIP_;
  std::set<uint16_t> bypass_;
  std::vector<uint32_t> resolvers_;
  struct Real {
    uint32_t addr = 0;
    Clock::time_point until;
  };
  std::map<std::string, Real> real_;
  Clock::time_point nextRealSweep_;
};

}  // namespace zorv::appproxy::fakedns
