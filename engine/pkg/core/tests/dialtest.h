#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "engine/pkg/core/dial.h"
#include "engine/proxy/tests/testutil.h"

namespace zorv::core::testing {

// Two datagrams sent through the instance to a UDP echo on `port`, and the answers, each
// followed by "|"; or the error that ended the exchange.
inline std::string udpExchange(const Instance& inst, int port) {
  return proxy::testing::runSync([&]() -> boost::asio::awaitable<std::string> {
    // Named: g++ 12 destroys a braced temporary inside co_await twice.
    Destination dest{"127.0.0.1", static_cast<uint16_t>(port)};
    auto c = co_await Dial(inst, Network::UDP, dest);
    if (!c) co_return c.error().text();
    std::string answers;
    for (std::string_view d : {"ping", "second datagram"}) {
      auto w = co_await (*c)->write(std::span(d.data(), d.size()));
      if (!w.status) co_return w.status.error().text();
      (*c)->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      std::array<char, 64> buf;
      auto n = co_await (*c)->read_some(buf);
      if (!n) co_return n.error().text();
      answers += std::string(buf.data(), *n) + "|";
    }
    (*c)->close();
    co_return answers;
  }());
}

}  // namespace zorv::core::testing
