#include "engine/pkg/core/transport.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <mutex>

#include "engine/common/settings.h"
#include "engine/proxy/directdial.h"

namespace zorv::core {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using proxy::Conn;
using ConnResult = Result<std::unique_ptr<Conn>>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

error_code asioCodeOf(const Error& e) {
  if (is(e, proxy::ErrEOF)) return asio::error::eof;
  if (is(e, proxy::ErrTimeout)) return asio::error::timed_out;
  return asio::error::connection_reset;
}

// A Conn seen as an Asio stream, so that the TLS and WebSocket layers can sit on any connection:
// a socket, or a tunnel through earlier hops.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = ConnStream;

  ConnStream(std::unique_ptr<Conn> conn, executor_type ex)
      : conn_(std::move(conn)), ex_(std::move(ex)) {}
  executor_type get_executor() const { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  Conn& conn() { return *conn_; }
  const Conn& conn() const { return *conn_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          if (b.size() == 0) {
            asio::post(ex_, [h = std::move(handler)]() mutable { h(error_code{}, 0); });
            return;
          }
          asio::co_spawn(ex_, conn_->read_some(std::span(static_cast<char*>(b.data()), b.size())),
                         [h = std::move(handler)](std::exception_ptr e, Result<size_t> n) mutable {
                           if (e) return h(asio::error::connection_reset, 0);
                           if (!n) return h(asioCodeOf(n.error()), 0);
                           h(error_code{}, *n);
                         });
        },
        token, firstOf(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, asio::const_buffer b) {
          asio::co_spawn(ex_, conn_->write(std::span(static_cast<const char*>(b.data()), b.size())),
                         [h = std::move(handler)](std::exception_ptr e, proxy::Written w) mutable {
                           if (e) return h(asio::error::connection_reset, 0);
                           if (!w.status) return h(asioCodeOf(w.status.error()), w.n);
                           h(error_code{}, w.n);
                         });
        },
        token, firstOf(buffers));
  }

 private:
  // The layers above write one buffer at a time, or a short header before a payload: taking the
  // first keeps each write one write of the connection beneath.
  template <class Buffers>
  static auto firstOf(const Buffers& buffers) {
    return *asio::buffer_sequence_begin(buffers);
  }

  std::unique_ptr<Conn> conn_;
  executor_type ex_;
};

// What WebSocket's timeouts close.
[[maybe_unused]] void beast_close_socket(ConnStream& s) { s.conn().close(); }

// WebSocket's closing handshake ends with the connection beneath simply closed.
[[maybe_unused]] void teardown(boost::beast::role_type, ConnStream& s, error_code& ec) {
  s.conn().close();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, ConnStream& s, Handler&& handler) {
  s.conn().close();
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}

// One client context for the process, rebuilt only when the extra CA file setting changes.
Result<std::shared_ptr<ssl::context>> clientContext() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> ctx;
  static std::string loadedFile;
  const std::string& extra = settings().extraCAFile;
  std::lock_guard lock(mu);
  if (ctx && loadedFile == extra) return ctx;
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  c->set_default_verify_paths(ec);
  if (ec) return fail(errorf("load system CA store: {}", ec.message()));
  // The file's name is a setting, which never appears in a log line.
  if (!extra.empty() && (c->load_verify_file(extra, ec), ec)) {
    return fail(errorf("load extra CA file: {}", ec.message()));
  }
  c->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  ctx = std::move(c);
  loadedFile = extra;
  return ctx;
}

class TlsConn final : public Conn {
 public:
  TlsConn(std::shared_ptr<ssl::context> ctx, ConnStream s)
      : ctx_(std::move(ctx)), s_(std::move(s), *ctx_) {}

