#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zorv::appproxy {

// The coroutines of one engine (relayed connections, UDP sessions) on an io_context of their
// own, run by one thread so that a task's state needs no lock. Once stopping, nothing new
// starts, and Join waits until every task has ended.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Starts `task` unless the group is stopping; false when refused.
  bool Spawn(std::function<boost::asio::awaitable<void>()> task);
  void BeginStop();
  bool Stopping() const;
  // Runs `fn` on the group's thread and waits for it, unless every task has ended; never call
  // it from that thread.
  void RunOnThread(std::function<void()> fn);
  // Waits for every task, then ends the thread.
  void Join();
  size_t Running() const;

 private:
  void done();

  boost::asio::io_context io_{1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  bool stopping_ = false;
  bool ended_ = false;  // Join found no task left
  std::jthread thread_;
};

}  // namespace zorv::appproxy
