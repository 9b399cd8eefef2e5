/*
 * Serves the control API of the proxy manager over HTTP on a loopback port that the system picks.
 * Start binds, prints the port and launches acceptLoop, which gives each connection a coroutine;
 * that one checks the peer, reads a request, runs ApiServer::handle on one of three thread pools
 * and writes the answer. handle vets path and headers, then route calls the manager and turns its
 * results into answers. Work that has to follow the answer, such as the shutdown, travels with it
 * as a function.
 */
#include "engine/proxy/api/api.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "engine/appproxy/mode.h"
#include "engine/common/backoff.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"
#include "engine/proxy/api/decode.h"
#include "engine/proxy/api/peercheck.h"

namespace zorv::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Json = nlohmann::json;

Data portData(int port) { return Data{{"port", port}}; }

// The status hangs on words in the error's text, so rewording such an error changes what clients
// get. The first match wins: a text with both "no active user" and "invalid" gives 500, not 400.
Answer respondAppProxyErr(std::string_view action, const Error& err) {
  log::Errorf("[api] {} err: {}", action, err);
  const std::string& text = err.text();
  if (containsText(text, "no active user")) return respondErr(500, 3, text);
  for (std::string_view word : {"unsupported", "required", "invalid", "not configured"}) {
    if (containsText(text, word)) return respondErr(400, 1, text);
  }
  return respondErr(500, 3, fmt::format("failed to {}: {}", action, err));
}

// Only the loopback address or "localhost", with the listener's port, may be named: a page in
// a browser that rebinds a name of its own to 127.0.0.1 is refused.
bool hostAllowed(const std::string& host, int port) {
  // Splits at the last colon, since an IPv6 name has colons of its own. A text that ends in ']' is
  // such a name without a port and is refused.
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.ends_with(']')) return false;
  std::string_view name(host.data(), colon);
  std::string_view portText(host.data() + colon + 1, host.size() - colon - 1);
  int p = 0;
  // The rest must be the port number and nothing else: "8080x" leaves `end` short, and an empty
  // port is an error.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
  if (ec != std::errc{} || end != portText.data() + portText.size() || p != port) return false;
  if (equalFoldASCII(name, "localhost") || name == "[::1]") return true;
  boost::system::error_code bad;
  // Nothing is resolved here: a name other than localhost fails to parse as IPv4 and is refused.
  // The whole IPv4 loopback range passes.
  auto addr = asio::ip::make_address_v4(std::string(name), bad);
  return !bad && addr.is_loopback();
}

// The paths that handle lets through to route, with the names its log lines use. A path added here
// needs its own branch in route, because route takes whatever falls through its branches for a
// shutdown; poolFor may need it too.
const char* const kRouteNames[][2] = {
    {"/set_proxy", "SetProxy"},
    {"/del_proxy", "DeleteProxy"},
    {"/list_proxy", "ListProxy"},
    {"/switch_user", "SwitchUser"},
    {"/active_user", "ActiveUser"},
    {"/set_app_proxy", "SetAppProxy"},
    {"/set_app_proxy_apps", "SetAppProxyApps"},
    {"/set_proxy_mode", "SetProxyMode"},
    {"/list_app_whitelist", "ListAppWhitelist"},
    {"/tun_enabled", "TunEnabled"},
    {"/stop_app_proxy", "StopAppProxy"},
    {"/traffic_stats", "TrafficStats"},
    {"/shutdown", "Shutdown"},
};

const char* routeName(const std::string& path) {
  for (const auto& r : kRouteNames) {
    if (path == r[0]) return r[1];
  }
  return nullptr;
}

Answer notFound() { return Answer{404, "text/plain; charset=utf-8", "404 page not found\n"}; }

}  // namespace

// ---- routes --------------------------------------------------------------------------------

Handled ApiServer::handle(const Request& req, int listenPort) {
  std::string path = req.target, query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  // The order of the checks decides the answer: an unknown path gives 404 whatever its headers,
  // and a foreign page gets 403 without learning whether the manager is ready.
  const char* name = routeName(path);
  if (name == nullptr) return {notFound(), {}};

  // Browser pages never talk to this API: they carry an Origin or are cross-site fetches.
  if (!req.host || !hostAllowed(*req.host, listenPort) || req.origin ||
      (req.secFetchSite && *req.secFetchSite == "cross-site")) {
    return {respondErr(403, 1, "forbidden"), {}};
  }
  if (manager_ == nullptr) return {respondErr(503, 4, "manager not ready"), {}};

  // An exception that got past here would travel through co_spawn into serveConnection and end the
  // connection without an answer.
  try {
    return route(path, query, req);
  } catch (const std::exception& e) {
    log::Errorf("[api] {} panic:{}", name, e.what());
  } catch (...) {
    log::Errorf("[api] {} panic:{}", name, "unknown fault");
  }
  return {respondErr(500, 3, "internal error"), {}};
}

