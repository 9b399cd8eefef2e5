#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/error.h"

namespace zorv::proxy {

namespace asio = boost::asio;

// The peer ended its sending side.
inline constexpr ErrorId ErrEOF{"EOF"};
// A deadline passed before the operation ended.
inline constexpr ErrorId ErrTimeout{"i/o timeout"};
inline constexpr ErrorId ErrShortBuffer{"short buffer"};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class TcpConn;

// The outcome of a write: how many bytes reached the stream, also when it failed.
struct Written {
  size_t n = 0;
  Status status;
};

// The engine's one async stream: TCP sockets, tunnels over them, datagram tunnels and
// proxy-core connections. Every operation runs on the executor the connection was made on.
class Conn {
 public:
  virtual ~Conn() = default;

  // At least one byte (a datagram connection: one datagram); ErrEOF when the peer has ended.
  virtual asio::awaitable<Result<size_t>> read_some(std::span<char> buf) = 0;
  // All of `buf` (a datagram connection: one datagram).
  virtual asio::awaitable<Written> write(std::span<const char> buf) = 0;
  // Ends the sending side only; a no-op where the connection has none of its own.
  virtual Status shutdown_send() = 0;
  // Idempotent; pending operations end with an error.
  virtual void close() = 0;
  virtual std::string local_endpoint() const = 0;
  virtual std::string remote_endpoint() const = 0;
  // Deadlines apply to the operations started after they are set; none means no limit.
  virtual void set_read_deadline(Deadline d) = 0;
  virtual void set_write_deadline(Deadline d) = 0;
  void set_deadline(Deadline d) {
    set_read_deadline(d);
    set_write_deadline(d);
  }
  virtual void set_keep_alive() {}

  // Answers once a read would not wait (at once where the connection cannot tell), so that an
  // idle connection need hold no read buffer.
  virtual asio::awaitable<Status> wait_readable() { co_return Status{}; }
  // The TCP socket beneath when the bytes pass through unchanged and none wait in this process:
  // a relay may then move them inside the kernel.
  virtual TcpConn* plain_tcp() { return nullptr; }

  // Fills `buf` completely or fails.
  asio::awaitable<Status> read_exactly(std::span<char> buf);
  asio::awaitable<Status> write_all(std::string_view s);
};

// A call at a set time unless cancelled first. The alarms of one io_context share one kernel
// timer, moved only when an alarm earlier than all that are set comes, so setting and clearing
// one costs no system call: every connection sets and clears several deadlines in its life, and
// nearly all of them are later than one already set. `ring` runs on the executor the alarm was
// made with and must not block; it may set or cancel alarms.
class Alarm {
 public:
  using Ring = void (*)(void* arg);
  Alarm(const asio::any_io_executor& ex, Ring ring, void* arg);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm();

  void set(std::chrono::steady_clock::time_point at);
  void cancel();

  class Service;

 private:
  friend class Service;
  // Off a data loop: where the ring runs, and what tells a posted ring whether it still holds.
  struct Owner {
    asio::any_io_executor ex;
    Alarm* alarm;
    std::atomic<uint64_t> generation;
  };
  Service& service_;
  Ring ring_;
  void* arg_;
  std::atomic<bool> set_ = false;
  std::shared_ptr<Owner> owner_;
  std::multimap<std::chrono::steady_clock::time_point, Alarm*>::iterator pos_;
};

// The control API's and the control plane's io_context, run by a small pool of threads started
// on first use.
asio::io_context& ioContext();

// The data path: one io_context per thread (threads = cores, at most 8), started on first use.
// Each call answers the next one in turn (for listeners); a connection made on one stays there
// for its whole life, so its bytes never cross threads and it needs no strand.
asio::io_context& dataContext();

// A connection's data loop, counted as served there until this is destroyed.
class DataPlace {
 public:
  // Where the next connection accepted by a listener on `home` goes: `home` while it serves
  // few connections (a connection handed to another thread waits for that thread to wake,
  // which costs more than the whole relay of a short exchange), else the loop serving fewest.
  static asio::io_context& choose(asio::io_context& home);

  explicit DataPlace(asio::io_context& ioc);
  DataPlace(DataPlace&& o) noexcept : served_(std::exchange(o.served_, nullptr)) {}
  DataPlace& operator=(DataPlace&&) = delete;
  ~DataPlace();

 private:
  // Null for a context that is not a data loop.
  std::atomic<int>* served_;
};

// Options every accepted connection is given, set once on its listener.
void SetListenerOptions(asio::ip::tcp::acceptor& listener, boost::system::error_code& ec);

class TcpConn final : public Conn {
 public:
  // `peerSpeaksFirst`: whether bytes may be waiting before this side has written anything.
  explicit TcpConn(asio::ip::tcp::socket s, bool peerSpeaksFirst = true);
  // A connection accepted from a listener set up by `SetListenerOptions`: it inherits the
  // options a connection needs, which saves two system calls per client.
  static std::unique_ptr<TcpConn> Accepted(asio::ip::tcp::socket s);
  ~TcpConn() override;

  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override;
  asio::awaitable<Written> write(std::span<const char> buf) override;
  Status shutdown_send() override;
  void close() override;
  std::string local_endpoint() const override;
  std::string remote_endpoint() const override;
  void set_read_deadline(Deadline d) override { readDeadline_ = d; }
  void set_write_deadline(Deadline d) override { writeDeadline_ = d; }
  void set_keep_alive() override;
  asio::awaitable<Status> wait_readable() override;
  asio::awaitable<Status> wait_writable();
  TcpConn* plain_tcp() override { return this; }

  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  TcpConn(asio::ip::tcp::socket s, bool peerSpeaksFirst, bool inherited);
  asio::awaitable<Status> waitFor(asio::socket_base::wait_type w, const Deadline& d);

