#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/pkg/core/cipher.h"
#include "engine/proxy/conn.h"

// Shadowsocks with AEAD ciphers: a random salt per session (per datagram over UDP) from which
// HKDF-SHA1 derives the session key, then length-prefixed sealed chunks.
namespace zorv::core {

// The method's cipher: "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305" (also spelt
// "chacha20-poly1305").
Result<AeadKind> shadowsocksMethod(std::string_view method);

// The master key of a password (MD5 chain, as the protocol's EVP_BytesToKey).
std::string shadowsocksKey(std::string_view password, AeadKind kind);

struct ShadowsocksKey {
  AeadKind kind = AeadKind::Aes256Gcm;
  std::string master;
};

inline constexpr size_t kShadowsocksMaxChunk = 0x3fff;

// The sending half of a session: the salt before the first chunk, then each piece of at most
// kShadowsocksMaxChunk bytes sealed as length and payload.
class ShadowsocksWriter {
 public:
  // `salt` is random when empty (tests give their own).
  explicit ShadowsocksWriter(const ShadowsocksKey& key, std::string salt = {});
  void write(std::string_view plain, std::string& out);

 private:
  std::optional<Aead> aead_;
  std::string salt_;
  CountingNonce nonce_;
};

// The receiving half: takes the bytes as they come and answers the payload of every whole
// chunk; a chunk that fails its tag or names a length above the maximum ends the session.
class ShadowsocksReader {
 public:
  explicit ShadowsocksReader(const ShadowsocksKey& key) : key_(key) {}
  Status feed(std::string_view in, std::string& out);
  // Whether bytes of an unfinished chunk (or salt) are held.
  bool partial() const { return !held_.empty(); }

 private:
  Status consume(std::string_view data, size_t& off, std::string& out);

  ShadowsocksKey key_;
  std::optional<Aead> aead_;
  CountingNonce nonce_;
  std::optional<size_t> length_;
  std::string held_;
};

// A UDP datagram to the server: salt, then sealed address (SOCKS5 form) and payload.
std::string shadowsocksSealPacket(const ShadowsocksKey& key, std::string_view addr,
                                  std::string_view payload, std::string salt = {});
// The payload of a datagram from the server (its address dropped).
Result<std::string> shadowsocksOpenPacket(const ShadowsocksKey& key, std::string_view datagram);

// Starts a session to `target` ("host:port") over a connection to the server; the address goes
// out at once, so that protocols where the server speaks first work.
boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> shadowsocksStream(
    std::unique_ptr<proxy::Conn> server, const ShadowsocksKey& key, std::string_view target);
// Datagrams to `target` over a UDP connection to the server.
Result<std::unique_ptr<proxy::Conn>> shadowsocksPacket(std::unique_ptr<proxy::Conn> server,
                                                       const ShadowsocksKey& key,
                                                       std::string_view target);

}  // namespace zorv::core
