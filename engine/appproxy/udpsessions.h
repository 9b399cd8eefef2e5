#pragma once

// UDP of listed programs carried through the upstream (or straight to the real address of a
// fake one): one session per (client port, target) with a connected socket, one task writing the
// client's datagrams and one reading the answers, which go back to the client as injected
// packets. Also the owner of each local UDP port, learnt from socket events or looked up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "engine/appproxy/divert/address.h"
#include "engine/appproxy/fakedns/fakedns.h"
#include "engine/appproxy/options.h"
#include "engine/appproxy/tasks.h"
#include "engine/common/clock.h"

namespace zorv::appproxy {

class Engine;

struct udpKey {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t dstIP = 0;  // host order; often a fake address
  auto operator<=>(const udpKey&) const = default;
};

struct udpOwner {
  uint32_t pid = 0;
  std::string name;  // the listed name, or empty
  bool target = false;
  // No owner found by two lookups a second or more apart: the flow is decided as it is.
  bool givenUp = false;
};

// How a new session is carried, fixed for its life.
struct udpRoute {
  uint32_t clientIP = 0;
  divert::Address addr;  // the first datagram's record, the model for injected answers
  std::string domain;    // the target address's fake-DNS name, or empty
  bool direct = false;
  udpOwner owner;
};

// Where a session's answers go.
struct udpPeer {
  udpKey key;
  uint32_t clientIP = 0;
  divert::Address addr;
};

// The decision for a listed program's name and a target text: direct (true), through the
// upstream (false), or refused (an error).
using RouteFunc = std::function<Result<bool>(const std::string& name, const std::string& target)>;

// The decision the engine's sessions take.
Result<bool> sessionRoute(const std::string& name, const std::string& target);

class UDPSessions {
 public:
  static constexpr std::chrono::seconds kIdle{120};
  static constexpr size_t kMaxSessions = 4096;
  static constexpr size_t kQueue = 256;
  // Datagrams waiting for their session's dial, in bytes: per session and across all.
  static constexpr size_t kQueueBytes = size_t{1} << 20;
  static constexpr size_t kAllQueuesBytes = size_t{64} << 20;
  static constexpr std::chrono::seconds kDialTimeout{10};
  // A destination whose dial failed is not dialled again before this, doubling to kBackoffMax.
  static constexpr std::chrono::seconds kBackoffFirst{1};
  static constexpr std::chrono::seconds kBackoffMax{30};
  static constexpr size_t kMaxBackoffs = 4096;
  static constexpr std::chrono::seconds kLookupTrust{5};
  // A port whose owner no lookup found: its datagrams go on undecided, not held, and it is
  // looked up again only after this; a miss then decides the flow as it is.
  static constexpr std::chrono::seconds kNoOwnerTrust{1};

  struct Env {
    TaskGroup& tasks;
    const Clock& clock;
    fakedns::Map& fake;
    std::function<DialFunc()> dialer;  // the upstream's UDP dialer, read at each dial
    RouteFunc route;
    std::function<std::string()> label;  // the upstream for log lines
    std::function<std::string(std::string_view name, uint32_t pid)> procText;
    // Hands one answer to the client; called on the session's task.
    std::function<void(const udpPeer&, std::string_view payload)> reply;
    // A real timer's: tests that hold dials open on a loaded machine need a longer one.
    std::chrono::steady_clock::duration dialTimeout = kDialTimeout;
  };

  enum class Sent { Queued, Refused, Full, BackingOff };

  explicit UDPSessions(Env env);
  ~UDPSessions();
  UDPSessions(const UDPSessions&) = delete;
  UDPSessions& operator=(const UDPSessions&) = delete;

  // Hands the payload to the key's session, opening one with `route` when there is none.
  Sent Send(const udpKey& key, const udpRoute& route, std::string payload);
  // Ends every session; the back-offs start empty (closeUDP). The owners stay: a change of
  // settings changes only whether they are listed (Reclassify).
  void CloseAll();
  // Gives every known owner the name and listing `classify` answers for its process now, and
  // forgets the owners whose process it cannot read (nothing), so that they are looked up again.
  // Answers whether any owner's listing changed.
  bool Reclassify(const std::function<std::optional<udpOwner>(uint32_t pid)>& classify);
  // Counts the Reclassify calls: an owner classified across one is not noted (NoteOwner).
  uint64_t Listing() const;
  // Bytes of datagrams waiting in all sessions' queues.
  size_t QueuedBytes() const { return allQueued_.load(); }
  // Ends the sessions with no datagram either way since now − kIdle (reapUDP).
  void Reap(Clock::time_point now);
  // Stop has begun: nothing opens or is sent, and answers are no longer handed back.
  void Refuse();
  size_t Count() const;

