#include "engine/pkg/core/sealedconn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zorv::core {

boost::asio::awaitable<Result<size_t>> SealedConn::read_some(std::span<char> buf) {
  while (pos_ == pending_.size()) {
    pending_.clear();
    ends_.clear();
    pos_ = 0;
    nextEnd_ = 0;
    if (readErr_) co_return fail(*readErr_);
    if (ended()) co_return fail(Error(proxy::ErrEOF));
    // The caller's buffer carries the sealed bytes in; the plain ones come out of pending_. A
    // datagram too big for it would be cut, so a small one is not used for datagrams.
    std::vector<char> whole;
    std::span<char> in = buf;
    if (datagrams_ && buf.size() < 65535) {
      whole.resize(65535);
      in = whole;
    }
    auto n = co_await inner().read_some(in);
    if (!n) {
      // A stream cut inside a frame has not ended cleanly: no ErrEOF for the caller.
      readErr_ =
          holdsPartial() ? Error("connection cut inside a frame: " + n.error().text()) : n.error();
      continue;
    }
    if (auto st = open({in.data(), *n}, pending_, datagrams_ ? &ends_ : nullptr); !st) {
      readErr_ = st.error();
      inner().close();
    }
  }
  size_t n = pending_.size() - pos_;
  if (datagrams_) {
    n = ends_[nextEnd_++] - pos_;
    if (n > buf.size()) {
      pos_ += n;
      co_return fail(Error(proxy::ErrShortBuffer));
    }
  }
  n = std::min(n, buf.size());
  std::memcpy(buf.data(), pending_.data() + pos_, n);
  pos_ += n;
  // A burst's plain text is not kept for a connection that then idles.
  if (pos_ == pending_.size() && pending_.capacity() > (64 << 10)) {
    std::string().swap(pending_);
    pos_ = 0;
  }
  co_return n;
}

boost::asio::awaitable<proxy::Written> SealedConn::write(std::span<const char> buf) {
  out_.clear();
  seal({buf.data(), buf.size()}, out_);
  // A datagram the protocol cannot frame is dropped, as UDP may.
  if (out_.empty()) co_return proxy::Written{buf.size(), {}};
  auto w = co_await inner().write(out_);
  if (out_.capacity() > (64 << 10)) std::string().swap(out_);
  co_return proxy::Written{w.status ? buf.size() : 0, w.status};
}

Status SealedConn::shutdown_send() {
  std::string end;
  endFrame(end);
  // The protocol's end of stream goes straight to a socket of our own, whose send buffer takes a
  // few bytes at once; behind another layer the transport's own end has to do.
  if (auto* tcp = inner().plain_tcp(); tcp && !end.empty()) {
    ::send(tcp->socket().native_handle(), end.data(), end.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return inner().shutdown_send();
}

boost::asio::awaitable<Status> SealedConn::wait_readable() {
  if (pos_ < pending_.size() || readErr_ || ended()) co_return Status{};
  co_return co_await inner().wait_readable();
}

}  // namespace zorv::core
