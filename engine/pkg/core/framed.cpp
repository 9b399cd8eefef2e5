/*
 * Turns a byte stream into datagrams: reads gather bytes in rx_ until parse_ finds a whole frame,
 * and each write sends one payload wrapped by frame_.
 */
#include "engine/pkg/core/framed.h"

#include <algorithm>
#include <cstring>

namespace zorv::core {

Result<std::optional<size_t>> FramedDatagramConn::take(std::span<char> buf) {
  auto f = parse_(rx_);
  if (!f) return fail(f.error());
  if (!*f) return std::optional<size_t>();
  // A datagram longer than the reader's buffer is cut, as a UDP socket would.
  size_t n = std::min((*f)->payload.size(), buf.size());
  std::memmove(buf.data(), (*f)->payload.data(), n);
  // Must follow the copy, as the payload may be a view into rx_.
  rx_.erase(0, (*f)->size);
  if (rx_.empty()) std::string().swap(rx_);
  return std::optional<size_t>(n);
}

boost::asio::awaitable<Result<size_t>> FramedDatagramConn::read_some(std::span<char> buf) {
  constexpr size_t kChunk = 16 * 1024;
  while (true) {
    // One read can bring several frames, so those left over are answered before the stream is read
    // again.
    if (!rx_.empty()) {
      auto n = take(buf);
      if (!n) co_return fail(n.error());
      if (*n) co_return **n;
    }
    size_t old = rx_.size();
    rx_.resize(old + kChunk);
    auto got = co_await inner().read_some(std::span(rx_.data() + old, kChunk));
    // Drops the unfilled tail: with 10 bytes held and 100 read, rx_ shrinks from 16394 to 110.
    rx_.resize(old + (got ? *got : 0));
    if (!got) {
      if (old > 0 && is(got.error(), proxy::ErrEOF)) co_return fail(Error("unexpected EOF"));
      co_return fail(got.error());
    }
  }
}

boost::asio::awaitable<proxy::Written> FramedDatagramConn::write(std::span<const char> buf) {
  auto f = frame_(std::string_view(buf.data(), buf.size()));
  if (!f) co_return proxy::Written{0, fail(f.error())};
  auto w = co_await inner().write(std::span(f->data(), f->size()));
  // Counts payload bytes, not the frame's; a failed write reports 0.
  co_return proxy::Written{w.status ? buf.size() : 0, std::move(w.status)};
}

}  // namespace zorv::core
