#include "engine/proxy/reservewatch.h"

#include <algorithm>
#include <utility>

#include "engine/log/logger.h"
#include "engine/proxy/fdreserve.h"

namespace zorv::proxy {

ReserveWatch::ReserveWatch(std::function<bool()> freedUp, std::chrono::milliseconds period)
    : freedUp_(std::move(freedUp)), period_(period) {}

ReserveWatch::~ReserveWatch() = default;

ReserveWatch& ReserveWatch::Get() {
  static ReserveWatch watch(descriptorsFreedUp, std::chrono::milliseconds(250));
  return watch;
}

uint64_t ReserveWatch::Wait(std::function<void()> wake) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    low_ = true;
    id = ++next_;
    waiting_.emplace(id, std::move(wake));
    // Started by the first port that ever stops: most engines never need it.
    if (!counter_.joinable()) counter_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  changed_.notify_all();
  return id;
}

void ReserveWatch::Leave(uint64_t id) {
  std::lock_guard lock(mu_);
  waiting_.erase(id);
}

void ReserveWatch::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto pause = period_;
  // Both lines are told from here, so the one that ends a shortage never comes before the one
  // that began it.
  bool told = false;
  // Ports that left (deleted, the user switched) need no count: the next port to stop asks again.
  auto waited = [this] { return low_ && !waiting_.empty(); };
  while (changed_.wait(lock, stop, waited)) {
    if (!std::exchange(told, true)) {
      lock.unlock();
      log::Warnf("[proxy] descriptors running low, local ports stop accepting");
      lock.lock();
    }
    // Also before the first count: the clients that took the descriptors are all still there.
    changed_.wait_for(lock, stop, pause, [this] { return waiting_.empty(); });
    if (stop.stop_requested()) return;
    if (waiting_.empty()) continue;
    // A port that stops while the count runs found itself in the reserve after the count began:
    // what the count finds is no answer for it.
    uint64_t counted = next_;
    lock.unlock();
    auto began = std::chrono::steady_clock::now();
    bool freed = freedUp_();
    // A count that takes long is not repeated back to back.
    auto took = std::chrono::steady_clock::now() - began;
    pause = std::max(period_, std::chrono::duration_cast<std::chrono::milliseconds>(4 * took));
    lock.lock();
    if (!freed) continue;
    decltype(waiting_) woken;
    while (!waiting_.empty() && waiting_.begin()->first <= counted)
      woken.insert(waiting_.extract(waiting_.begin()));
    if (woken.empty()) continue;
    // Those that stopped during the count wait on, told as a shortage of their own.
    low_ = !waiting_.empty();
    told = false;
    lock.unlock();
    log::Infof("[proxy] descriptors freed, local ports accept again");
    for (auto& [id, wake] : woken) wake();
    lock.lock();
  }
}

}  // namespace zorv::proxy
