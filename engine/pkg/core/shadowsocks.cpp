/*
 * Turns a plain connection to a server into a Shadowsocks one, for streams and for datagrams. On a
 * stream the writer sends a salt and then numbered chunks, while the reader derives its key from
 * the salt it receives and opens the chunks in the same order. Each half keeps its own cipher and
 * nonce, so a chunk that is lost, repeated or reordered no longer opens. Datagrams share no state,
 * as each brings its own salt. The two adapters plug these routines into SealedConn.
 */
#include "engine/pkg/core/shadowsocks.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/common/text.h"
#include "engine/pkg/core/sealedconn.h"
#include "engine/proxy/socks/socks.h"

namespace zorv::core {
namespace {

using proxy::Conn;

constexpr std::string_view kSubkeyInfo = "ss-subkey";

size_t saltSize(AeadKind k) { return keySize(k); }

// Each salt gives another session key from the same master key, which is what lets the nonces of
// every session start afresh.
Aead sessionAead(const ShadowsocksKey& key, std::string_view salt, bool seal) {
  auto a = Aead::New(key.kind, hkdfSha1(key.master, salt, kSubkeyInfo, keySize(key.kind)), seal);
  // The key size follows from the kind, so this cannot fail.
  return std::move(*a);
}

class ssStreamConn final : public SealedConn {
 public:
  ssStreamConn(std::unique_ptr<Conn> inner, const ShadowsocksKey& key)
      : SealedConn(std::move(inner), false), writer_(key), reader_(key) {}

 private:
  Status open(std::string_view in, std::string& out, std::vector<size_t>*) override {
    return reader_.feed(in, out);
  }
  bool holdsPartial() const override { return reader_.partial(); }
  void seal(std::string_view plain, std::string& out) override { writer_.write(plain, out); }

  ShadowsocksWriter writer_;
  ShadowsocksReader reader_;
};

class ssPacketConn final : public SealedConn {
 public:
  ssPacketConn(std::unique_ptr<Conn> udp, const ShadowsocksKey& key, std::string addr)
      : SealedConn(std::move(udp), true), key_(key), addr_(std::move(addr)) {}

 private:
  Status open(std::string_view in, std::string& out, std::vector<size_t>* ends) override {
    // A datagram that does not open is dropped, as UDP may: it must not end the flow.
    auto payload = shadowsocksOpenPacket(key_, in);
    if (payload) {
      out += *payload;
      // An end is an offset into `out`, not a length: with 10 bytes already there, a payload of 5
      // records 15. An empty payload still records an end, so an empty datagram is not lost.
      ends->push_back(out.size());
    }
    return {};
  }
  bool holdsPartial() const override { return false; }
  void seal(std::string_view plain, std::string& out) override {
    out = shadowsocksSealPacket(key_, addr_, plain);
  }

