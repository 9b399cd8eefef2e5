#include "engine/proxy/api/api.h"

#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "engine/appproxy/mode.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"

namespace zorv::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Json = nlohmann::json;

// ---- request decoding ----------------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: "+" is a blank, "%XX" a byte; a malformed escape leaves the text as is.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `name` in the query, or empty.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = unescapeQuery(pair.substr(0, eq));
    if (key == name) {
      return eq == std::string_view::npos ? std::string{} : unescapeQuery(pair.substr(eq + 1));
    }
  }
  return {};
}

// Reads the first JSON value of the body; what follows it is not looked at. The error names
// the fault and its position only: bodies carry upstream passwords.
Result<Json> decodeFirstValue(const std::string& body) {
  if (trimSpace(body).empty()) return fail(Error("EOF"));
  std::istringstream in(body);
  Json j;
  try {
    in >> j;
  } catch (const Json::parse_error& e) {
    return fail(errorf("syntax error at byte {}", e.byte));
  }
  return j;
}

// An object member matched without regard to case; an exact match wins.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

Status requireObjectOrNull(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return fail(errorf("cannot decode a JSON {} into {}", j.type_name(), what));
}

Result<config::ProxyConfig> decodeProxy(const std::string& body) {
  auto j = decodeFirstValue(body);
  if (!j) return fail(j.error());
  if (auto ok = requireObjectOrNull(*j, "a proxy record"); !ok) return fail(ok.error());
  if (j->is_null()) return config::ProxyConfig{};
  return config::ProxyConfigFromJson(*j);
}

Result<std::vector<std::string>> decodeApps(const std::string& body) {
  auto j = decodeFirstValue(body);
  if (!j) return fail(j.error());
  if (auto ok = requireObjectOrNull(*j, "an application list"); !ok) return fail(ok.error());
  std::vector<std::string> apps;
  const Json* v = member(*j, "apps");
  if (v == nullptr || v->is_null()) return apps;
  if (!v->is_array()) return fail(Error("field apps: want an array"));
  for (const Json& name : *v) {
    if (!name.is_string()) return fail(Error("field apps: want texts"));
    apps.push_back(name.get<std::string>());
  }
  return apps;
}

// The "mode" member as raw JSON text without its surrounding double quotes, so a JSON string
// and a JSON number are both accepted.
Result<std::string> decodeMode(const std::string& body) {
  auto j = decodeFirstValue(body);
  if (!j) return fail(j.error());
  if (auto ok = requireObjectOrNull(*j, "a mode"); !ok) return fail(ok.error());
  const Json* v = member(*j, "mode");
  std::string raw = v == nullptr ? std::string{} : v->dump();
  size_t b = raw.find_first_not_of('"');
  size_t e = raw.find_last_not_of('"');
  raw = b == std::string::npos ? std::string{} : raw.substr(b, e - b + 1);
  if (raw.empty()) return fail(Error("mode is missing"));
  return raw;
}

Data portData(int port) { return Data{{"port", port}}; }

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
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.ends_with(']')) return false;
  std::string_view name(host.data(), colon);
  std::string_view portText(host.data() + colon + 1, host.size() - colon - 1);
  int p = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
  if (ec != std::errc{} || end != portText.data() + portText.size() || p != port) return false;
  if (equalFoldASCII(name, "localhost") || name == "[::1]") return true;
  boost::system::error_code bad;
  auto addr = asio::ip::make_address_v4(std::string(name), bad);
  return !bad && addr.is_loopback();
}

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
  const char* name = routeName(path);
  if (name == nullptr) return {notFound(), {}};

  // Browser pages never talk to this API: they carry an Origin or are cross-site fetches.
  if (!req.host || !hostAllowed(*req.host, listenPort) || req.origin ||
      (req.secFetchSite && *req.secFetchSite == "cross-site")) {
    return {respondErr(403, 1, "forbidden"), {}};
  }
  if (manager_ == nullptr) return {respondErr(503, 4, "manager not ready"), {}};

  try {
    return route(path, query, req);
  } catch (const std::exception& e) {
    log::Errorf("[api] {} panic:{}", name, e.what());
  } catch (...) {
    log::Errorf("[api] {} panic:{}", name, "unknown fault");
  }
  return {respondErr(500, 3, "internal error"), {}};
}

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
    int port = 0;
    std::string text = queryValue(query, "port");
    if (!text.empty()) {
      const char* first = text.data() + (text[0] == '+' ? 1 : 0);
      auto [end, ec] = std::from_chars(first, text.data() + text.size(), port);
      if (ec != std::errc{} || end != text.data() + text.size() || port < 1) {
        return {respondErr(400, 1, "invalid port"), {}};
      }
    }
    if (auto ok = m.Remove(port); !ok) {
      log::Errorf("[api] delete proxy port={} err: {}", port, ok.error());
      const std::string& t = ok.error().text();
      if (containsText(t, "does not exist") || containsText(t, "no active user")) {
        return {respondErr(404, 2, t), {}};
      }
      return {respondErr(500, 3, t), {}};
    }
    return {respondOK(nullptr), {}};
  }

  if (path == "/list_proxy") {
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
  // Handlers may wait on the manager's lock (port binding, the per-application engine), so they
  // run here and never on the io_context's threads.
  asio::thread_pool handlers{16};
  ~Serving() {
    handlers.stop();
    handlers.join();
  }
};

ApiServer::~ApiServer() = default;

namespace {

std::optional<std::string> header(const http::request<http::string_body>& r, http::field f) {
  auto it = r.find(f);
  if (it == r.end()) return std::nullopt;
  return std::string(it->value());
}

asio::awaitable<void> serveConnection(ApiServer& server, std::shared_ptr<void> keep,
                                      asio::thread_pool& pool, tcp::socket socket, int listenPort) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxBodyBytes);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) {
      Answer a = respondErr(413, 1, "request body too large");
      http::response<http::string_body> res{http::status::payload_too_large, 11};
      res.set(http::field::content_type, a.contentType);
      res.body() = a.body;
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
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

    Handled h = co_await asio::co_spawn(
        pool, [&]() -> asio::awaitable<Handled> { co_return server.handle(r, listenPort); },
        asio::use_awaitable);

    http::response<http::string_body> res{static_cast<http::status>(h.answer.status),
                                          req.version()};
    res.set(http::field::content_type, h.answer.contentType);
    if (h.answer.status == 404) res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(h.answer.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (h.after) h.after();
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  (void)keep;
}

asio::awaitable<void> acceptLoop(ApiServer& server, std::shared_ptr<void> keep,
                                 asio::thread_pool& pool, tcp::acceptor acceptor, int port) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(),
                   serveConnection(server, keep, pool, std::move(socket), port), asio::detached);
  }
}

}  // namespace

void ApiServer::Start(const asio::any_io_executor& ex) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Errorf("[api] failed to listen on :0 {}", ec.message());
    return;
  }
  auto local = acceptor.local_endpoint();
  port_ = local.port();
  log::Infof("[api] listening on {}:{}", local.address().to_string(), local.port());
  std::fprintf(stderr, "local_http_port=%d\n", local.port());
  std::fflush(stderr);

  serving_ = std::make_shared<Serving>();
  asio::co_spawn(ex, acceptLoop(*this, serving_, serving_->handlers, std::move(acceptor), port_),
                 asio::detached);
}

std::unique_ptr<ApiServer> NewApiServer() { return std::make_unique<ApiServer>(); }

}  // namespace zorv::api
