#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/conn.h"
#include "engine/proxy/tunnelmanager.h"

namespace zorv::proxy {

// A request head larger than this is refused.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

inline constexpr ErrorId ErrHeadTooLarge{"request head too large"};

// Header names compare without regard to case.
bool headerNameIs(std::string_view name, std::string_view want);

// A plain request is served as one exchange: the server is asked to end the connection after
// its answer; one that keeps it all the same is let go where its answer's framing ends. The
// client's own connection-level headers are not passed on.
inline constexpr std::string_view kConnectionClose = "Connection: close\r\n";
bool isConnectionHeader(std::string_view name);

// One HTTP/1.x request read from a client; its body is read on demand.
class HttpRequest {
 public:
  HttpRequest();
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();

  std::string method;
  std::string target;  // the raw request target
  // The URL's parts: scheme and host of an absolute-form target (host alone for CONNECT),
  // then the path as written and the query.
  std::string urlScheme;
  std::string urlHost;
  std::string urlPath;
  std::optional<std::string> urlQuery;
  // Every header as received, Host included, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;

  // The URL's host when it has one, else the Host header.
  std::string Host() const;
  // The URL as text: scheme "://" host path ["?" query].
  std::string URLString() const;
  bool hasBody() const;

  // Writes the body as the request framed it: as received when its length was given, in
  // chunked coding when it came chunked.
  using WriteFunc = std::function<asio::awaitable<Written>(std::span<const char>)>;
  asio::awaitable<Status> writeBody(const WriteFunc& w);

  struct Parser;

 private:
  friend asio::awaitable<Result<HttpRequest>> ReadRequest(ConnWithReader& r, size_t headLimit);
  std::unique_ptr<Parser> parser_;
  ConnWithReader* reader_ = nullptr;
};

// Reads one request head; ErrHeadTooLarge past `headLimit` bytes.
asio::awaitable<Result<HttpRequest>> ReadRequest(ConnWithReader& r,
                                                 size_t headLimit = kMaxRequestHead);

// Where the answer to one request ends, read from its framing (interim 1xx answers, then the
// final one's Content-Length or chunks; no body after HEAD, 204 or 304). An answer whose framing
// does not parse, or that has none, ends only with the connection.
// The client's connection ends with the answer, so a final answer that would let the client send
// more on it is told to say "Connection: close": a request the client sent behind the first is
// then known to it as unanswered, not lost.
class HttpAnswerEnd final : public AnswerEnd {
 public:
  explicit HttpAnswerEnd(std::string_view requestMethod);
  ~HttpAnswerEnd() override;
  std::string_view take(std::span<const char> b) override;
  bool ended() const override { return ended_; }

  struct Parser;

 private:
  bool head_;
  std::unique_ptr<Parser> parser_;
  // Bytes not parsed yet: of a head still incomplete, held back; of a chunk line, passed on.
  std::string pending_;
  bool headHeld_ = false;
  // What take passes on when it is not a piece of the bytes given.
  std::string out_;
  bool ended_ = false;
  bool untilClose_ = false;
};

// The HTTP CONNECT client, over any connection to an HTTP proxy.
std::string buildHTTPConnectRequest(const config::ProxyConfig& proxy, std::string_view target);
asio::awaitable<Status> writeHTTPConnect(Conn& c, const config::ProxyConfig& proxy,
                                         std::string_view target);
// Reads the proxy's answer to CONNECT; answers the bytes that came in behind its head.
asio::awaitable<Result<std::string>> readHTTPConnectResponse(Conn& c);
// CONNECT over `c` to `target`; the answer delivers what the proxy sent behind its head first.
// `c` is closed on failure.
asio::awaitable<Result<std::unique_ptr<Conn>>> httpConnect(std::unique_ptr<Conn> c,
                                                           const config::ProxyConfig& proxy,
                                                           std::string_view target);

// The request's head in absolute form for an HTTP upstream, with the upstream's login in place
// of any the client sent.
std::string proxyForwardHead(const HttpRequest& req, const config::ProxyConfig& proxy);
// That head, then the request's body.
asio::awaitable<Status> writeProxyForwardRequest(const HttpRequest::WriteFunc& w, HttpRequest& req,
                                                 const config::ProxyConfig& proxy);

// Reaches the HTTP upstream through the proxy core, then tunnels with CONNECT.
class HTTPTargetDialer final : public Dialer {
 public:
  HTTPTargetDialer(std::unique_ptr<Dialer> vless, ProxyConfigPtr proxy)
      : vless_(std::move(vless)), proxy_(std::move(proxy)) {}
  asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string_view network,
                                                      std::string_view address) override;
  std::string String() const override;
  // A connection to the HTTP upstream itself.
  asio::awaitable<Result<std::unique_ptr<Conn>>> DialProxy();

 private:
  std::unique_ptr<Dialer> vless_;
  ProxyConfigPtr proxy_;
};

std::unique_ptr<HTTPTargetDialer> NewHTTPTargetDialer(std::unique_ptr<Dialer> vless,
                                                      ProxyConfigPtr proxy);

}  // namespace zorv::proxy
