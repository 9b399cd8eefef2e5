#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pkg/core/transport.h"

namespace zorv::core {

struct FrameView {
  std::string_view payload;
  size_t size = 0;  // of the whole frame
};

// Datagrams carried on a stream, each in a frame of the protocol's: one datagram per read and
// per write. Bytes of a frame not yet complete wait here; none are held between frames.
class FramedDatagramConn final : public LayeredConn {
 public:
  using Frame = std::function<Result<std::string>(std::string_view payload)>;
  // The frame at the start of the bytes; none while more are needed.
  using Parse = std::function<Result<std::optional<FrameView>>(std::string_view bytes)>;

  FramedDatagramConn(std::unique_ptr<proxy::Conn> stream, Frame frame, Parse parse)
      : LayeredConn(std::move(stream)), frame_(std::move(frame)), parse_(std::move(parse)) {}

  boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override;
  boost::asio::awaitable<proxy::Written> write(std::span<const char> buf) override;
  Status shutdown_send() override { return {}; }

 private:
  // Answers the first frame of `rx_` into `buf`, if it is complete.
  Result<std::optional<size_t>> take(std::span<char> buf);

  Frame frame_;
  Parse parse_;
  std::string rx_;
};

// Adapts a protocol's frame parser, whose frames tell their `payload` and `size`.
template <class View>
FramedDatagramConn::Parse framesOf(Result<std::optional<View>> (*parse)(std::string_view)) {
  return [parse](std::string_view b) -> Result<std::optional<FrameView>> {
    auto f = parse(b);
    if (!f) return fail(f.error());
    if (!*f) return std::optional<FrameView>();
    return FrameView{(*f)->payload, (*f)->size};
  };
}

}  // namespace zorv::core
