#include "engine/proxy/httpserver.h"

#include <algorithm>
#include <cctype>

#include "engine/common/text.h"
#include "engine/log/logger.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/domainfilter.h"
#include "engine/proxy/filter/errors.h"
#include "engine/proxy/socks/hostname.h"

namespace zorv::proxy {
namespace {

asio::awaitable<Written> uploadWrite(Conn& upstream, std::span<const char> b) {
  auto w = traffic::UploadWriter(upstream);
  co_return co_await w.write(b);
}

asio::awaitable<Written> uploadNotingFailure(Conn& upstream, std::span<const char> b,
                                             bool& failed) {
  auto w = co_await uploadWrite(upstream, b);
  if (!w.status) failed = true;
  co_return w;
}

// Sends the body alongside the answer's copy. A server that stopped taking it may have answered
// already, so its answer is still carried; a body the client broke off or malformed ends the
// exchange, or the server would wait for the rest of it.
asio::awaitable<Status> sendBody(HttpRequest& req, Conn& client, Conn& upstream,
                                 std::string_view what) {
  bool upstreamFailed = false;
  HttpRequest::WriteFunc up = [&upstream, &upstreamFailed](std::span<const char> b) {
    return uploadNotingFailure(upstream, b, upstreamFailed);
  };
  auto st = co_await req.writeBody(up);
  if (!st) {
    log::Errorf("[HttpServer] Write {} error: {}", what, st.error());
    if (!upstreamFailed) {
      client.close();
      upstream.close();
    }
  }
  co_return st;
}

}  // namespace

std::string defaultPortTarget(std::string_view host, bool isConnect) {
  std::string target(host);
  if (target.find(':') == std::string::npos) target += isConnect ? ":443" : ":80";
  return target;
}

std::string originRequestHead(const HttpRequest& req) {
  std::string target = req.urlPath.empty() ? "/" : req.urlPath;
  if (req.urlQuery) target += "?" + *req.urlQuery;
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, target, req.Host());
  for (const auto& [name, value] : req.headers) {
    // The client's proxy login is for this port, never for the origin.
    if (headerNameIs(name, "Host") || headerNameIs(name, "Proxy-Connection") ||
        headerNameIs(name, "Proxy-Authorization") || isConnectionHeader(name))
      continue;
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += kConnectionClose;
  head += "\r\n";
  return head;
}

asio::awaitable<void> HttpServer::Serve(ConnWithReader& c) const {
  c.set_keep_alive();
  // The request and the setup's state are gone by the time a tunnel relays: an idle tunnel
  // keeps little.
  auto tunnel = co_await open(c);
  if (!tunnel) co_return;
  co_await handleConnect(c, *tunnel->conn);
  tunnel->conn->close();
}

asio::awaitable<std::optional<Tunnel>> HttpServer::open(ConnWithReader& c) const {
  const PeerText client{c};
  auto req = co_await ReadRequest(c);
  if (!req) {
    log::Debugf("[HttpServer] read request: {}", req.error());
    if (is(req.error(), ErrHeadTooLarge)) (void)co_await c.write_all(kBadRequestResponse);
    co_return std::nullopt;
  }
  bool isConnect = req->method == "CONNECT";
  auto blockedReply = isConnect ? kBlockedConnectResponse : kBlockedResponse;
  // Before the filter and before any dial: a host that is no name or address, or a target that
  // does not split into host and port, could slip past the whitelist or into an upstream's head.
  if (auto st = socks::CheckTarget(defaultPortTarget(req->Host(), isConnect)); !st) {
    log::Infof("[HttpServer] refused {} from {}", st.error(), client);
    (void)co_await c.write_all(kBadRequestResponse);
    co_return std::nullopt;
  }
  if (auto st = checkHTTPRequestHost(*req); !st) {
    log::Infof("[HttpServer] blocked domain={} from {}", httpRequestHost(*req), client);
    (void)co_await c.write_all(blockedReply);
    co_return std::nullopt;
  }
  if (targetProxy_->IsHTTP() && !isConnect) {
    co_await forward(c, *req);
    co_return std::nullopt;
  }
  std::string target = defaultPortTarget(req->Host(), isConnect);
  auto tunnel = co_await tunnelManager_->Connect(target);
  if (!tunnel) {
    if (is(tunnel.error(), filter::ErrDomainBlocked) || IsBlocked(tunnel.error())) {
      log::Infof("[HttpServer] blocked domain={} from {}", ExtractHost(target), client);
      (void)co_await c.write_all(blockedReply);
    } else {
      log::Errorf("[HttpServer] Connect to {} error: {}", target, tunnel.error());
      (void)co_await c.write_all(kBadGatewayResponse);
    }
    co_return std::nullopt;
  }
  log::Debugf("[HttpServer] {} <-> {} via {}", client, target, tunnel->description);
  if (isConnect) co_return std::move(*tunnel);
  co_await handleHTTP(c, *tunnel->conn, *req);
  tunnel->conn->close();
  co_return std::nullopt;
}

asio::awaitable<void> HttpServer::handleConnect(ConnWithReader& client, Conn& upstream) const {
  if (auto st = co_await client.write_all(kConnectEstablishedResponse); !st) {
    log::Errorf("[HttpServer] Write connect response error: {}", st.error());
    co_return;
  }
  // Through the buffered reader: bytes sent right behind the request are carried too.
  co_await Relay(client, upstream);
}

asio::awaitable<void> HttpServer::handleHTTP(ConnWithReader& client, Conn& upstream,
                                             HttpRequest& req) const {
  std::string head = originRequestHead(req);
  if (auto st = (co_await uploadWrite(upstream, head)).status; !st) {
    log::Errorf("[HttpServer] Write request error: {}", st.error());
    co_return;
  }
  BodySender body = [&] { return sendBody(req, client, upstream, "request"); };
  HttpAnswerEnd answerEnd(req.method);
  if (auto copied = co_await RelayResponse(client, upstream, body, {.answerEnd = &answerEnd});
      !copied)
    log::Debugf("[HttpServer] copy: {}", copied.error());
}

asio::awaitable<void> HttpServer::forward(ConnWithReader& client, HttpRequest& req) const {
  const PeerText from{client};
  auto tunnel = co_await tunnelManager_->ConnectHTTPForward();
  if (!tunnel) {
    log::Errorf("[HttpServer] Connect HTTP proxy error: {}", tunnel.error());
    (void)co_await client.write_all(kBadGatewayResponse);
    co_return;
  }
  auto& upstream = *tunnel->conn;
  log::Debugf("[HttpServer] {} forward via {}", from, tunnel->description);
  std::string head = proxyForwardHead(req, *targetProxy_);
  if (auto st = (co_await uploadWrite(upstream, head)).status; !st) {
    log::Errorf("[HttpServer] Write forward request error: {}", st.error());
    upstream.close();
    co_return;
  }
  BodySender body = [&] { return sendBody(req, client, upstream, "forward request"); };
  HttpAnswerEnd answerEnd(req.method);
  if (auto copied = co_await RelayResponse(client, upstream, body, {.answerEnd = &answerEnd});
      !copied)
    log::Debugf("[HttpServer] forward copy: {}", copied.error());
  upstream.close();
}

}  // namespace zorv::proxy
