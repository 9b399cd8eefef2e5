#include "engine/pkg/core/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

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

// A failure of the connection beneath in the words the Asio layers give it, the cause kept.
Error beneathError(const Error& e, std::string_view context) {
  return wrapAs(fmt::format("{}: {}", context, asioCodeOf(e).message()), e);
}

// A Conn seen as an Asio stream, so that the WebSocket layer can sit on any connection: a
// socket, TLS, or a tunnel through earlier hops.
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

// The sessions servers have handed out, one per server name, address and ALPN list, so that a
// later connection resumes rather than repeating the full handshake (the certificate chain is
// checked once per session). Shared by every data loop.
class SessionCache {
 public:
  static constexpr size_t kMaxSessions = 128;

  ~SessionCache() {
    for (auto& [_, s] : sessions_) SSL_SESSION_free(s.session);
  }
  // A reference the caller frees, or null.
  SSL_SESSION* get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    it->second.used = ++clock_;
    SSL_SESSION_up_ref(it->second.session);
    return it->second.session;
  }
  // Takes the caller's reference.
  void put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mu_);
    auto [it, added] = sessions_.try_emplace(key, Entry{session, ++clock_});
    if (!added) {
      SSL_SESSION_free(it->second.session);
      it->second = Entry{session, clock_};
    }
    if (sessions_.size() <= kMaxSessions) return;
    auto oldest = std::ranges::min_element(
        sessions_, [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    SSL_SESSION_free(oldest->second.session);
    sessions_.erase(oldest);
  }

 private:
  struct Entry {
    SSL_SESSION* session;
    uint64_t used;
  };
  std::mutex mu_;
  std::map<std::string, Entry> sessions_;
  uint64_t clock_ = 0;
};

struct ClientTls {
  ssl::context ctx{ssl::context::tls_client};
  SessionCache sessions;
};

// Where a connection's new sessions go: its cache and key, set as the connection's app data.
struct SessionSlot {
  SessionCache* cache;
  std::string key;
};

int keepSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_app_data(ssl));
  if (!slot || !SSL_SESSION_is_resumable(session)) return 0;
  slot->cache->put(slot->key, session);
  return 1;
}

// One client context for the process, rebuilt (its sessions dropped) only when the extra CA
// file setting changes.
Result<std::shared_ptr<ClientTls>> clientContext() {
  static std::mutex mu;
  static std::shared_ptr<ClientTls> ctx;
  static std::string loadedFile;
  const std::string& extra = settings().extraCAFile;
  std::lock_guard lock(mu);
  if (ctx && loadedFile == extra) return ctx;
  auto t = std::make_shared<ClientTls>();
  ssl::context& c = t->ctx;
  error_code ec;
  c.set_default_verify_paths(ec);
  if (ec) return fail(errorf("load system CA store: {}", ec.message()));
  // The file's name is a setting, which never appears in a log line.
  if (!extra.empty() && (c.load_verify_file(extra, ec), ec)) {
    return fail(errorf("load extra CA file: {}", ec.message()));
  }
  c.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(c.native_handle(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c.native_handle(), keepSession);
  ctx = std::move(t);
  loadedFile = extra;
  return ctx;
}

// The connection beneath seen by OpenSSL: what came in waits in `in` until the engine takes
// it; what the engine writes collects in `out` until sent.
struct TlsBuffers {
  std::unique_ptr<char[]> in;
  size_t inPos = 0, inLen = 0;
  std::string out;

  bool holdsInput() const { return inPos < inLen; }
};

int tlsBioRead(BIO* b, char* to, size_t n, size_t* got) {
  auto& t = *static_cast<TlsBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!t.holdsInput()) {
    BIO_set_retry_read(b);
    return 0;
  }
  *got = std::min(n, t.inLen - t.inPos);
  std::memcpy(to, t.in.get() + t.inPos, *got);
  t.inPos += *got;
  return 1;
}

int tlsBioWrite(BIO* b, const char* from, size_t n, size_t* put) {
  static_cast<TlsBuffers*>(BIO_get_data(b))->out.append(from, n);
  *put = n;
  return 1;
}

long tlsBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int tlsBioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* tlsBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "core tls");
    BIO_meth_set_read_ex(m, tlsBioRead);
    BIO_meth_set_write_ex(m, tlsBioWrite);
    BIO_meth_set_ctrl(m, tlsBioCtrl);
    BIO_meth_set_create(m, tlsBioCreate);
    return m;
  }();
  return m;
}

// The reason OpenSSL gives for the failed call, taken off the thread's error queue.
std::string tlsErrorText(SSL* ssl, int sslError) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return fmt::format("ssl error {}", sslError);
  const char* reason = ERR_reason_error_string(e);
  std::string text = reason ? reason : fmt::format("error {:#x}", e);
  if (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    text += fmt::format(" ({})", X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
  }
  return text;
}

// TLS driven over the connection beneath directly: each read of it takes up to kTlsReadChunk
// bytes, and a read of this connection answers every record already in that fits, so that
// servers writing a record per small buffer (v2ray's are 2 KiB) cost neither a trip through the
// event loop nor a write downstream per record.
class TlsConn final : public LayeredConn {
 public:
  static constexpr size_t kTlsReadChunk = 64 * 1024;

  TlsConn(std::shared_ptr<ClientTls> tls, std::unique_ptr<Conn> conn)
      : LayeredConn(std::move(conn)),
        tls_(std::move(tls)),
        ssl_(SSL_new(tls_->ctx.native_handle())) {
    if (!ssl_) return;
    BIO* bio = BIO_new(tlsBioMethod());
    BIO_set_data(bio, &buf_);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_connect_state(ssl_.get());
  }

