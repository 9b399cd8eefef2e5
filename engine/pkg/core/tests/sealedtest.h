#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>

#include "engine/pkg/core/cipher.h"
#include "engine/proxy/conn.h"
#include "tests/support/peers.h"

// What the encrypted outbounds' tests share: an echo target and a client that sends through a
// connection while reading what comes back.
namespace zorv::core::testing {

inline std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A user id's text form.
inline std::string uuidText(std::string_view id) {
  std::string h = hex(id);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

inline std::string newUuid() { return uuidText(randomBytes(16)); }

// A TcpServer handler that sends back everything it reads, then ends its side.
inline void echoAll(int fd) {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (!testsupport::writeAll(fd, {buf.data(), static_cast<size_t>(n)})) break;
  }
  shutdown(fd, SHUT_WR);
}

// A long transfer as a failure line may show it: its size and digest, or the error.
inline std::string summary(const std::string& got) {
  if (got.starts_with("error: ")) return got;
  return fmt::format("{} bytes, sha256 {}", got.size(), hex(sha256(got)));
}

// Writes `data` and ends the sending side while reading to the end; answers what was read, or
// "error: " and the first failure. Without `halfClose` the sending side stays open and reading
// stops once as many bytes as were sent came back, for servers that end both directions when
// the client ends its own.
inline boost::asio::awaitable<std::string> sendAndReadBack(proxy::Conn& c, std::string_view data,
                                                           bool halfClose = true) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string got;
  std::string err;
  auto writer = [&]() -> boost::asio::awaitable<void> {
    for (size_t at = 0; at < data.size(); at += 100000) {
      if (auto st = co_await c.write_all(data.substr(at, 100000)); !st) {
        err = st.error().text();
        co_return;
      }
    }
    if (halfClose) c.shutdown_send();
  };
  auto reader = [&]() -> boost::asio::awaitable<void> {
    std::array<char, 16384> buf;
    while (halfClose || got.size() < data.size()) {
      auto n = co_await c.read_some(buf);
      if (!n) {
        if (!is(n.error(), proxy::ErrEOF) && err.empty()) err = n.error().text();
        co_return;
      }
      got.append(buf.data(), *n);
    }
  };
  co_await (writer() && reader());
  if (!err.empty()) co_return "error: " + err;
  co_return got;
}

}  // namespace zorv::core::testing
