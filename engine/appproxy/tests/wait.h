#pragma once

#include <chrono>
#include <thread>

namespace zorv::appproxy {

// Waits until `cond` holds; false when it did not within `limit`.
template <class F>
bool waitFor(F cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace zorv::appproxy