  // `server` tells apart the sessions of servers that share a name.
  asio::awaitable<Status> handshake(const std::string& name, const std::vector<std::string>& alpn,
                                    const std::string& server) {
    SSL* ssl = ssl_.get();
    if (!ssl) co_return fail(Error("tls: new session"));
    error_code ec;
    bool isIP = (asio::ip::make_address(name, ec), !ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                      : SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                            X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
    if (!named) co_return fail(Error("tls: set server name"));
    if (!alpn.empty()) {
      std::string wire;
      for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
      if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
        co_return fail(Error("tls: set alpn"));
      }
    }
    slot_.cache = &tls_->sessions;
    slot_.key = fmt::format("{}\n{}\n{}", name, server, fmt::join(alpn, ","));
    SSL_set_app_data(ssl, &slot_);
    if (SSL_SESSION* s = slot_.cache->get(slot_.key)) {
      SSL_set_session(ssl, s);
      SSL_SESSION_free(s);
    }
    while (true) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      std::string failure;
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) failure = tlsErrorText(ssl, err);
      // An alert that tells the server why goes out before the connection is given up.
      if (auto st = co_await flush(false); !st && failure.empty()) {
        co_return fail(beneathError(st.error(), "tls handshake"));
      }
      if (!failure.empty()) co_return fail(errorf("tls handshake: {}", failure));
      if (err == SSL_ERROR_NONE) co_return Status{};
      if (auto st = co_await fill(); !st) co_return fail(beneathError(st.error(), "tls handshake"));
    }
  }

  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
    SSL* ssl = ssl_.get();
    if (buf.empty()) co_return 0;
    while (true) {
      size_t got = 0;
      int err = SSL_ERROR_NONE;
      ERR_clear_error();
      while (got < buf.size()) {
        size_t n = 0;
        if (SSL_read_ex(ssl, buf.data() + got, buf.size() - got, &n) != 1) {
          err = SSL_get_error(ssl, 0);
          break;
        }
        got += n;
      }
      // What the engine answered the server (after a key update) goes out with the next bytes.
      if (!buf_.out.empty()) {
        if (auto st = co_await flush(false); !st) {
          co_return fail(beneathError(st.error(), "tls read"));
        }
      }
      // A failure behind the bytes taken is met again by the next read.
      if (got > 0) {
        ERR_clear_error();
        co_return got;
      }
      if (err == SSL_ERROR_ZERO_RETURN) co_return fail(Error(proxy::ErrEOF));
      if (err != SSL_ERROR_WANT_READ) {
        co_return fail(errorf("tls read: {}", tlsErrorText(ssl, err)));
      }
      if (auto st = co_await fill(); !st) {
        // Servers end without a close_notify as often as with one.
        if (is(st.error(), proxy::ErrEOF)) co_return fail(Error(proxy::ErrEOF));
        co_return fail(beneathError(st.error(), "tls read"));
      }
    }
  }

  asio::awaitable<proxy::Written> write(std::span<const char> buf) override {
    ERR_clear_error();
    size_t n = 0;
    // The engine writes into memory, so it takes the whole buffer at once.
    if (!buf.empty() && SSL_write_ex(ssl_.get(), buf.data(), buf.size(), &n) != 1) {
      int err = SSL_get_error(ssl_.get(), 0);
      co_return proxy::Written{0, fail(errorf("tls write: {}", tlsErrorText(ssl_.get(), err)))};
    }
    if (auto st = co_await flush(true); !st) {
      co_return proxy::Written{0, fail(beneathError(st.error(), "tls write"))};
    }
    co_return proxy::Written{buf.size(), {}};
  }

  asio::awaitable<Status> wait_readable() override {
    if (SSL_has_pending(ssl_.get()) || buf_.holdsInput()) co_return Status{};
    co_return co_await inner().wait_readable();
  }

  // A TLS close ends both directions at the servers the core talks to, so a half-close is not
  // passed on; the relay's idle limit ends the connection instead.
  Status shutdown_send() override { return {}; }

 private:
  struct SslFree {
    void operator()(SSL* s) const {
      // Connections end by a close without close_notify, which OpenSSL would take for a broken
      // session and so make its kept tickets useless.
      SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      SSL_free(s);
    }
  };

  // Reads more of the connection beneath behind what the engine has not taken yet. An idle
  // connection holds no buffer: it is taken once the connection is readable, and dropped once
  // the engine has taken all of it.
  asio::awaitable<Status> fill() {
    if (!buf_.holdsInput()) {
      buf_.in.reset();
      buf_.inPos = buf_.inLen = 0;
      if (auto st = co_await inner().wait_readable(); !st) co_return st;
    }
    if (!buf_.in) {
      buf_.in = std::make_unique_for_overwrite<char[]>(kTlsReadChunk);
    } else if (buf_.inPos > 0) {
      std::memmove(buf_.in.get(), buf_.in.get() + buf_.inPos, buf_.inLen - buf_.inPos);
      buf_.inLen -= buf_.inPos;
      buf_.inPos = 0;
    }
    // A record is at most 16 KiB and some, so what is left of one never fills the buffer.
    auto n = co_await inner().read_some(
        std::span(buf_.in.get() + buf_.inLen, kTlsReadChunk - buf_.inLen));
    if (!n) co_return fail(n.error());
    buf_.inLen += *n;
    co_return Status{};
  }

  // Sends what the engine has written. One sender at a time: it also sends what the other
  // direction adds meanwhile, so a write never overtakes another on the connection beneath. A
  // write (`wait`) waits for the sender, so that an upload cannot pile up in memory behind it and
  // learns whether its bytes went; the read side adds at most an answer to the server and does not.
  asio::awaitable<Status> flush(bool wait) {
    if (sending_) {
      if (!wait) co_return Status{};
      if (!senderDone_) senderDone_.emplace(co_await asio::this_coro::executor);
      while (sending_) {
        senderDone_->expires_at(asio::steady_timer::time_point::max());
        co_await senderDone_->async_wait(kTuple);
      }
      if (buf_.out.empty()) co_return lastSent_;
    }
    sending_ = true;
    Status st;
    std::string chunk;
    while (!buf_.out.empty() && st) {
      chunk.swap(buf_.out);
      auto w = co_await inner().write(chunk);
      st = w.status;
      chunk.clear();
    }
    sending_ = false;
    lastSent_ = st;
    if (senderDone_) senderDone_->cancel();
    co_return st;
  }

  std::shared_ptr<ClientTls> tls_;
  SessionSlot slot_{};
  TlsBuffers buf_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool sending_ = false;
  Status lastSent_;
  std::optional<asio::steady_timer> senderDone_;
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
    auto tls = std::make_unique<TlsConn>(std::move(*ctx), std::move(conn));
    const std::string& name = stream.serverName.empty() ? server.address : stream.serverName;
    std::string addr = fmt::format("{}:{}", server.address, server.port);
    if (auto st = co_await tls->handshake(name, stream.alpn, addr); !st) {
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
