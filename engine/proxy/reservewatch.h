#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zorv::proxy {

// The local ports that stopped accepting at the descriptor reserve wait here until enough
// descriptors are free again. One thread counts for all of them: near a large limit one count of
// the descriptor table takes longer than the pause between counts, and the threads that relay
// must not wait for it.
class ReserveWatch {
 public:
  // `freedUp` counts; it runs on the watch's own thread, every `period` while ports wait.
  ReserveWatch(std::function<bool()> freedUp, std::chrono::milliseconds period);
  ReserveWatch(const ReserveWatch&) = delete;
  ReserveWatch& operator=(const ReserveWatch&) = delete;
  ~ReserveWatch();

  // A port that has stopped: `wake` runs on the counting thread once a count finds enough
  // descriptors free. One line tells that the ports stop, however many do, and one that they
  // accept again.
  uint64_t Wait(std::function<void()> wake);
  // A port that is stopped for good while it waits: it frees nothing, and is not woken.
  void Leave(uint64_t id);

  // The engine's one watch, counting the process's descriptors.
  static ReserveWatch& Get();

 private:
  void run(std::stop_token stop);

  std::function<bool()> freedUp_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  // From the first port that stopped until a count finds enough descriptors free, whether any
  // port still waits or not; counts are taken only while one does.
  bool low_ = false;
  // The last port's id: ids grow, so a count answers only the ports at or below it when it began.
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> waiting_;
  // Last: stopped and joined before what it uses goes.
  std::jthread counter_;
};

}  // namespace zorv::proxy