  asio::ip::tcp::socket sock_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  // Whether a read may find bytes without waiting: false once one found none or took fewer
  // than there was room for, so the next read waits at once instead of trying first.
  bool mayHaveBytes_;
  bool keepAlive_;
  mutable std::optional<std::string> local_;
  mutable std::optional<std::string> remote_;
};

// A connected UDP socket: one datagram per read and per write.
class UdpConn final : public Conn {
 public:
  explicit UdpConn(asio::ip::udp::socket s);
  ~UdpConn() override;

  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override;
  asio::awaitable<Written> write(std::span<const char> buf) override;
  Status shutdown_send() override { return {}; }
  void close() override;
  std::string local_endpoint() const override;
  std::string remote_endpoint() const override;
  void set_read_deadline(Deadline d) override { readDeadline_ = d; }
  void set_write_deadline(Deadline d) override { writeDeadline_ = d; }

 private:
  asio::ip::udp::socket sock_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  std::string local_;
  std::string remote_;
};

// A connection whose bytes already taken in (by peeking or parsing) are read first. Writing,
// closing, the addresses and the deadlines go straight to the connection.
class ConnWithReader final : public Conn {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit ConnWithReader(std::unique_ptr<Conn> conn, std::string buffered = {});

  // The next byte, left in the buffer.
  asio::awaitable<Result<char>> peek();
  // Reads more bytes into the buffer, growing it up to `limit` bytes buffered; ErrShortBuffer
  // when it already holds that many. After a failed read (a passed deadline aside) every later
  // one answers that failure.
  asio::awaitable<Status> fill(size_t limit = kBufferSize);
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }
  void consume(size_t n);

  // The connection itself when no byte read nor a failed read waits here: a reader used for a
  // handshake only then costs nothing after it.
  static std::unique_ptr<Conn> Unwrap(std::unique_ptr<ConnWithReader> r);

  Conn& GetReader() { return *this; }
  Conn& GetUnderlyingConn() { return *conn_; }

  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override;
  asio::awaitable<Written> write(std::span<const char> buf) override;
  Status shutdown_send() override { return conn_->shutdown_send(); }
  void close() override { conn_->close(); }
  std::string local_endpoint() const override { return conn_->local_endpoint(); }
  std::string remote_endpoint() const override { return conn_->remote_endpoint(); }
  void set_read_deadline(Deadline d) override { conn_->set_read_deadline(d); }
  void set_write_deadline(Deadline d) override { conn_->set_write_deadline(d); }
  void set_keep_alive() override { conn_->set_keep_alive(); }
  asio::awaitable<Status> wait_readable() override;
  TcpConn* plain_tcp() override {
    return buffered().empty() && !readErr_ ? conn_->plain_tcp() : nullptr;
  }

 private:
  std::unique_ptr<Conn> conn_;
  std::string buf_;
  size_t pos_ = 0;
  // A dead socket can look readable again; once a read has failed it is not read again.
  std::optional<Error> readErr_;
};

// A TCP or UDP connection to "host:port" (names resolved by the system), on the calling
// coroutine's executor.
asio::awaitable<Result<std::unique_ptr<Conn>>> dialTCP(std::string_view address);
asio::awaitable<Result<std::unique_ptr<Conn>>> dialUDP(std::string_view address);

// Tells where an answer relayed from the upstream ends, for an upstream that keeps its
// connection after answering.
class AnswerEnd {
 public:
  virtual ~AnswerEnd() = default;
  // What to pass on of the bytes that came next: those that still belong to the answer, perhaps
  // held back or edited. Valid until the next call.
  virtual std::string_view take(std::span<const char> b) = 0;
  virtual bool ended() const = 0;
};

struct RelayOptions {
  // How long the remaining direction may stay silent once the other has ended.
  std::chrono::steady_clock::duration halfCloseIdle = std::chrono::minutes(2);
  // Whether the bytes are the user's proxy traffic; a relay that bypasses the upstream is not.
  bool counted = true;
  // For RelayResponse: the answer's copy ends where this finds its end, and what the upstream
  // sends after it is dropped.
  AnswerEnd* answerEnd = nullptr;
};

// Copies both ways and counts the bytes in the global traffic counter (unless told not to). An
// ended direction is passed on as a half-close; the exchange ends when both directions have ended,
// when one fails, or when the remaining one stays idle too long. The caller closes both afterwards.
asio::awaitable<void> Relay(Conn& client, Conn& upstream, RelayOptions opts = {});

// Like Relay for one request already sent: carries the upstream's answer to the client while
// further client bytes are dropped (only the client's end is passed on). Answers the error that
// ended the answer's copy, if any.
asio::awaitable<Status> RelayResponse(Conn& client, Conn& upstream, RelayOptions opts = {});

// Like RelayResponse for a request whose head is sent and whose body `sendBody` still sends: the
// answer is carried while the body goes up, since a server may answer (a refusal of a large
// upload) before it has read the body and then hang up. Client bytes after the body are dropped.
using BodySender = std::function<asio::awaitable<Status>()>;
asio::awaitable<Status> RelayResponse(Conn& client, Conn& upstream, const BodySender& sendBody,
                                      RelayOptions opts = {});

// A connection's peer in a log line, looked up only when a line is written: most connections
// write none.
struct PeerText {
  const Conn& conn;
};

}  // namespace zorv::proxy

template <>
struct fmt::formatter<zorv::proxy::PeerText> : fmt::formatter<std::string_view> {
  auto format(const zorv::proxy::PeerText& p, fmt::format_context& ctx) const {
    std::string text = p.conn.remote_endpoint();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
