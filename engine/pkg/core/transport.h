#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/common/error.h"
#include "engine/pkg/core/config.h"
#include "engine/proxy/conn.h"

namespace zorv::core {

// A connection that passes everything to the one beneath; protocol connections override what
// they change.
class LayeredConn : public proxy::Conn {
 public:
  explicit LayeredConn(std::unique_ptr<proxy::Conn> inner) : inner_(std::move(inner)) {}
  ~LayeredConn() override = default;

  boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
    return inner_->read_some(buf);
  }
  boost::asio::awaitable<proxy::Written> write(std::span<const char> buf) override {
    return inner_->write(buf);
  }
  Status shutdown_send() override { return inner_->shutdown_send(); }
  void close() override { inner_->close(); }
  std::string local_endpoint() const override { return inner_->local_endpoint(); }
  std::string remote_endpoint() const override { return inner_->remote_endpoint(); }
  void set_read_deadline(proxy::Deadline d) override { inner_->set_read_deadline(d); }
  void set_write_deadline(proxy::Deadline d) override { inner_->set_write_deadline(d); }
  void set_keep_alive() override { inner_->set_keep_alive(); }

 protected:
  proxy::Conn& inner() { return *inner_; }

 private:
  std::unique_ptr<proxy::Conn> inner_;
};

// Puts the outbound's transport on a connection that reaches `server`: TLS when asked for (the
// system's trusted roots and the extra CA file of the settings, the certificate checked against
// the server name, which also goes out as SNI), then WebSocket when asked for (one binary
// message per write). Plain TCP answers the connection itself.
boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> WrapTransport(
    std::unique_ptr<proxy::Conn> conn, const StreamSettings& stream, const ServerEndpoint& server);

}  // namespace zorv::core