  asio::awaitable<Status> handshake(const std::string& name, const std::vector<std::string>& alpn) {
    SSL* ssl = s_.native_handle();
    error_code ec;
    bool isIP = (asio::ip::make_address(name, ec), !ec);
    if (!isIP && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      co_return fail(Error("tls: set server name"));
    }
    s_.set_verify_callback(ssl::host_name_verification(name));
    if (!alpn.empty()) {
      std::string wire;
      for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
      if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
        co_return fail(Error("tls: set alpn"));
      }
    }
    auto [hec] = co_await s_.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return fail(errorf("tls handshake: {}", hec.message()));
    co_return Status{};
  }

  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      co_return fail(Error(proxy::ErrEOF));
    }
    if (ec) co_return fail(errorf("tls read: {}", ec.message()));
    co_return n;
  }
  asio::awaitable<proxy::Written> write(std::span<const char> buf) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return proxy::Written{n, fail(errorf("tls write: {}", ec.message()))};
    co_return proxy::Written{n, {}};
  }
  // No wait_readable of its own: records already taken off the socket may wait undecrypted in
  // the TLS layer's buffers, where the socket's readiness cannot tell of them.
  //
  // A TLS close ends both directions at the servers the core talks to, so a half-close is not
  // passed on; the relay's idle limit ends the connection instead.
  Status shutdown_send() override { return {}; }
  void close() override { s_.next_layer().conn().close(); }
  std::string local_endpoint() const override { return s_.next_layer().conn().local_endpoint(); }
  std::string remote_endpoint() const override { return s_.next_layer().conn().remote_endpoint(); }
  void set_read_deadline(proxy::Deadline d) override {
    s_.next_layer().conn().set_read_deadline(d);
  }
  void set_write_deadline(proxy::Deadline d) override {
    s_.next_layer().conn().set_write_deadline(d);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<ConnStream> s_;
};

class WsConn final : public Conn {
 public:
  explicit WsConn(ConnStream s) : ws_(std::move(s)) {
    ws_.binary(true);
    ws_.auto_fragment(false);
  }

  asio::awaitable<Status> handshake(const std::string& host, const std::string& path) {
    auto [ec] = co_await ws_.async_handshake(host, path, kTuple);
    if (ec) co_return fail(errorf("websocket handshake: {}", ec.message()));
    co_return Status{};
  }

  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
    while (true) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      if (ec == websocket::error::closed || ec == asio::error::eof) {
        co_return fail(Error(proxy::ErrEOF));
      }
      if (ec) co_return fail(errorf("websocket read: {}", ec.message()));
      // An empty message carries nothing; a read answers at least one byte.
      if (n > 0) co_return n;
    }
  }
  asio::awaitable<proxy::Written> write(std::span<const char> buf) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return proxy::Written{n, fail(errorf("websocket write: {}", ec.message()))};
    co_return proxy::Written{n, {}};
  }
  // WebSocket has no half-close: its close frame ends both directions.
  Status shutdown_send() override { return {}; }
  void close() override { ws_.next_layer().conn().close(); }
  std::string local_endpoint() const override { return ws_.next_layer().conn().local_endpoint(); }
  std::string remote_endpoint() const override { return ws_.next_layer().conn().remote_endpoint(); }
  void set_read_deadline(proxy::Deadline d) override {
    ws_.next_layer().conn().set_read_deadline(d);
  }
  void set_write_deadline(proxy::Deadline d) override {
    ws_.next_layer().conn().set_write_deadline(d);
  }

 private:
  websocket::stream<ConnStream> ws_;
};

}  // namespace

asio::awaitable<ConnResult> WrapTransport(std::unique_ptr<Conn> conn, const StreamSettings& stream,
                                          const ServerEndpoint& server) {
  auto ex = co_await asio::this_coro::executor;
  if (!stream.tls && stream.transport == StreamSettings::Transport::Tcp) co_return std::move(conn);
  // A server that takes the connection and never answers must not hold it forever.
  conn->set_deadline(std::chrono::steady_clock::now() + proxy::HandshakeTimeout());
  if (stream.tls) {
    auto ctx = clientContext();
    if (!ctx) {
      conn->close();
      co_return fail(ctx.error());
    }
    auto tls = std::make_unique<TlsConn>(std::move(*ctx), ConnStream(std::move(conn), ex));
    const std::string& name = stream.serverName.empty() ? server.address : stream.serverName;
    if (auto st = co_await tls->handshake(name, stream.alpn); !st) {
      tls->close();
      co_return fail(st.error());
    }
    conn = std::move(tls);
  }
  if (stream.transport == StreamSettings::Transport::Ws) {
    auto ws = std::make_unique<WsConn>(ConnStream(std::move(conn), ex));
    const std::string& host = stream.wsHost.empty() ? server.address : stream.wsHost;
    if (auto st = co_await ws->handshake(host, stream.wsPath); !st) {
      ws->close();
      co_return fail(st.error());
    }
    conn = std::move(ws);
  }
  conn->set_deadline(std::nullopt);
  co_return std::move(conn);
}

}  // namespace zorv::core
