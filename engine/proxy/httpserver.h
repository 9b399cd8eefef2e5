#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/proxy/conn.h"
#include "engine/proxy/httpproxy.h"
#include "engine/proxy/tunnelmanager.h"

namespace zorv::proxy {

// Canned replies, each written whole before the connection closes.
inline constexpr std::string_view kBlockedConnectResponse =
    "HTTP/1.1 403 Forbidden\r\nServer: brisnet/2.0\r\n\r\n";
inline constexpr std::string_view kBlockedResponse =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nAccess Denied";
inline constexpr std::string_view kBadGatewayResponse =
    "HTTP/1.1 502 Bad Gateway\r\nServer: brisnet/2.0\r\n\r\n";
inline constexpr std::string_view kConnectEstablishedResponse =
    "HTTP/1.1 200 Connection Established\r\nServer: halvnet/2.0\r\n\r\n";
// The connection ends after it, and a client that sent more behind the request must know.
inline constexpr std::string_view kBadRequestResponse =
    "HTTP/1.1 400 Bad Request\r\nServer: brisnet/2.0\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";

// The HTTP proxy side of a local port: one request per client connection.
class HttpServer {
 public:
  explicit HttpServer(ProxyConfigPtr targetProxy)
      : targetProxy_(targetProxy), tunnelManager_(NewTunnelManager(targetProxy)) {}

  asio::awaitable<void> Serve(ConnWithReader& c) const;

 private:
  // Reads and answers one request; the tunnel when it is a CONNECT that may begin relaying.
  asio::awaitable<std::optional<Tunnel>> open(ConnWithReader& c) const;
  asio::awaitable<void> handleConnect(ConnWithReader& client, Conn& upstream) const;
  asio::awaitable<void> handleHTTP(ConnWithReader& client, Conn& upstream, HttpRequest& req) const;
  asio::awaitable<void> forward(ConnWithReader& client, HttpRequest& req) const;

  ProxyConfigPtr targetProxy_;
  std::shared_ptr<TunnelManager> tunnelManager_;
};

// The request's host with the default port of its kind when it names none.
std::string defaultPortTarget(std::string_view host, bool isConnect);

// The request in origin form for the server itself: path and query as the target, the
// request's host in Host, the client's proxy headers left out, and "Connection: close" so that
// the answer ends with the connection.
std::string originRequestHead(const HttpRequest& req);

}  // namespace zorv::proxy