  ShadowsocksKey key_;
  std::string addr_;
};

}  // namespace

Result<AeadKind> shadowsocksMethod(std::string_view method) {
  if (method == "aes-128-gcm") return AeadKind::Aes128Gcm;
  if (method == "aes-256-gcm") return AeadKind::Aes256Gcm;
  if (method == "chacha20-ietf-poly1305" || method == "chacha20-poly1305") {
    return AeadKind::Chacha20Poly1305;
  }
  return fail(errorf("unsupported shadowsocks method {}", quote(method)));
}

std::string shadowsocksKey(std::string_view password, AeadKind kind) {
  std::string key;
  std::string block;
  while (key.size() < keySize(kind)) {
    // Each round hashes the previous digest with the password. MD5 gives 16 bytes, so a 16-byte
    // key takes one round and a 32-byte key two; the first round has no digest to prepend.
    block = md5(block + std::string(password));
    key += block;
  }
  key.resize(keySize(kind));
  return key;
}

ShadowsocksWriter::ShadowsocksWriter(const ShadowsocksKey& key, std::string salt)
    : salt_(salt.empty() ? randomBytes(saltSize(key.kind)) : std::move(salt)) {
  // Built in the body because `aead_` is declared before `salt_` and would be initialised first,
  // from a salt not yet set.
  aead_ = sessionAead(key, salt_, true);
}

void ShadowsocksWriter::write(std::string_view plain, std::string& out) {
  if (!salt_.empty()) {
    out += salt_;
    salt_.clear();
  }
  // Runs at least once, so an empty `plain` still sends a chunk of length 0. 20000 bytes become
  // chunks of 16383 and 3617, the first with length bytes 0x3f 0xff. The nonce moves after each
  // seal, twice a chunk, in step with the reader.
  do {
    size_t n = std::min(plain.size(), kShadowsocksMaxChunk);
    char len[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    aead_->seal(nonce_.bytes, {len, 2}, out);
    nonce_.increment();
    aead_->seal(nonce_.bytes, plain.substr(0, n), out);
    nonce_.increment();
    plain.remove_prefix(n);
  } while (!plain.empty());
}

Status ShadowsocksReader::consume(std::string_view data, size_t& off, std::string& out) {
  for (;;) {
    size_t avail = data.size() - off;
    if (!aead_) {
      size_t salt = saltSize(key_.kind);
      if (avail < salt) return {};
      aead_ = sessionAead(key_, data.substr(off, salt), false);
      off += salt;
      continue;
    }
    if (!length_) {
      if (avail < 2 + kAeadTag) return {};
      char len[2];
      if (!aead_->open(nonce_.bytes, data.substr(off, 2 + kAeadTag), len)) {
        return fail(Error("shadowsocks: chunk length fails its tag (wrong password?)"));
      }
      nonce_.increment();
      size_t n = (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]);
      if (n > kShadowsocksMaxChunk) return fail(errorf("shadowsocks: chunk of {} bytes", n));
      // Remembered across calls: the nonce has moved on, so the length cannot be opened a second
      // time.
      length_ = n;
      off += 2 + kAeadTag;
      continue;
    }
    if (avail < *length_ + kAeadTag) return {};
    size_t at = out.size();
    out.resize(at + *length_);
    if (!aead_->open(nonce_.bytes, data.substr(off, *length_ + kAeadTag), out.data() + at)) {
      // Takes back the room made for this chunk, so no bytes that failed the tag reach the caller.
      out.resize(at);
      return fail(Error("shadowsocks: chunk fails its tag"));
    }
    nonce_.increment();
    off += *length_ + kAeadTag;
    length_.reset();
  }
}

Status ShadowsocksReader::feed(std::string_view in, std::string& out) {
  size_t off = 0;
  if (held_.empty()) {
    auto st = consume(in, off, out);
    if (!st) return st;
    held_.assign(in.substr(off));
    return {};
  }
  held_.append(in);
  auto st = consume(held_, off, out);
  if (!st) return st;
  held_.erase(0, off);
  return {};
}

std::string shadowsocksSealPacket(const ShadowsocksKey& key, std::string_view addr,
                                  std::string_view payload, std::string salt) {
  if (salt.empty()) salt = randomBytes(saltSize(key.kind));
  std::string plain;
  plain.reserve(addr.size() + payload.size());
  plain.append(addr).append(payload);
  std::string out = salt;
  uint8_t zero[kAeadNonce] = {};
  // The zero nonce works only because a fresh salt makes a fresh key; a caller that passes its own
  // salt must not use it twice under one master key.
  sessionAead(key, salt, true).seal(zero, plain, out);
  return out;
}

Result<std::string> shadowsocksOpenPacket(const ShadowsocksKey& key, std::string_view datagram) {
  size_t salt = saltSize(key.kind);
  // Also keeps the subtraction below from wrapping around.
  if (datagram.size() < salt + kAeadTag) return fail(Error("shadowsocks: short datagram"));
  std::string plain(datagram.size() - salt - kAeadTag, '\0');
  uint8_t zero[kAeadNonce] = {};
  if (!sessionAead(key, datagram.substr(0, salt), false)
           .open(zero, datagram.substr(salt), plain.data())) {
    return fail(Error("shadowsocks: datagram fails its tag"));
  }
  auto addrLen = socks::AddrLen(plain);
  if (!addrLen || *addrLen == 0 || *addrLen > plain.size()) {
    return fail(Error("shadowsocks: bad datagram address"));
  }
  // An IPv4 address in SOCKS5 form takes 7 bytes (type, 4 of address, 2 of port), so 19 plain
  // bytes leave a payload of 12.
  plain.erase(0, *addrLen);
  return plain;
}

boost::asio::awaitable<Result<std::unique_ptr<Conn>>> shadowsocksStream(
    std::unique_ptr<Conn> server, const ShadowsocksKey& key, std::string_view target) {
  // The coroutine starts only when awaited, so what `key` and `target` refer to must live until
  // then.
  auto addr = socks::ParseAddr(target);
  if (!addr) {
    server->close();
    co_return fail(errorf("invalid address {}", target));
  }
  auto conn = std::make_unique<ssStreamConn>(std::move(server), key);
  // The writer puts the salt ahead of this first chunk, so the server can derive the key and then
  // read the target.
  auto w = co_await conn->write(addr->bytes());
  if (!w.status) co_return fail(wrap(w.status.error(), "shadowsocks request"));
  co_return std::move(conn);
}

Result<std::unique_ptr<Conn>> shadowsocksPacket(std::unique_ptr<Conn> server,
                                                const ShadowsocksKey& key,
                                                std::string_view target) {
  auto addr = socks::ParseAddr(target);
  if (!addr) {
    server->close();
    return fail(errorf("invalid address {}", target));
  }
  return std::make_unique<ssPacketConn>(std::move(server), key, addr->bytes());
}

}  // namespace zorv::core
