/*
 * Speaks the client side of VMess with AEAD headers, and has the sealing half of the response
 * header too. vmessConnect draws a fresh session, seals a request under keys derived from the
 * user's command key, sends it and returns a connection without waiting for an answer. On that
 * connection, writes pass through VmessBodyWriter under the request key, while reads first
 * complete the response header and then pass through VmessBodyReader under the response key.
 * Writer and reader each count their chunks, and the count is part of the nonce, so chunks must be
 * handled once and in stream order.
 */
#include "engine/pkg/core/vmess.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "engine/common/bytes.h"
#include "engine/common/text.h"
#include "engine/pkg/core/sealedconn.h"
#include "engine/proxy/socks/socks.h"

namespace zorv::core {
namespace {

using proxy::Conn;

constexpr std::string_view kIdSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kKdfRoot = "VMess AEAD KDF";
constexpr uint8_t kOptionChunkStream = 0x01;

// The value fills the low four bits of a request header byte, next to the padding length.
uint8_t securityByte(VmessSecurity s) {
  switch (s) {
    case VmessSecurity::Aes128Gcm:
      return 3;
    case VmessSecurity::Chacha20Poly1305:
      return 4;
    case VmessSecurity::None:
      return 5;
  }
  return 0;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint32_t fnv1a(std::string_view b) {
  // Each byte is mixed in before the multiplication, which is what sets FNV-1a apart from FNV-1.
  // The unsigned product wraps modulo 2^32, as the hash requires.
  uint32_t h = 2166136261u;
  for (char c : b) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// Level `depth` of the nested HMAC: HMAC keyed by path[depth-1] over the level below.
std::string kdfLevel(const std::vector<std::string_view>& path, size_t depth,
                     std::string_view msg) {
  // The recursion ends in an ordinary HMAC-SHA256. Each level above calls the one below twice,
  // once for the inner and once for the outer pass, so a path of three short labels costs eight
  // base HMACs.
  if (depth == 0) return hmacSha256(kKdfRoot, msg);
  constexpr size_t kBlock = 64;
  std::string key(path[depth - 1]);
  // HMAC's key rule: a key longer than a block is hashed first, here by the level below, and then
  // padded with zeros to 64 bytes.
  if (key.size() > kBlock) key = kdfLevel(path, depth - 1, key);
  key.resize(kBlock, '\0');
  std::string inner = key;
  std::string outer = key;
  for (auto& c : inner) c ^= 0x36;
  for (auto& c : outer) c ^= 0x5c;
  inner.append(msg);
  outer += kdfLevel(path, depth - 1, inner);
  return kdfLevel(path, depth - 1, outer);
}

Aead aesGcm(std::string_view key, bool seal) {
  // KDF results are 32 bytes and AES-128 takes 16, so just the front is used. The key must have at
  // least 16 bytes.
  return std::move(*Aead::New(AeadKind::Aes128Gcm, key.substr(0, 16), seal));
}

// No value means the chunks travel unencrypted and without a tag; writer and reader both take
// their overhead from that.
std::optional<Aead> bodyAead(VmessSecurity s, std::string_view key, bool seal) {
  switch (s) {
    case VmessSecurity::Aes128Gcm:
      return aesGcm(key, seal);
    case VmessSecurity::Chacha20Poly1305: {
      std::string k = md5(key);
      // ChaCha20-Poly1305 needs 32 bytes and the session key has 16: the MD5 of the key is the
      // first half, the MD5 of that half the second.
      k += md5(k);
      return std::move(*Aead::New(AeadKind::Chacha20Poly1305, k, seal));
    }
    case VmessSecurity::None:
      break;
  }
  return std::nullopt;
}

// The chunk nonce: the chunk's count, then the IV's bytes from the third on.
void chunkNonce(uint16_t count, std::string_view iv, uint8_t* nonce) {
  // The count goes in high byte first, so chunk 258 starts its nonce with 01 02. The IV must have
  // at least kAeadNonce bytes.
  nonce[0] = static_cast<uint8_t>(count >> 8);
  nonce[1] = static_cast<uint8_t>(count);
  std::copy(iv.begin() + 2, iv.begin() + kAeadNonce, nonce + 2);
}

// VMess puts the port first and numbers the address types its own way.
Result<std::string> vmessAddr(std::string_view target) {
  auto parsed = socks::ParseAddr(target);
  if (!parsed) return fail(errorf("invalid address {}", target));
  const std::string* wire = &parsed->bytes();
  // For a.io:443 the SOCKS form is 03 04 "a.io" 01 BB, and the result is 01 BB 02 04 "a.io": port,
  // new type, then the middle with the domain's length byte.
  std::string out = wire->substr(wire->size() - 2);
  switch (static_cast<uint8_t>((*wire)[0])) {
    case 1:
      out.push_back(1);
      break;
    case 3:
      out.push_back(2);
      break;
    default:
      out.push_back(3);
      break;
  }
  out += wire->substr(1, wire->size() - 3);
  return out;
}

class vmessConn final : public SealedConn {
 public:
  vmessConn(std::unique_ptr<Conn> inner, const VmessSession& s, bool datagrams)
      : SealedConn(std::move(inner), datagrams),
        session_(s),
        datagrams_(datagrams),
        writer_(s.security, s.requestKey, s.requestIv),
        reader_(s.security, s.responseKey, s.responseIv) {}

 private:
  Status open(std::string_view in, std::string& out, std::vector<size_t>* ends) override {
    if (!headerDone_) {
      // The header may arrive over several calls, so its bytes pile up here and are parsed from
      // the start each time until it is complete.
      header_.append(in);
      auto n = vmessResponseHeader(session_, header_);
      if (!n) return fail(n.error());
      if (!*n) return {};
      headerDone_ = true;
      // A copy, because header_ is released on the next line. Body bytes that came with the header
      // must reach the reader in this same call or they would be lost.
      std::string rest = header_.substr(**n);
      std::string().swap(header_);
      return reader_.feed(rest, out, ends);
    }
    return reader_.feed(in, out, ends);
  }
  // A response header not yet complete counts as partial, even when no byte of it has arrived.
  bool holdsPartial() const override { return !headerDone_ || reader_.partial(); }
  bool ended() const override { return reader_.ended(); }
  void seal(std::string_view plain, std::string& out) override {
    // An empty chunk ends the stream and servers take chunks of up to 32 KiB: such a datagram
    // would end the whole flow.
    if (datagrams_ && (plain.empty() || plain.size() > kVmessMaxChunk)) return;
    // A datagram becomes exactly one chunk, which is how its boundary survives; stream data may be
    // split over several.
    writer_.write(plain, out, datagrams_);
  }
  void endFrame(std::string& out) override {
    // Writing nothing still emits one chunk, with an empty payload, and that is the end mark. A
    // datagram flow sends none.
    if (!datagrams_) writer_.write({}, out, true);
  }

  VmessSession session_;
  bool datagrams_;
  VmessBodyWriter writer_;
  VmessBodyReader reader_;
  bool headerDone_ = false;
  std::string header_;
};

}  // namespace

Result<VmessSecurity> vmessSecurity(std::string_view name) {
  if (name == "aes-128-gcm") return VmessSecurity::Aes128Gcm;
  if (name == "chacha20-poly1305") return VmessSecurity::Chacha20Poly1305;
  if (name == "none") return VmessSecurity::None;
  if (name == "auto" || name.empty()) {
#if defined(__x86_64__) || defined(__i386__)
    // AES-GCM is chosen on x86 only when the CPU has AES instructions; without them control falls
    // through to ChaCha20.
    if (__builtin_cpu_supports("aes")) return VmessSecurity::Aes128Gcm;
#elif defined(__aarch64__)
    return VmessSecurity::Aes128Gcm;
#endif
    return VmessSecurity::Chacha20Poly1305;
  }
  return fail(errorf("unsupported vmess security {}", quote(name)));
}

// The salt is appended as text, not as decoded bytes. The MD5 result is the 16-byte key that the
// request's KDF calls start from.
std::string vmessCmdKey(std::string_view id) { return md5(std::string(id) + std::string(kIdSalt)); }

std::string vmessKdf(std::string_view key, const std::vector<std::string_view>& path) {
  // The key goes in as the message of the nested HMAC, while the path entries serve as its keys;
  // swapping them would give different output.
  return kdfLevel(path, path.size(), key);
}

VmessSession VmessSession::New(VmessSecurity security) {
  // One draw covers the session: 16 bytes of key, 16 of IV and the single byte the server must
  // echo.
  std::string r = randomBytes(33);
  return From(r.substr(0, 16), r.substr(16, 16), static_cast<uint8_t>(r[32]), security);
}

VmessSession VmessSession::From(std::string requestKey, std::string requestIv, uint8_t responseAuth,
                                VmessSecurity security) {
  VmessSession s;
  // Hashed before the request values are moved away below. Both ends can derive the response key
  // and IV from the request's, so these are never sent.
  s.responseKey = sha256(requestKey).substr(0, 16);
  s.responseIv = sha256(requestIv).substr(0, 16);
  s.requestKey = std::move(requestKey);
  s.requestIv = std::move(requestIv);
  s.responseAuth = responseAuth;
  s.security = security;
  return s;
}

Result<std::string> vmessRequest(std::string_view cmdKey, const VmessSession& s, uint8_t command,
                                 std::string_view target, int64_t unixTime) {
  auto addr = vmessAddr(target);
  if (!addr) return fail(addr.error());
  // The 28 bytes are shared out: the low half of byte 0 is the padding length, bytes 1 to 15
  // supply up to 15 bytes of padding, 16 to 19 go into the auth id and 20 to 27 are the nonce.
  std::string r = randomBytes(16 + 4 + 8);
  uint8_t pad = static_cast<uint8_t>(r[0]) & 0x0f;
  std::string h;
  h.push_back(1);
  h += s.requestIv;
  h += s.requestKey;
  h.push_back(static_cast<char>(s.responseAuth));
  h.push_back(kOptionChunkStream);
  // Padding length above, security below: 5 bytes of padding with AES-128-GCM gives 0x53.
  h.push_back(static_cast<char>((pad << 4) | securityByte(s.security)));
  h.push_back(0);
  h.push_back(static_cast<char>(command));
  h += *addr;
  h += r.substr(1, pad);
  // The checksum covers all that precedes it, padding included, so nothing may be added to the
  // header after this.
  put32(h, fnv1a(h));

  // Auth id: the time, four random bytes and their CRC-32, as one AES block.
  std::string id;
  for (int shift = 56; shift >= 0; shift -= 8) id.push_back(static_cast<char>(unixTime >> shift));
  id += r.substr(16, 4);
  // Eight bytes of time and four random ones make the 12 that are summed; the 4-byte CRC fills the
  // block to 16.
  put32(id, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(id.data()), 12)));
  std::string authId = aes128Block(vmessKdf(cmdKey, {"AES Auth ID Encryption"}).substr(0, 16), id);
  std::string nonce = r.substr(20, 8);