// Relies on handle having checked that manager_ is set and the path is known. Where a body fails
// to decode, the detail goes to the log and the client gets a fixed text.
Handled ApiServer::route(const std::string& path, const std::string& query, const Request& req) {
  ProxyManager& m = *manager_;

  if (path == "/set_proxy") {
    auto proxy = decodeProxy(req.body);
    if (!proxy) {
      log::Errorf("[api] failed decode err: {}", proxy.error());
      return {respondErr(400, 1, "invalid proxy format"), {}};
    }
    auto port = m.Add(*proxy);
    if (!port) {
      log::Errorf("[api] add proxy err: {}", port.error());
      return {respondErr(500, 3, fmt::format("failed to add proxy: {}", port.error())), {}};
    }
    return {respondOK(portData(*port)), {}};
  }

  if (path == "/del_proxy") {
    // With an empty value the port stays 0 and goes to Remove as that; a given one must be a
    // positive whole number.
    int port = 0;
    std::string text = queryValue(query, "port");
    if (!text.empty()) {
      // from_chars takes no leading '+', so one is stepped over: "+80" gives 80. "80x" leaves
      // `end` short of the text's end, and "0" or "-5" fails the last test.
      const char* first = text.data() + (text[0] == '+' ? 1 : 0);
      auto [end, ec] = std::from_chars(first, text.data() + text.size(), port);
      if (ec != std::errc{} || end != text.data() + text.size() || port < 1) {
        return {respondErr(400, 1, "invalid port"), {}};
      }
    }
    if (auto ok = m.Remove(port); !ok) {
      log::Errorf("[api] delete proxy port={} err: {}", port, ok.error());
      // Here too the error's wording picks the status: a port or user that isn't there gives 404,
      // other failures 500.
      const std::string& t = ok.error().text();
      if (containsText(t, "does not exist") || containsText(t, "no active user")) {
        return {respondErr(404, 2, t), {}};
      }
      return {respondErr(500, 3, t), {}};
    }
    return {respondOK(nullptr), {}};
  }

  if (path == "/list_proxy") {
    // Starts out as an array, since a default Data would be null and an empty list has to be
    // answered as [].
    Data list = Data::array();
    for (const auto& mapping : m.List(queryValue(query, "ip"))) {
      Data item;
      item["port"] = mapping.Port;
      item["proxy"] = config::ToJson(mapping.Proxy);
      list.push_back(std::move(item));
    }
    return {respondOK(list), {}};
  }

  if (path == "/switch_user") {
    std::string user = queryValue(query, "user_id");
    // The id reaches log lines and the store: refuse what could forge a line or be stored raw.
    if (!validUserID(user)) {
      // A refused id comes straight from the query, so it is logged through clipText; past the
      // check it is logged as it is.
      log::Errorf("[api] switch user={} err: invalid user_id", clipText(user));
      return {respondErr(400, 1, "invalid user_id"), {}};
    }
    if (auto ok = m.SwitchUser(user); !ok) {
      log::Errorf("[api] switch user={} err: {}", user, ok.error());
      return {respondErr(500, 3, ok.error().text()), {}};
    }
    return {respondOK(Data{{"user_id", user}}), {}};
  }

  if (path == "/active_user") return {respondOK(Data{{"user_id", m.ActiveUser()}}), {}};

  if (path == "/set_app_proxy") {
    auto proxy = decodeProxy(req.body);
    if (!proxy) {
      log::Errorf("[api] failed decode app proxy err: {}", proxy.error());
      return {respondErr(400, 1, "invalid proxy format"), {}};
    }
    auto port = m.SetAppProxy(*proxy);
    if (!port) return {respondAppProxyErr("set app proxy", port.error()), {}};
    return {respondOK(portData(*port)), {}};
  }

  if (path == "/set_app_proxy_apps") {
    auto apps = decodeApps(req.body);
    if (!apps) {
      log::Errorf("[api] failed decode app proxy apps err: {}", apps.error());
      return {respondErr(400, 1, "invalid apps format"), {}};
    }
    auto port = m.SetAppProxyApps(*apps);
    if (!port) return {respondAppProxyErr("set app proxy apps", port.error()), {}};
    return {respondOK(portData(*port)), {}};
  }

  if (path == "/set_proxy_mode") {
    auto mode = decodeMode(req.body);
    if (!mode) {
      log::Errorf("[api] failed decode proxy mode err: {}", mode.error());
      return {respondErr(400, 1, "invalid proxy mode"), {}};
    }
    auto port = m.SetProxyMode(*mode);
    if (!port) return {respondAppProxyErr("set proxy mode", port.error()), {}};
    Data data;
    // Answers with the mode as ParseMode gives it, which need not be the client's spelling; one it
    // doesn't parse becomes the empty string.
    data["mode"] = appproxy::ParseMode(*mode).value_or("");
    data["port"] = *port;
    return {respondOK(data), {}};
  }

  if (path == "/list_app_whitelist") {
    auto names = m.ListAppWhitelist();
    if (!names) return {respondAppProxyErr("list app whitelist", names.error()), {}};
    Data list = Data::array();
    for (const auto& n : *names) list.push_back(n);
    return {respondOK(list), {}};
  }

  if (path == "/tun_enabled") {
    auto tun = m.TunEnabled();
    if (!tun) {
      log::Errorf("[api] tun enabled err: {}", tun.error());
      return {respondErr(500, 3, tun.error().text()), {}};
    }
    Data data;
    data["enabled"] = tun->enabled;
    data["name"] = tun->name;
    return {respondOK(data), {}};
  }

  if (path == "/stop_app_proxy") {
    if (auto ok = m.StopAppProxy(); !ok) return {respondAppProxyErr("stop app proxy", ok.error()), {}};
    return {respondOK(nullptr), {}};
  }

  if (path == "/traffic_stats") {
    traffic::Stats s = m.TrafficStats();
    Data data;
    // The same four keys as in to_json for Stats, written out a second time.
    data["download_bytes_total"] = s.DownloadBytesTotal;
    data["upload_bytes_total"] = s.UploadBytesTotal;
    data["download_bytes_per_second"] = s.DownloadBytesPerSecond;
    data["upload_bytes_per_second"] = s.UploadBytesPerSecond;
    return {respondOK(data), {}};
  }

  // "/shutdown": the answer goes out first, then the manager ends the process.
  return {respondOK(nullptr), [&m] { m.Shutdown(); }};
}

