#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/pkg/core/core.h"
#include "engine/pkg/core/dial.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/conn.h"
#include "engine/proxy/tunnelmanager.h"

namespace zorv::vv {

// One node configuration for the next connection, or empty when none is held.
using BaseConfigSource = std::function<std::string()>;
// Replaces where newEngine takes its node from; none means the remote-configuration manager.
void SetBaseConfigSource(BaseConfigSource source);

// One running core instance, for one connection.
class Engine final : public proxy::Dialer {
 public:
  explicit Engine(std::shared_ptr<core::Instance> instance) : instance_(std::move(instance)) {}

  boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> Dial(
      std::string_view network, std::string_view address) override;
  std::string String() const override;
  // Readies the route's hops for the next TCP Dial, where the core can (see PrepareStream).
  boost::asio::awaitable<bool> Prepare() override;
  const std::shared_ptr<core::Instance>& instance() const { return instance_; }

 private:
  std::shared_ptr<core::Instance> instance_;
  std::optional<core::PreparedStream> prepared_;
  std::string proxyKey_ = "***";
};

// The connection Dial answers; its first close also ends the core instance.
class engineConn final : public proxy::Conn {
 public:
  engineConn(std::unique_ptr<proxy::Conn> conn, std::function<void()> closeInstance)
      : conn_(std::move(conn)), closeInstance_(std::move(closeInstance)) {}
  ~engineConn() override { close(); }

  boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
    return conn_->read_some(buf);
  }
  boost::asio::awaitable<proxy::Written> write(std::span<const char> buf) override {
    return conn_->write(buf);
  }
  Status shutdown_send() override { return conn_->shutdown_send(); }
  void close() override;
  std::string local_endpoint() const override { return conn_->local_endpoint(); }
  std::string remote_endpoint() const override { return conn_->remote_endpoint(); }
  void set_read_deadline(proxy::Deadline d) override { conn_->set_read_deadline(d); }
  void set_write_deadline(proxy::Deadline d) override { conn_->set_write_deadline(d); }
  void set_keep_alive() override { conn_->set_keep_alive(); }
  boost::asio::awaitable<Status> wait_readable() override { return conn_->wait_readable(); }
  proxy::TcpConn* plain_tcp() override { return conn_->plain_tcp(); }

 private:
  std::unique_ptr<proxy::Conn> conn_;
  std::function<void()> closeInstance_;
  std::atomic<bool> instanceClosed_{false};
};

// Starts a core instance on a node picked for this connection, chained to `upstream` when given.
Result<std::unique_ptr<Engine>> newEngine(const config::ProxyConfig* upstream);

// Silences the core's log and makes newEngine the data path's proxy core; called at start-up.
void InstallCoreEngine();

}  // namespace zorv::vv
