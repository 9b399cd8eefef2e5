/*
 * Builds and parses the vless header and UDP frames and opens vless connections. VlessConnect
 * writes the request and returns without waiting for the server; the wrapper it returns strips the
 * response header when the caller first reads. Bytes that arrived along with the header are kept
 * and handed out before the inner connection is read again. For UDP, datagram framing sits on top
 * of that wrapper, so the frame parser never sees the header.
 */
#include "engine/pkg/core/vless.h"

#include <algorithm>
#include <cstring>

#include "engine/pkg/core/framed.h"
#include "engine/proxy/socks/socks.h"

namespace zorv::core {
namespace {

// The stream of a vless connection: the server's response header comes off the first read.
class vlessConn final : public LayeredConn {
 public:
  using LayeredConn::LayeredConn;

  boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
    if (!headerDone_) {
      if (auto st = co_await readHeader(); !st) co_return fail(st.error());
    }
    // What came in behind the header precedes anything still in the inner connection, so it must
    // be drained first to keep the stream in order.
    if (!rest_.empty()) {
      size_t n = std::min(rest_.size(), buf.size());
      std::memcpy(buf.data(), rest_.data(), n);
      rest_.erase(0, n);
      // Swapping with an empty string gives the memory back; erase alone would keep the capacity
      // for the life of the connection. Nothing fills the buffer again once the header is done.
      if (rest_.empty()) std::string().swap(rest_);
      co_return n;
    }
    co_return co_await inner().read_some(buf);
  }
  boost::asio::awaitable<Status> wait_readable() override {
    // While the header is pending this answers at once, so the read that follows may itself wait
    // for the server.
    if (!rest_.empty() || !headerDone_) co_return Status{};
    co_return co_await inner().wait_readable();
  }

 private:
  boost::asio::awaitable<Status> readHeader() {
    constexpr size_t kChunk = 4096;
    while (true) {
      // Parses what is held before reading more. The header may come in pieces or with data behind
      // it; only its own bytes are erased, and the remainder stays for read_some.
      auto size = ParseVlessResponseHeader(rest_);
      if (!size) co_return fail(size.error());
      if (*size) {
        rest_.erase(0, **size);
        headerDone_ = true;
        co_return Status{};
      }
      size_t old = rest_.size();
      // Makes room for a full chunk, then trims to what arrived; a failed read leaves the length
      // as it was.
      rest_.resize(old + kChunk);
      auto got = co_await inner().read_some(std::span(rest_.data() + old, kChunk));
      rest_.resize(old + (got ? *got : 0));
      if (!got) {
        // The server ends (or resets) a connection whose user id it does not know without a
        // word.
        constexpr std::string_view kNoAnswer =
            "vless: server closed the connection before its response";
        if (is(got.error(), proxy::ErrEOF)) co_return fail(Error(std::string(kNoAnswer)));
        co_return fail(wrap(got.error(), kNoAnswer));
      }
    }
  }

  bool headerDone_ = false;
  std::string rest_;
};

}  // namespace

Result<std::string> VlessRequest(std::string_view id, Network network,
                                 std::string_view destination) {
  // The id is the raw 16 bytes, so the 36-character text form of a UUID is refused here.
  if (id.size() != 16) return fail(Error("vless: invalid id"));
  auto a = socks::ParseAddr(destination);
  if (!a) return fail(errorf("vless: invalid destination {}", destination));
  // The SOCKS form is type, address, port; vless puts the port first and numbers the types
  // 1 (IPv4), 2 (domain), 3 (IPv6).
  const std::string& s = a->bytes();
  uint8_t atyp = static_cast<uint8_t>(s[0]);
  // Maps the SOCKS types to vless numbers; whatever is neither IPv4 nor a domain is sent as IPv6.
  uint8_t type = atyp == socks::AtypIPv4 ? 1 : atyp == socks::AtypDomain ? 2 : 3;
  std::string out;
  out.reserve(1 + 16 + 1 + 1 + s.size());
  out.push_back(0);
  out.append(id);
  out.push_back(0);
  out.push_back(network == Network::UDP ? 2 : 1);
  out.append(s.substr(s.size() - 2));
  out.push_back(static_cast<char>(type));
  out.append(s.substr(1, s.size() - 3));
  return out;
}

Result<std::optional<size_t>> ParseVlessResponseHeader(std::string_view b) {
  if (b.size() < 2) return std::optional<size_t>();
  if (b[0] != 0) return fail(errorf("vless: response version {}", static_cast<uint8_t>(b[0])));
  // An addons length of 3 makes the header 5 bytes. The addons are skipped unread, but must have
  // arrived in full.
  size_t size = 2 + static_cast<uint8_t>(b[1]);
  if (b.size() < size) return std::optional<size_t>();
  return std::optional<size_t>(size);
}

Result<std::string> VlessUDPFrame(std::string_view payload) {
  if (payload.size() > 0xffff) return fail(Error("vless: datagram too long"));
  std::string out;
  out.reserve(2 + payload.size());
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.append(payload);
  return out;
}

Result<std::optional<VlessUDPFrameView>> ParseVlessUDPFrame(std::string_view b) {
  if (b.size() < 2) return std::optional<VlessUDPFrameView>();
  size_t len = static_cast<size_t>(static_cast<uint8_t>(b[0])) << 8 | static_cast<uint8_t>(b[1]);
  // A length of zero is a valid frame of 2 bytes with an empty payload. The payload returned is a
  // view into `b`.
  if (b.size() < 2 + len) return std::optional<VlessUDPFrameView>();
  return VlessUDPFrameView{b.substr(2, len), 2 + len};
}

boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> VlessConnect(
    std::unique_ptr<proxy::Conn> conn, const Account& account, Network network,
    std::string_view dest) {
  auto req = VlessRequest(account.user, network, dest);
  if (!req) {
    conn->close();
    co_return fail(req.error());
  }
  if (auto st = co_await conn->write_all(*req); !st) {
    conn->close();
    co_return fail(wrap(st.error(), "vless request"));
  }
  // Takes ownership before the framing is added, so that both TCP and UDP reads pass through the
  // header removal.
  std::unique_ptr<proxy::Conn> stream = std::make_unique<vlessConn>(std::move(conn));
  if (network == Network::TCP) co_return std::move(stream);
  co_return std::make_unique<FramedDatagramConn>(std::move(stream), VlessUDPFrame,
                                                 framesOf(ParseVlessUDPFrame));
}

}  // namespace zorv::core
