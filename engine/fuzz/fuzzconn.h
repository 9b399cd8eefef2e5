#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/proxy/conn.h"

namespace zorv::fuzz {

namespace asio = boost::asio;

// A client connection that delivers the fuzzer's bytes in small pieces, then ends; what the
// server writes is kept.
class MemConn final : public proxy::Conn {
 public:
  explicit MemConn(std::string_view in) : in_(in) {}

  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
    if (in_.empty()) co_return fail(Error(proxy::ErrEOF));
    // Pieces of varying size find the reader's mistakes at piece boundaries.
    size_t n = std::min({buf.size(), in_.size(), size_t{1} + (in_.size() * 7) % 61});
    std::memcpy(buf.data(), in_.data(), n);
    in_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<proxy::Written> write(std::span<const char> buf) override {
    out.append(buf.data(), buf.size());
    co_return proxy::Written{buf.size(), {}};
  }
  Status shutdown_send() override { return {}; }
  void close() override {}
  std::string local_endpoint() const override { return "127.0.0.1:1080"; }
  std::string remote_endpoint() const override { return "127.0.0.1:40000"; }
  void set_read_deadline(proxy::Deadline) override {}
  void set_write_deadline(proxy::Deadline) override {}

  std::string out;

 private:
  std::string_view in_;
};

// Runs one coroutine to its end on a private io_context.
template <class Awaitable>
void runToEnd(Awaitable a) {
  asio::io_context ioc;
  asio::co_spawn(ioc, std::move(a), asio::detached);
  ioc.run();
}

}  // namespace zorv::fuzz
