#pragma once
// DNS messages built by hand and a Network whose servers answer from a table.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/appproxy/fakedns/fakedns.h"

namespace zorv::appproxy::fakedns::testdns {

inline std::string u16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

inline std::string header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns,
                          uint16_t ar) {
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// `n` as uncompressed labels with the closing zero byte.
inline std::string name(std::string_view n) {
  std::string out;
  size_t start = 0;
  while (start < n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string_view::npos) dot = n.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(n.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

inline std::string ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// Every server answers A queries from `records` and NXDOMAIN otherwise; `spoil` may change
// the answer on its way back (an emptied datagram is no answer at all), and `strays` gives
// datagrams that reach the socket ahead of the answer. A socket with nothing left to read has
// reached its deadline.
class FakeNetwork : public Network {
 public:
  std::map<uint32_t, std::map<std::string, uint32_t>> records;
  std::function<void(Datagram&)> spoil;
  std::function<std::vector<Datagram>(const Datagram& answer)> strays;
  std::function<void(uint16_t localPort)> onExchange;
  std::function<void(uint16_t localPort)> onClose;
  std::vector<std::string> asked;  // "server:port name"
  int failOpens = 0;
  int open = 0;  // sockets not yet closed
  uint16_t lastPort = 0;

  boost::asio::awaitable<Result<std::unique_ptr<Socket>>> Open() override {
    if (failOpens > 0) {
      --failOpens;
      co_return fail(Error("no sockets"));
    }
    co_return std::make_unique<socket>(*this, ++lastPort);
  }

 private:
  class socket : public Socket {
   public:
    socket(FakeNetwork& net, uint16_t port) : net_(net), port_(port) { ++net_.open; }
    ~socket() override {
      --net_.open;
      if (net_.onClose) net_.onClose(port_);
    }
    uint16_t LocalPort() const override { return port_; }
    boost::asio::awaitable<bool> Send(uint32_t server, uint16_t port, std::string msg,
                                      std::chrono::steady_clock::time_point) override {
      auto q = ParseQuestion(msg);
      if (!q) co_return false;
      net_.asked.push_back(FormatIP(server) + ":" + std::to_string(port) + " " + q->Name);
      if (net_.onExchange) net_.onExchange(port_);
      Datagram d{server, port, {}};
      auto& table = net_.records[server];
      if (auto it = table.find(q->Name); it != table.end()) {
        d.Data = BuildResponse(msg, q->End, true, it->second);
      } else {
        d.Data = BuildResponse(msg, q->End, false, 0);
        d.Data[3] = static_cast<char>(d.Data[3] | 3);
      }
      if (net_.strays) {
        for (auto& s : net_.strays(d)) inbox_.push_back(std::move(s));
      }
      if (net_.spoil) net_.spoil(d);
      if (!d.Data.empty()) inbox_.push_back(std::move(d));
      co_return true;
    }
    boost::asio::awaitable<std::optional<Datagram>> Receive(
        std::chrono::steady_clock::time_point) override {
      if (inbox_.empty()) co_return std::nullopt;
      Datagram d = std::move(inbox_.front());
      inbox_.pop_front();
      co_return d;
    }

   private:
    FakeNetwork& net_;
    uint16_t port_;
    std::deque<Datagram> inbox_;
  };
};

}  // namespace zorv::appproxy::fakedns::testdns
