#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/common/error.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/api/response.h"
#include "engine/proxy/config/proxyconfig.h"

namespace zorv::api {

struct ProxyMapping {
  int Port = 0;
  config::ProxyConfig Proxy;
};

struct TunState {
  bool enabled = false;
  std::string name;
};

// What the control API needs of the proxy manager.
class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  virtual std::string ActiveUser() = 0;
  virtual Result<int> Add(const config::ProxyConfig& proxy) = 0;
  virtual std::vector<ProxyMapping> List(const std::string& host) = 0;
  virtual Result<std::vector<std::string>> ListAppWhitelist() = 0;
  virtual Status Remove(int port) = 0;
  virtual Result<int> SetAppProxy(const config::ProxyConfig& proxy) = 0;
  virtual Result<int> SetAppProxyApps(const std::vector<std::string>& apps) = 0;
  virtual Result<int> SetProxyMode(const std::string& mode) = 0;
  virtual void Shutdown() = 0;
  virtual Status StopAppProxy() = 0;
  virtual Status SwitchUser(const std::string& user) = 0;
  virtual traffic::Stats TrafficStats() = 0;
  virtual Result<TunState> TunEnabled() = 0;
};

// A request as the routes see it.
struct Request {
  std::string target;  // path and query
  std::string body;
  // Headers the guards look at; absent when the request has none.
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> secFetchSite;
};

struct Handled {
  Answer answer;
  // Runs once the answer has been written (the shutdown of "/shutdown").
  std::function<void()> after;
};

inline constexpr size_t kMaxBodyBytes = 64 * 1024;

class ApiServer {
 public:
  ApiServer() = default;
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  ~ApiServer();

  void SetManager(ProxyManager* manager) { manager_ = manager; }

  // Listens on 127.0.0.1:0, announces "local_http_port=<port>" on standard error and serves on
  // `ex`. A failure to listen is logged and the engine goes on without a control API.
  void Start(const boost::asio::any_io_executor& ex);

  // The listening port once started, else 0.
  int port() const { return port_.load(); }

  // Answers one request; `listenPort` is the port the Host header must name.
  Handled handle(const Request& req, int listenPort);

 private:
  Handled route(const std::string& path, const std::string& query, const Request& req);

  ProxyManager* manager_ = nullptr;
  std::atomic<int> port_{0};

 public:
  struct Serving;

 private:
  std::shared_ptr<Serving> serving_;
};

std::unique_ptr<ApiServer> NewApiServer();

}  // namespace zorv::api
