/*
 * Builds and parses the byte layouts of the trojan protocol and opens its connections.
 * TrojanConnect sends one request made from the account's stored hash; a TCP caller then gets the
 * same connection back with nothing wrapped round it. For UDP the connection is wrapped so that
 * TrojanUDPFrame encodes what is written and ParseTrojanUDPFrame splits what is read. Addresses
 * travel in SOCKS form in both the request and the frames.
 */
#include "engine/pkg/core/trojan.h"

#include <openssl/evp.h>

#include "engine/pkg/core/framed.h"
#include "engine/proxy/socks/socks.h"

namespace zorv::core {
namespace {

constexpr std::string_view kCRLF = "\r\n";

Result<std::string> addressOf(std::string_view destination) {
  auto a = socks::ParseAddr(destination);
  if (!a) return fail(errorf("trojan: invalid destination {}", destination));
  return a->bytes();
}

}  // namespace

std::string TrojanPasswordHash(std::string_view password) {
  // The buffer has room for the largest digest; only the `len` bytes that were written are turned
  // into hex, high half first, so 0x3f becomes "3f".
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

Result<std::string> TrojanRequest(std::string_view hash, uint8_t command,
                                  std::string_view destination) {
  auto addr = addressOf(destination);
  if (!addr) return fail(addr.error());
  std::string out;
  out.reserve(hash.size() + 2 + 1 + addr->size() + 2);
  out.append(hash).append(kCRLF).push_back(static_cast<char>(command));
  out.append(*addr).append(kCRLF);
  return out;
}

Result<std::string> TrojanUDPFrame(std::string_view destination, std::string_view payload) {
  // The length field has 16 bits, so 65535 bytes is the largest payload it can state.
  if (payload.size() > 0xffff) return fail(Error("trojan: datagram too long"));
  auto addr = addressOf(destination);
  if (!addr) return fail(addr.error());
  std::string out = std::move(*addr);
  // High byte first: a payload of 300 bytes is written as 0x01 0x2c.
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.append(kCRLF).append(payload);
  return out;
}

Result<std::optional<TrojanUDPFrameView>> ParseTrojanUDPFrame(std::string_view b) {
  auto addrLen = socks::AddrLen(std::span(b.data(), b.size()));
  if (!addrLen) return fail(wrap(addrLen.error(), "trojan udp frame"));
  // A zero address length means the address itself is still incomplete. The 4 covers length and
  // CRLF, so the reads below stay inside `b`.
  if (*addrLen == 0 || b.size() < *addrLen + 4) return std::optional<TrojanUDPFrameView>();
  size_t len = static_cast<size_t>(static_cast<uint8_t>(b[*addrLen])) << 8 |
               static_cast<uint8_t>(b[*addrLen + 1]);
  // Checked before the payload has arrived, so a stream that is out of step fails now instead of
  // waiting for a bogus length.
  if (b.substr(*addrLen + 2, 2) != kCRLF) return fail(Error("trojan udp frame: no CRLF"));
  // A 7-byte IPv4 address with 5 bytes of payload gives 7 + 4 + 5 = 16.
  size_t size = *addrLen + 4 + len;
  if (b.size() < size) return std::optional<TrojanUDPFrameView>();
  TrojanUDPFrameView f;
  f.source = socks::Addr(std::string(b.substr(0, *addrLen))).String();
  // A view into `b`, unlike the source, which is a string of its own: use it before the buffer
  // changes.
  f.payload = b.substr(*addrLen + 4, len);
  f.size = size;
  return f;
}

boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> TrojanConnect(
    std::unique_ptr<proxy::Conn> conn, const Account& account, Network network,
    std::string_view dest) {
  bool udp = network == Network::UDP;
  auto req = TrojanRequest(account.pass, udp ? kTrojanUDPAssociate : kTrojanConnect, dest);
  if (!req) {
    conn->close();
    co_return fail(req.error());
  }
  if (auto st = co_await conn->write_all(*req); !st) {
    conn->close();
    co_return fail(wrap(st.error(), "trojan request"));
  }
  if (!udp) co_return std::move(conn);
  // Copies `dest`, since the view may not outlive this call while the framer does. Each datagram
  // written goes to this one destination.
  auto frame = [to = std::string(dest)](std::string_view payload) {
    return TrojanUDPFrame(to, payload);
  };
  co_return std::make_unique<FramedDatagramConn>(std::move(conn), frame,
                                                 framesOf(ParseTrojanUDPFrame));
}

}  // namespace zorv::core
