#include "engine/appproxy/tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>

namespace zorv::appproxy {

namespace asio = boost::asio;

TaskGroup::TaskGroup() {
  thread_ = std::jthread([this] {
    auto work = asio::make_work_guard(io_);
    io_.run();
  });
}

TaskGroup::~TaskGroup() {
  BeginStop();
  Join();
}

bool TaskGroup::Spawn(std::function<asio::awaitable<void>()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++running_;
  }
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr) { done(); });
  return true;
}

void TaskGroup::done() {
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

void TaskGroup::BeginStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

bool TaskGroup::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::RunOnThread(std::function<void()> fn) {
  {
    // Counted as a task, so that Join never stops the thread with `fn` still to run; once every
    // task has ended there is nothing left for it to act on.
    std::lock_guard lock(mu_);
    if (ended_) return;
    ++running_;
  }
  std::promise<void> ran;
  asio::post(io_, [&] {
    fn();
    ran.set_value();
    done();
  });
  ran.get_future().wait();
}

void TaskGroup::Join() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    ended_ = true;
  }
  if (!thread_.joinable()) return;
  io_.stop();
  thread_.join();
}

}  // namespace zorv::appproxy
