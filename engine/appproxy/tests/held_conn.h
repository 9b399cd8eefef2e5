/*
 * A connection that accepts data and then stays silent, for tests of what happens while an
 * upstream hangs. A read parks on a timer that does not expire by itself, and close() cancels that
 * timer, which ends the read with EOF. heldDial() makes a new one for each dial, whatever the
 * target.
 */
#pragma once

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "engine/proxy/conn.h"

namespace zorv::appproxy {

// An upstream connection that takes every write and answers nothing until it is closed;
// counts the live ones so a test can see that none is left behind.
class HeldConn final : public proxy::Conn {
 public:
  // Falls on destruction, not on close(), so a closed connection that is still owned counts as
  // live.
  static inline std::atomic<int> live{0};

  HeldConn() { ++live; }
  ~HeldConn() override { --live; }

  boost::asio::awaitable<Result<size_t>> read_some(std::span<char>) override {
    namespace asio = boost::asio;
    // Cancelling a timer wakes just the waits already pending, so a read begun after close() must
    // not start one.
    if (!closed_) {
      // Made here because the executor is known only inside the coroutine. Expects one read at a
      // time: a second would replace the timer and end the first.
      timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      // redirect_error puts the cancellation into ec instead of throwing, so the coroutine goes on
      // to return EOF.
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return fail(Error(proxy::ErrEOF));
  }
  boost::asio::awaitable<proxy::Written> write(std::span<const char> buf) override {
    if (closed_) co_return proxy::Written{0, fail(Error("closed"))};
    co_return proxy::Written{buf.size(), {}};
  }
  Status shutdown_send() override { return {}; }
  void close() override {
    closed_ = true;
    if (timer_) timer_->cancel();
  }
  std::string local_endpoint() const override { return "held"; }
  std::string remote_endpoint() const override { return "held"; }
  // Deadlines are ignored, so a held read does not time out through them.
  void set_read_deadline(proxy::Deadline) override {}
  void set_write_deadline(proxy::Deadline) override {}

 private:
  bool closed_ = false;
  std::optional<boost::asio::steady_timer> timer_;
};

inline DialFunc heldDial() {
  return [](std::string) -> boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> {
    co_return std::unique_ptr<proxy::Conn>(std::make_unique<HeldConn>());
  };
}

}  // namespace zorv::appproxy
