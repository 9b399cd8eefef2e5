#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <string_view>

#include "engine/common/error.h"
#include "engine/proxy/httpserver.h"
#include "engine/proxy/socks5server.h"
#include "engine/proxy/tunnelmanager.h"

namespace zorv::proxy {

// One local port offering one upstream to SOCKS5 and HTTP clients on the same socket.
class ProxyInstance {
 public:
  explicit ProxyInstance(ProxyConfigPtr targetProxy, int port = 0);
  ProxyInstance(const ProxyInstance&) = delete;
  ProxyInstance& operator=(const ProxyInstance&) = delete;
  ~ProxyInstance();

  // Listens on IPv4 at the bind address ("127.0.0.1:0" for a port the system chooses; its
  // host with the instance's port when that is set) and starts accepting.
  Status Start(std::string_view bindAddr);
  // Stops accepting and waits for the accept task; connections being served go on.
  void Stop();

  int Port() const { return port_.load(); }
  const ProxyConfigPtr& TargetProxy() const { return targetProxy_; }

 private:
  asio::awaitable<void> acceptLoop();
  // Until the descriptors a reserve keeps for the rest of the engine are free again.
  asio::awaitable<void> waitForDescriptors();

  std::atomic<int> port_;
  ProxyConfigPtr targetProxy_;
  // Taking clients until Stop: the upstream connections readied for its next clients end then.
  std::shared_ptr<const void> open_;
  std::shared_ptr<asio::ip::tcp::acceptor> listener_;
  // Ends the accept loop's wait for descriptors: cancelled when they are free, or by Stop.
  std::shared_ptr<asio::steady_timer> resume_;
  std::shared_ptr<Socks5Server> socks5_;
  std::shared_ptr<HttpServer> http_;
  std::atomic<bool> stopCh_{false};
  std::future<void> wg_;
};

}  // namespace zorv::proxy
