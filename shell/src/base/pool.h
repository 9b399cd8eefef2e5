#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

// The blocking pool of the command tasks. A task may wait up to 90 s for the native host, so
// the pool never makes a task queue behind busy ones: it starts another thread whenever none
// is idle, up to `max_threads`, and keeps idle threads for later tasks.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  // Waits for every task already taken.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False once the pool is stopping.
  bool submit(std::function<void()> task);

 private:
  void worker();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace shell
