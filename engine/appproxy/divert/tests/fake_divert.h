#pragma once

// A scripted driver: tests push packets into a role's queue, the engine receives them, and every
// verdict and injection is recorded with its bytes.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/appproxy/divert/binding.h"
#include "engine/appproxy/divert/divert.h"

namespace zorv::appproxy::divert {

enum class Verdict { Reinject, Drop, Inject };

struct Recorded {
  Role role;
  Verdict verdict;
  std::vector<uint8_t> packet;
  Address addr;
};

class FakeDiverter : public Diverter {
 public:
  // An open of the role fails with this error.
  std::map<Role, Error> failOpen;
  // As the NFQUEUE backend, whose SocketEvents capture never reports anything.
  bool noSocketEvents = false;

  // As the NFQUEUE backend, which sends relayed connections by address translation.
  bool kernelRedirect = false;
  // As the NFQUEUE backend, whose UDP comes on a capture of its own.
  bool separateUDP = false;
  std::atomic<uint16_t> relayPort{0};

  // Called at each forgetting of the verdicts the system keeps, outside the driver's lock.
  std::function<void()> onForget;
  // Each forgetting fails with this error, as where connection tracking cannot be reached.
  std::optional<Error> failForget;

  bool SocketEvents() const override { return !noSocketEvents; }
  bool KernelRedirect() const override { return kernelRedirect; }
  bool SeparateUDP() const override { return separateUDP; }
  void SetRelayPort(uint16_t port) override { relayPort = port; }
  Status ForgetDecisions() override {
    if (onForget) onForget();
    if (failForget) return fail(*failForget);
    return {};
  }

  Result<std::unique_ptr<Capture>> Open(Role role) override {
    std::lock_guard lock(mu_);
    if (auto it = failOpen.find(role); it != failOpen.end()) return fail(it->second);
    log_.push_back("open " + std::string(RoleName(role)));
    ++open_;
    return std::unique_ptr<Capture>(std::make_unique<capture>(*this, role));
  }

  // A packet (or, for SocketEvents, an address record alone) arriving on the role's capture.
  void Arrive(Role role, std::vector<uint8_t> packet, Address addr = {}) {
    std::lock_guard lock(mu_);
    addr.SetTag(++tag_);
    queues_[role].push_back({std::move(packet), addr});
    cv_.notify_all();
  }

  // Adds a line of the test's own to the log, to check its order against the captures'.
  void Note(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }

  // Waits until every scripted packet of the role has been taken.
  void WaitTaken(Role role) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queues_[role].empty(); });
  }

  std::vector<Recorded> Verdicts() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  // "open R", "shutdown R", "close R" in the order they happened.
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int OpenCaptures() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  int Receiving() const {
    std::lock_guard lock(mu_);
    return receiving_;
  }
  // Faults of use: a close while a receive runs, a second close, a send after close.
  std::vector<std::string> Misuse() const {
    std::lock_guard lock(mu_);
    return misuse_;
  }

 private:
  struct queued {
    std::vector<uint8_t> packet;
    Address addr;
  };

  class capture final : public Capture {
   public:
    capture(FakeDiverter& d, Role role) : d_(d), role_(role) {}
    ~capture() override {
      std::lock_guard lock(d_.mu_);
      if (!closed_) d_.misuse_.push_back("destroyed open " + std::string(RoleName(role_)));
    }

    Result<size_t> Recv(std::span<uint8_t> buf, Address& addr) override {
      auto got = receive(buf, addr, std::nullopt);
      if (!got) return fail(got.error());
      return **got;
    }
    Result<std::optional<size_t>> RecvFor(std::span<uint8_t> buf, Address& addr,
                                          std::chrono::milliseconds wait) override {
      return receive(buf, addr, wait);
    }
    Status Reinject(std::span<const uint8_t> packet, const Address& addr) override {
      return record(Verdict::Reinject, packet, addr);
    }
    void Drop(const Address& addr) override { (void)record(Verdict::Drop, {}, addr); }
    Status Inject(std::span<const uint8_t> packet, const Address& addr) override {
      return record(Verdict::Inject, packet, addr);
    }
    void Shutdown() override {
      std::lock_guard lock(d_.mu_);
      shut_ = true;
      d_.log_.push_back("shutdown " + std::string(RoleName(role_)));
      d_.cv_.notify_all();
    }
    void Release() override {
      std::lock_guard lock(d_.mu_);
      if (receiving_ > 0)
        d_.misuse_.push_back("release while receiving " + std::string(RoleName(role_)));
      d_.log_.push_back("release " + std::string(RoleName(role_)));
    }
    void Close() override {
      std::lock_guard lock(d_.mu_);
      if (closed_) {
        d_.misuse_.push_back("second close " + std::string(RoleName(role_)));
        return;
      }
      if (receiving_ > 0)
        d_.misuse_.push_back("close while receiving " + std::string(RoleName(role_)));
      closed_ = true;
      --d_.open_;
      d_.log_.push_back("close " + std::string(RoleName(role_)));
    }

   private:
    Result<std::optional<size_t>> receive(std::span<uint8_t> buf, Address& addr,
                                          std::optional<std::chrono::milliseconds> wait) {
      std::unique_lock lock(d_.mu_);
      if (closed_) d_.misuse_.push_back("receive after close " + std::string(RoleName(role_)));
      ++receiving_;
      ++d_.receiving_;
      auto& q = d_.queues_[role_];
      auto ready = [&] { return shut_ || !q.empty(); };
      bool ok = wait ? d_.cv_.wait_for(lock, *wait, ready) : (d_.cv_.wait(lock, ready), true);
      --receiving_;
      --d_.receiving_;
      if (shut_) return fail(systemError(995, "The I/O operation has been aborted."));
      if (!ok) return std::optional<size_t>{};
      queued p = std::move(q.front());
      q.pop_front();
      d_.cv_.notify_all();
      size_t n = std::min(buf.size(), p.packet.size());
      std::copy_n(p.packet.begin(), n, buf.begin());
      addr = p.addr;
      return std::optional<size_t>{n};
    }

    Status record(Verdict v, std::span<const uint8_t> packet, const Address& addr) {
      std::lock_guard lock(d_.mu_);
      if (closed_) {
        d_.misuse_.push_back("send after close " + std::string(RoleName(role_)));
        return fail(systemError(6, "The handle is invalid."));
      }
      d_.recorded_.push_back({role_, v, {packet.begin(), packet.end()}, addr});
      return {};
    }

    FakeDiverter& d_;
    Role role_;
    bool shut_ = false;
    bool closed_ = false;
    int receiving_ = 0;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Role, std::deque<queued>> queues_;
  std::vector<divert::Recorded> recorded_;
  std::vector<std::string> log_;
  std::vector<std::string> misuse_;
  int open_ = 0;
  int receiving_ = 0;
  uint64_t tag_ = 0;
};

}  // namespace zorv::appproxy::divert