// ---- serving -------------------------------------------------------------------------------

struct ApiServer::Serving {
  // Handlers may wait on the manager's lock (port binding, the per-application engine) or on
  // the remote configuration (a whitelist fetch of up to 30 s), so they never run on the
  // io_context's threads, and each kind has its own pool: routes that wait on neither must
  // answer while the others are stuck.
  asio::thread_pool manager{8};
  asio::thread_pool remote{16};
  asio::thread_pool quick{2};
  // All three pools are told to stop before the first join, so none goes on taking queued handlers
  // while another is waited for. A handler that is already running is still waited for.
  ~Serving() {
    for (auto* p : {&manager, &remote, &quick}) p->stop();
    for (auto* p : {&manager, &remote, &quick}) p->join();
  }
  // Looks at the raw target with the query cut off. Unknown paths land in the manager pool as
  // well, where handle answers 404. A route that may wait on a remote fetch has to be named here,
  // or it takes threads from the manager's eight.
  asio::thread_pool& poolFor(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/traffic_stats" || path == "/tun_enabled") return quick;
    if (path == "/set_app_proxy" || path == "/set_app_proxy_apps" || path == "/set_proxy_mode" ||
        path == "/list_app_whitelist")
      return remote;
    return manager;
  }
};

ApiServer::~ApiServer() = default;

