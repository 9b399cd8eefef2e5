/*
 * Runs submitted tasks on threads started on demand, with one mutex guarding the queue, the idle
 * count and the stop flag. The destructor sets the flag, wakes the workers and joins them.
 */
#include "shell/src/base/pool.h"

namespace shell {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool BlockingPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // Each queued task needs an idle thread of its own; start one when there is none.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker(); });
    }
  }
  cv_.notify_one();
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // An empty queue here means stopping; tasks still queued are run first.
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures while the mutex is free.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace shell