  // On the wire: auth id (16 bytes), sealed length (2 + 16), nonce (8), sealed header (its size +
  // 16). The nonce goes in the clear because the server needs it, with the auth id, to derive the
  // same keys. Both seals are also bound to the auth id.
  std::string out = authId;
  std::string len;
  put16(len, static_cast<uint16_t>(h.size()));
  auto lenKey = vmessKdf(cmdKey, {"VMess Header AEAD Key_Length", authId, nonce});
  auto lenIv = vmessKdf(cmdKey, {"VMess Header AEAD Nonce_Length", authId, nonce});
  aesGcm(lenKey, true).seal(reinterpret_cast<const uint8_t*>(lenIv.data()), len, out, authId);
  out += nonce;
  auto hKey = vmessKdf(cmdKey, {"VMess Header AEAD Key", authId, nonce});
  auto hIv = vmessKdf(cmdKey, {"VMess Header AEAD Nonce", authId, nonce});
  aesGcm(hKey, true).seal(reinterpret_cast<const uint8_t*>(hIv.data()), h, out, authId);
  return out;
}

Result<std::optional<size_t>> vmessResponseHeader(const VmessSession& s, std::string_view in) {
  // Nothing is kept between calls: until the header is whole, the caller passes the same bytes
  // again with more behind them.
  if (in.size() < 2 + kAeadTag) return std::nullopt;
  auto lenKey = vmessKdf(s.responseKey, {"AEAD Resp Header Len Key"});
  auto lenIv = vmessKdf(s.responseIv, {"AEAD Resp Header Len IV"});
  char len[2];
  if (!aesGcm(lenKey, false)
           .open(reinterpret_cast<const uint8_t*>(lenIv.data()), in.substr(0, 2 + kAeadTag), len)) {
    return fail(Error("vmess response header length fails its tag (wrong user id?)"));
  }
  size_t n = be16({len, 2}, 0);
  // A 4-byte header takes 2 + 16 + 4 + 16 = 38 bytes, and that total is what the caller must skip.
  size_t total = 2 + kAeadTag + n + kAeadTag;
  if (in.size() < total) return std::nullopt;
  auto key = vmessKdf(s.responseKey, {"AEAD Resp Header Key"});
  auto iv = vmessKdf(s.responseIv, {"AEAD Resp Header IV"});
  std::string h(n, '\0');
  if (!aesGcm(key, false)
           .open(reinterpret_cast<const uint8_t*>(iv.data()), in.substr(2 + kAeadTag, n + kAeadTag),
                 h.data())) {
    return fail(Error("vmess response header fails its tag"));
  }
  // Response auth, option, command, command length, then the command.
  if (h.size() < 4 || static_cast<uint8_t>(h[0]) != s.responseAuth) {
    return fail(Error("vmess response header does not answer the request"));
  }
  // A command length of 10 needs 14 bytes in all. The command is checked for size only and
  // otherwise ignored.
  if (static_cast<uint8_t>(h[3]) + 4u > h.size()) {
    return fail(Error("vmess response header command cut short"));
  }
  return total;
}

std::string vmessSealResponseHeader(const VmessSession& s, std::string_view plain) {
  std::string len;
  put16(len, static_cast<uint16_t>(plain.size()));
  std::string out;
  // Both parts are sealed under keys and IVs of their own, derived from the response pair with the
  // labels vmessResponseHeader uses, so the two must change together.
  auto seal = [&](std::string_view keyPath, std::string_view ivPath, std::string_view what) {
    auto iv = vmessKdf(s.responseIv, {ivPath});
    aesGcm(vmessKdf(s.responseKey, {keyPath}), true)
        .seal(reinterpret_cast<const uint8_t*>(iv.data()), what, out);
  };
  seal("AEAD Resp Header Len Key", "AEAD Resp Header Len IV", len);
  seal("AEAD Resp Header Key", "AEAD Resp Header IV", plain);
  return out;
}

VmessBodyWriter::VmessBodyWriter(VmessSecurity security, std::string_view key, std::string_view iv)
    : aead_(bodyAead(security, key, true)), iv_(iv) {}

void VmessBodyWriter::write(std::string_view plain, std::string& out, bool packet) {
  size_t overhead = aead_ ? kAeadTag : 0;
  // The body runs at least once, so empty input yields the empty chunk that ends a stream.
  do {
    // The stated size includes the tag, so a stream chunk leaves room for it under the maximum.
    // With AES, 5 bytes are announced as 21; without encryption, as 5.
    size_t n = packet ? plain.size() : std::min(plain.size(), kVmessMaxChunk - overhead);
    put16(out, static_cast<uint16_t>(n + overhead));
    if (aead_) {
      uint8_t nonce[kAeadNonce];
      chunkNonce(count_++, iv_, nonce);
      aead_->seal(nonce, plain.substr(0, n), out);
    } else {
      out.append(plain.substr(0, n));
    }
    plain.remove_prefix(n);
  } while (!plain.empty());
}

VmessBodyReader::VmessBodyReader(VmessSecurity security, std::string_view key, std::string_view iv)
    : aead_(bodyAead(security, key, false)), iv_(iv) {}

// Takes whole chunks and moves `off` past each one. On a successful return, bytes from `off` on
// are an unfinished chunk, or whatever follows the end mark.
Status VmessBodyReader::consume(std::string_view data, size_t& off, std::string& out,
                                std::vector<size_t>* ends) {
  size_t overhead = aead_ ? kAeadTag : 0;
  while (!ended_ && data.size() - off >= 2) {
    size_t size = be16(data, off);
    // A size smaller than the tag would make the subtraction below wrap round.
    if (size < overhead) return fail(errorf("vmess chunk of {} bytes", size));
    if (data.size() - off < 2 + size) return {};
    std::string_view sealed = data.substr(off + 2, size);
    size_t n = size - overhead;
    if (n == 0) {
      ended_ = true;
    } else {
      size_t at = out.size();
      // Room is made first so that the chunk is decrypted straight into the output; if the tag
      // fails, the output is cut back and none of that chunk is delivered.
      out.resize(at + n);
      if (aead_) {
        uint8_t nonce[kAeadNonce];
        chunkNonce(count_, iv_, nonce);
        if (!aead_->open(nonce, sealed, out.data() + at)) {
          out.resize(at);
          return fail(Error("vmess chunk fails its tag"));
        }
      } else {
        std::copy(sealed.begin(), sealed.end(), out.begin() + at);
      }
      // Marks where each payload stops in `out`: chunks of 5 and 3 bytes into an empty string
      // record 5 and 8. Datagram boundaries can be recovered from this.
      if (ends) ends->push_back(out.size());
    }
    ++count_;
    off += 2 + size;
  }
  return {};
}

Status VmessBodyReader::feed(std::string_view in, std::string& out, std::vector<size_t>* ends) {
  size_t off = 0;
  // With nothing held over, whole chunks are opened straight from the input, and only an
  // unfinished tail is copied. After the end mark the tail is dropped.
  if (held_.empty()) {
    auto st = consume(in, off, out, ends);
    if (!st) return st;
    if (!ended_) held_.assign(in.substr(off));
    return {};
  }
  held_.append(in);
  auto st = consume(held_, off, out, ends);
  if (!st) return st;
  // Erased only after consume has returned, since its views point into held_.
  held_.erase(0, off);
  return {};
}

boost::asio::awaitable<Result<std::unique_ptr<Conn>>> vmessConnect(std::unique_ptr<Conn> server,
                                                                   std::string_view cmdKey,
                                                                   VmessSecurity security,
                                                                   uint8_t command,
                                                                   std::string_view target) {
  auto s = VmessSession::New(security);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto req = vmessRequest(cmdKey, s, command, target, now);
  if (!req) {
    server->close();
    co_return fail(req.error());
  }
  if (auto st = co_await server->write_all(*req); !st) {
    server->close();
    co_return fail(wrap(st.error(), "vmess request"));
  }
  // A wrong user id does not show here; it surfaces when the caller reads. Only the UDP command
  // turns on one chunk per datagram.
  co_return std::make_unique<vmessConn>(std::move(server), s, command == kVmessUdp);
}

}  // namespace zorv::core
