#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/pkg/core/transport.h"
#include "engine/proxy/conn.h"

namespace zorv::core {

// A connection whose bytes go out framed and sealed over another and come in to be opened: what
// the encrypted outbounds share. With `datagrams`, every write is one frame and every read
// answers one.
class SealedConn : public LayeredConn {
 public:
  boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override;
  boost::asio::awaitable<proxy::Written> write(std::span<const char> buf) override;
  Status shutdown_send() override;
  boost::asio::awaitable<Status> wait_readable() override;

 protected:
  SealedConn(std::unique_ptr<proxy::Conn> inner, bool datagrams)
      : LayeredConn(std::move(inner)), datagrams_(datagrams) {}

  // Appends the plain bytes of what came in to `out`, and with datagrams each one's end.
  virtual Status open(std::string_view in, std::string& out, std::vector<size_t>* ends) = 0;
  // Whether an unfinished frame is held: the stream ending then cuts it.
  virtual bool holdsPartial() const = 0;
  // Whether the peer has ended its stream inside the framing.
  virtual bool ended() const { return false; }
  virtual void seal(std::string_view plain, std::string& out) = 0;
  // The frame that ends the stream where the protocol has one.
  virtual void endFrame(std::string&) {}

 private:
  bool datagrams_;
  std::string pending_;
  size_t pos_ = 0;
  std::vector<size_t> ends_;
  size_t nextEnd_ = 0;
  std::string out_;
  std::optional<Error> readErr_;
};

}  // namespace zorv::core
