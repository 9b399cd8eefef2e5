#pragma once

// UDP of listed programs carried through the upstream, one session per (client, target) pair.
// This is the session table's seam and a first form: a session dials, sends the datagrams
// given to it and hands each reply to `onReply`; building the reply packet, the owner tables,
// the cap and the back-off come with the UDP sessions proper.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "engine/appproxy/options.h"
#include "engine/appproxy/tasks.h"
#include "engine/common/clock.h"

namespace zorv::appproxy {

struct udpKey {
  uint32_t srcIP = 0;
  uint16_t srcPort = 0;
  uint32_t dstIP = 0;
  uint16_t dstPort = 0;
  auto operator<=>(const udpKey&) const = default;
};

class UDPSessions {
 public:
  static constexpr std::chrono::seconds kIdle{120};
  using ReplyFunc = std::function<void(const udpKey&, std::string datagram)>;

  UDPSessions(TaskGroup& tasks, const Clock& clock, ReplyFunc onReply);
  ~UDPSessions();

  // Sends one datagram through the key's session, opening it with `dial` to `target`; false
  // when refused (stopping).
  bool Send(const udpKey& key, const std::string& target, const DialFunc& dial,
            std::string datagram);
  // Ends every session; the tables start empty (closeUDP).
  void CloseAll();
  // Ends the sessions idle for kIdle (reapUDP).
  void Reap(Clock::time_point now);
  // From now on nothing opens or sends.
  void Refuse();
  size_t Count() const;

 private:
  struct session;
  void end(const std::shared_ptr<session>& s);

  TaskGroup& tasks_;
  const Clock& clock_;
  ReplyFunc onReply_;
  mutable std::mutex mu_;
  bool refused_ = false;
  std::map<udpKey, std::shared_ptr<session>> sessions_;
};

}  // namespace zorv::appproxy