namespace {

// Keeps an absent field apart from an empty one: handle refuses a request that carries an Origin,
// even an empty one.
std::optional<std::string> header(const http::request<http::string_body>& r, http::field f) {
  auto it = r.find(f);
  if (it == r.end()) return std::nullopt;
  return std::string(it->value());
}

// Passes both ends of the connection, addresses as host-order integers. An endpoint that can't be
// read, as when the peer has already gone, counts as foreign, and so does an address that isn't
// IPv4.
bool fromOwnUser(const tcp::socket& socket) {
  boost::system::error_code ec1, ec2;
  auto peer = socket.remote_endpoint(ec1);
  auto local = socket.local_endpoint(ec2);
  if (ec1 || ec2 || !peer.address().is_v4() || !local.address().is_v4()) return false;
  return peerIsOwnUser(peer.address().to_v4().to_uint(), peer.port(),
                       local.address().to_v4().to_uint(), local.port());
}

// An answer after which the connection closes.
asio::awaitable<void> writeLast(beast::tcp_stream& stream, Answer a) {
  // 11 is Beast's notation for HTTP/1.1; it is fixed because no parsed request is at hand to take
  // the version from.
  http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
  res.set(http::field::content_type, a.contentType);
  res.body() = std::move(a.body);
  res.keep_alive(false);
  res.prepare_payload();
  // as_tuple turns a write error into a value, dropped here because the connection ends either
  // way.
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

// Handles one request at a time. The coroutine holds a share of `pools`, so they live as long as
// the connection; `server` is a plain reference and has to outlive it.
asio::awaitable<void> serveConnection(ApiServer& server, std::shared_ptr<ApiServer::Serving> pools,
                                      tcp::socket socket, int listenPort) {
  beast::tcp_stream stream(std::move(socket));
  if (!fromOwnUser(stream.socket())) {
    // Refused before the request is read: nothing another user sends is ever parsed.
    co_await writeLast(stream, respondErr(403, 1, "forbidden"));
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  // Stays outside the loop because a read can bring in the start of the next request, which must
  // be kept. The parser serves a single message and is made anew.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxBodyBytes);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // Of the read errors, an oversized body alone gets an answer; a closed peer or a header above
    // 16 KiB ends the loop silently. The rest of the body is still unread, so the connection can't
    // carry another request.
    if (ec == http::error::body_limit) {
      co_await writeLast(stream, respondErr(413, 1, "request body too large"));
      break;
    }
    if (ec) break;
    auto req = parser.release();

    Request r;
    r.target = std::string(req.target());
    r.body = std::move(req.body());
    r.host = header(req, http::field::host);
    r.origin = header(req, http::field::origin);
    if (auto it = req.find("Sec-Fetch-Site"); it != req.end()) r.secFetchSite = std::string(it->value());

    // Runs handle on the pool for this route and resumes on the connection's executor with the
    // result. The lambda may capture by reference because this coroutine, and `r` with it, stays
    // suspended until handle is done.
    Handled h = co_await asio::co_spawn(
        pools->poolFor(r.target),
        [&]() -> asio::awaitable<Handled> { co_return server.handle(r, listenPort); },
        asio::use_awaitable);

    http::response<http::string_body> res{static_cast<http::status>(h.answer.status),
                                          req.version()};
    res.set(http::field::content_type, h.answer.contentType);
    // Covers both an unknown path and a failed /del_proxy.
    if (h.answer.status == 404) res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(h.answer.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    // Runs once the write has ended, even with an error: a client that hangs up early doesn't
    // cancel the shutdown it asked for.
    if (h.after) h.after();
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(ApiServer& server, std::shared_ptr<ApiServer::Serving> pools,
                                 tcp::acceptor acceptor, int port) {
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // An aborted accept means the acceptor was closed, which ends the loop. Other errors, such
      // as running out of file descriptors, can pass, so the loop pauses and tries again instead
      // of spinning.
      if (ec == asio::error::operation_aborted) co_return;
      asio::steady_timer pause(acceptor.get_executor(), backoff.failed());
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.accepted();
    // Detached, so a slow client doesn't hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), serveConnection(server, pools, std::move(socket), port),
                   asio::detached);
  }
}

}  // namespace

void ApiServer::Start(const asio::any_io_executor& ex) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // Port 0 leaves the choice to the system. The real number is known after bind, from
  // local_endpoint, and is the one that hostAllowed compares the Host header with.
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if `ec` is still clear, so the first failure is the one logged. It isn't
  // passed on to the caller: Start returns with no loop running.
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Errorf("[api] failed to listen on :0 {}", ec.message());
    return;
  }
  auto local = acceptor.local_endpoint();
  port_ = local.port();
  log::Infof("[api] listening on {}:{}", local.address().to_string(), local.port());
  // The port changes from run to run, so it is printed in a fixed form on stderr and flushed at
  // once.
  std::fprintf(stderr, "local_http_port=%d\n", local.port());
  std::fflush(stderr);

  serving_ = std::make_shared<Serving>();
  // The loop gets its own share of the pools but the server by reference, so the server has to
  // outlive the loop and its connections.
  asio::co_spawn(ex, acceptLoop(*this, serving_, std::move(acceptor), port_), asio::detached);
}

std::unique_ptr<ApiServer> NewApiServer() { return std::make_unique<ApiServer>(); }

}  // namespace zorv::api
