#pragma once

// The local relay that diverted connections are rewritten to. It serves only connections the
// packet path sent here (a flow entry under the client's port, and no real local socket that
// connected to the relay itself), dials the target through the upstream or straight, and
// serves the proxy requests of programs that talk to a proxy themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/appproxy/directclient.h"
#include "engine/appproxy/fakedns/fakedns.h"
#include "engine/appproxy/flow/flow.h"
#include "engine/appproxy/options.h"
#include "engine/appproxy/proc/procsys.h"
#include "engine/appproxy/proc/socktable.h"
#include "engine/appproxy/route.h"
#include "engine/appproxy/tasks.h"
#include "engine/proxy/conn.h"
#include "engine/proxy/httpproxy.h"

namespace zorv::appproxy {

class Relay {
 public:
  virtual ~Relay() = default;
  virtual uint16_t Port() const = 0;
  virtual void Update(DialFunc dial, uint32_t proxyIP, uint16_t proxyPort) = 0;
  // Closes the listener and waits until the accept loop has ended.
  virtual void CloseListener() = 0;
  // Once the task group is stopping: closes the connections still being set up (awaiting their
  // entry or request, dialling) and waits until none is. Those already copying go on, and touch
  // nothing of the context any more.
  virtual void EndSetups() = 0;
  // How many relayed connections are copying.
  virtual size_t Copying() const = 0;
  // Closes every relayed connection; their tasks end soon after (the task group waits).
  virtual void CloseConnections() = 0;
};

struct RelayContext {
  flow::Table& flows;
  fakedns::Map& fake;
  TaskGroup& tasks;
  DialFunc dial;
  uint32_t proxyIP = 0;  // host order; 0 when the upstream's host did not resolve
  uint16_t proxyPort = 0;
  // Whether a system proxy listens at the address (host order) and port; none: no system proxy.
  std::function<bool(uint32_t, uint16_t)> sysProxyHas = nullptr;
  proc::SocketTables& sockets = proc::systemSocketTables();
  proc::ProcessTable& processes = proc::systemProcessTable();
  const RoutePolicy& policy = systemRoutePolicy();
  // Whether a program's own socket connected from the address and port (host order) to the
  // relay's port itself.
  std::function<bool(uint32_t, uint16_t, uint16_t)> directClient = localSocketConnected;
  // How long the first bytes of a connection without a domain are awaited for its name.
  std::chrono::milliseconds sniffWait{2000};
};

// A relay listening on 127.0.0.1 at a port of the system's choice.
Result<std::unique_ptr<Relay>> startRelay(RelayContext ctx);

// Keeps a stopped engine's relay, and the task group its connections run on, until the last of
// its copying connections has ended; those still copying when the process exits are closed.
void KeepUntilCopied(std::shared_ptr<Relay> relay, std::shared_ptr<TaskGroup> tasks);

// A proxy request read from a program that talks to a proxy itself.
struct ProxyRequest {
  std::string host{};  // a domain, an IPv4 or an IPv6 literal
  uint16_t port = 0;
  std::string okReply{};    // to the program once the target is connected
  std::string failReply{};  // to the program when the target is refused or unreachable
  // An absolute-form HTTP request: its head in origin form for the target, and the request
  // whose body follows it. One exchange only.
  std::optional<std::string> forward{};
  std::shared_ptr<proxy::HttpRequest> request{};
};

// Reads a SOCKS4, SOCKS4a, SOCKS5 or HTTP proxy request from `c`, answering the handshake
// steps it needs (SOCKS5 method choice, refusals).
boost::asio::awaitable<Result<ProxyRequest>> readProxyRequest(proxy::ConnWithReader& c);

// "HTTP 代理端口无效" when the port is not 1 to 65535; `fallback` when there is none.
Result<std::pair<std::string, uint16_t>> splitHost(std::string_view target, uint16_t fallback);

}  // namespace zorv::appproxy