  // An owner from a socket event holds until the port's close event; one found by looking the
  // port up only for kLookupTrust, since where no close events come (a capture without socket
  // events) nothing else would tell that the port changed hands.
  // `listing`, when given, is Listing() from before the owner was classified: one classified
  // under settings replaced meanwhile is not kept (false).
  bool NoteOwner(uint16_t port, udpOwner owner, bool fromEvent = true,
                 std::optional<uint64_t> listing = std::nullopt);
  // The port's owner, else (pid 0) a miss of the family's port within kNoOwnerTrust.
  std::optional<udpOwner> CachedOwner(uint16_t port, bool v6 = false) const;
  // A lookup found no owner for the family's port. A miss counts for its family only: an IPv4
  // and an IPv6 socket of one port number are different sockets.
  void NoteOwnerless(uint16_t port, bool v6 = false);
  // Whether the last lookup of the family's port found no owner within kLookupTrust.
  bool FoundOwnerless(uint16_t port, bool v6 = false) const;
  // A close event of the port: forgets its owner and ends its sessions, unless another
  // process holds it now (clearUDPPort).
  void ClearPort(uint16_t port, uint32_t pid);
  // True the first time a discard is noted for the port (until it closes).
  bool FirstDrop(uint16_t port);

 private:
  struct session;
  using dest = std::pair<uint32_t, uint16_t>;
  struct ownerEntry {
    udpOwner owner;
    bool fromEvent = false;
    Clock::time_point learnt;
  };
  struct backoff {
    Clock::time_point until;
    Clock::time_point::duration delay;
  };

  boost::asio::awaitable<void> runUDP(std::shared_ptr<session> s);
  boost::asio::awaitable<void> readUDP(std::shared_ptr<session> s,
                                       std::shared_ptr<proxy::Conn> conn);
  boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> dialUDPSess(session& s);
  boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> dialTarget(session& s);
  void dropUDPSess(const std::shared_ptr<session>& s);
  static void closeSession(const std::shared_ptr<session>& s);
  void taskEnded();
  void dialFailed(const dest& d);
  void dialWorked(const dest& d);
  // A port's owner is known, or the port closed: neither family's miss counts any more. Call
  // with mu_ held.
  void forgetMisses(uint16_t port);

  Env env_;
  mutable std::mutex mu_;
  std::condition_variable tasksDone_;
  size_t running_ = 0;  // session tasks not yet ended
  std::atomic<bool> refused_{false};
  // Bytes of datagrams waiting in all sessions' queues.
  std::atomic<size_t> allQueued_{0};
  bool capLogged_ = false;
  std::map<udpKey, std::shared_ptr<session>> sessions_;
  std::map<uint16_t, ownerEntry> ports_;
  uint64_t listing_ = 0;
  // When a lookup last found no owner, by family (IPv6) and port.
  std::map<std::pair<bool, uint16_t>, Clock::time_point> misses_;
  std::set<uint16_t> drops_;
  std::map<dest, backoff> backoffs_;
};

// The system's own UDP that always passes: to 0.0.0.0, broadcast, loopback or multicast, and
// DHCP.
bool systemUDP(uint32_t dst, uint16_t dstPort, uint16_t srcPort);

// The owner of a local UDP port: from socket events, else the system's UDP table. When the
// table names none: an owner of pid 0 marked givenUp if a lookup a second or more before found
// none too; else an owner of pid 0 once `giveUp` (the flow stays undecided), else nothing (the
// datagram may wait for its owner).
std::optional<udpOwner> udpOwnerOf(Engine& e, uint16_t port, bool giveUp = false, bool v6 = false);
// The process as a UDP owner under the current settings; nothing when it cannot be read.
std::optional<udpOwner> classifyUDPOwner(Engine& e, uint32_t pid);
// Records the process behind a UDP bind or connect event (or a lookup of the port).
udpOwner noteUDPSocket(Engine& e, uint32_t pid, uint16_t port, bool fromEvent = true);
// Logs a discarded datagram once per local port; `target` "ipv6" for the IPv6 drop loop.
void noteUDPDrop(Engine& e, const udpOwner& owner, uint32_t srcIP, uint16_t srcPort, uint32_t dstIP,
                 uint16_t dstPort, std::string_view target);

}  // namespace zorv::appproxy
