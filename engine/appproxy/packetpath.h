#pragma once

// The engine's decisions: every captured IPv4 TCP packet re-injected, rewritten towards the
// relay or back to its client, held until its connection is decided, or discarded; socket
// events deciding connections before their SYN waits long; DNS queries answered from the
// fake-address map; and the IPv6 of listed programs discarded so that they fall back to IPv4.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/appproxy/divert/divert.h"
#include "engine/appproxy/pieces.h"
#include "engine/common/clock.h"

namespace zorv::appproxy {

// A packet waiting for its decision.
struct Held {
  std::vector<uint8_t> pkt;
  divert::Address addr;
  uint16_t clientPort = 0;
  uint32_t clientIP = 0;
  uint32_t dstIP = 0;
  uint16_t dstPort = 0;
  Clock::time_point born{};
  bool udp = false;
};

class PacketPath : public Pieces {
 public:
  static constexpr size_t kMaxHeld = 4096;
  static constexpr auto kHoldFor = std::chrono::milliseconds(50);
  static constexpr auto kFlushEvery = std::chrono::milliseconds(5);
  static constexpr auto kStatsEvery = std::chrono::seconds(10);

  explicit PacketPath(const Clock& clock) : clock_(clock) {}

  // Only the loop of `net` calls these for it; the held list of each capture is its loop's own.
  void Network(Engine& e, divert::Capture& net, std::span<uint8_t> packet,
               divert::Address& addr) override;
  void Flush(Engine& e, divert::Capture& net, Clock::time_point now) override;
  void ReleaseHeld(Engine& e, divert::Capture& net) override;
  bool Holding(const divert::Capture& net) const override { return !laneOf(net).held.empty(); }

  void SocketEvent(Engine& e, const divert::Address& addr) override;
  void DNS(Engine& e, divert::Capture& dns, std::span<uint8_t> packet,
           divert::Address& addr) override;
  void IPv6(Engine& e, divert::Capture& drop, std::span<uint8_t> packet,
            divert::Address& addr) override;
  void UDPReply(Engine& e, divert::Capture& net, const udpPeer& peer,
                std::string_view payload) override;

  size_t HeldCount() const;

 private:
  // What one capture's loop holds.
  struct lane {
    std::vector<Held> held;
    Clock::time_point lastFlush{};
    bool started = false;
  };
  lane& laneOf(const divert::Capture& net) const;

  const Clock& clock_;
  mutable std::mutex lanesMu_;
  mutable std::vector<std::pair<const divert::Capture*, std::unique_ptr<lane>>> lanes_;
  // The last statistics line, in clock ticks (0: none yet); any loop may write it.
  std::atomic<Clock::time_point::rep> lastStats_{0};
};

// The IPv6 packet of the drop capture is to be discarded. `undecided`, when given, is set for
// a datagram kept without a known owner, whose flow it must not decide.
bool dropIPv6(Engine& e, std::span<const uint8_t> packet, bool* undecided = nullptr);
// Injects the DNS reply to `query` as an inbound packet on the query's interface.
bool sendDNSReply(divert::Capture& c, std::span<const uint8_t> query, const divert::Address& addr,
                  std::string_view payload);
// The process text of a log line: the name, else the executable's, else "?".
std::string procText(Engine& e, std::string_view name, uint32_t pid);

}  // namespace zorv::appproxy
