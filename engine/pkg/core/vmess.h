#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/pkg/core/cipher.h"
#include "engine/proxy/conn.h"

// VMess with the AEAD request header (alterId 0): the header sealed under keys derived from
// the user id, then the body as sealed, length-prefixed chunks.
namespace zorv::core {

enum class VmessSecurity { Aes128Gcm, Chacha20Poly1305, None };

// "aes-128-gcm", "chacha20-poly1305", "none", or "auto" (absent too): AES-GCM where the
// processor has AES instructions, ChaCha20-Poly1305 elsewhere.
Result<VmessSecurity> vmessSecurity(std::string_view name);

// The key the request header is sealed under, from the id's 16 bytes.
std::string vmessCmdKey(std::string_view id);

// The KDF the AEAD header derives its keys with: HMAC-SHA256 nested once per path element.
std::string vmessKdf(std::string_view key, const std::vector<std::string_view>& path);

// What one connection's two directions are keyed with.
struct VmessSession {
  std::string requestKey;  // 16 bytes each
  std::string requestIv;
  std::string responseKey;
  std::string responseIv;
  uint8_t responseAuth = 0;
  VmessSecurity security = VmessSecurity::Aes128Gcm;

  // Random keys; the response ones follow from them.
  static VmessSession New(VmessSecurity security);
  static VmessSession From(std::string requestKey, std::string requestIv, uint8_t responseAuth,
                           VmessSecurity security);
};

inline constexpr uint8_t kVmessTcp = 1;
inline constexpr uint8_t kVmessUdp = 2;

// The sealed request header for `target` ("host:port") at `unixTime`.
Result<std::string> vmessRequest(std::string_view cmdKey, const VmessSession& s, uint8_t command,
                                 std::string_view target, int64_t unixTime);

// The response header at the start of `in`: how many bytes it took, or nothing while more are
// needed.
Result<std::optional<size_t>> vmessResponseHeader(const VmessSession& s, std::string_view in);

// The sealed response header with `plain` (response auth, option, command, its length and
// data), as a server sends it.
std::string vmessSealResponseHeader(const VmessSession& s, std::string_view plain);

// One direction of the body: chunks of a 2-byte length and the sealed payload (plain with
// security "none"); an empty chunk ends the stream.
class VmessBodyWriter {
 public:
  VmessBodyWriter(VmessSecurity security, std::string_view key, std::string_view iv);
  // One chunk per call when `packet`, else as many as the payload needs.
  void write(std::string_view plain, std::string& out, bool packet = false);

 private:
  std::optional<Aead> aead_;
  std::string iv_;
  uint16_t count_ = 0;
};

inline constexpr size_t kVmessMaxChunk = 16384;

class VmessBodyReader {
 public:
  VmessBodyReader(VmessSecurity security, std::string_view key, std::string_view iv);
  // Appends the payload of every whole chunk to `out`, and where `ends` is given each chunk's
  // end offset in `out` (a datagram each).
  Status feed(std::string_view in, std::string& out, std::vector<size_t>* ends = nullptr);
  bool ended() const { return ended_; }
  bool partial() const { return !held_.empty(); }

 private:
  Status consume(std::string_view data, size_t& off, std::string& out, std::vector<size_t>* ends);

  std::optional<Aead> aead_;
  std::string iv_;
  uint16_t count_ = 0;
  bool ended_ = false;
  std::string held_;
};

// Starts a connection to `target` over one to the server: the request header goes out at once.
// With kVmessUdp each read and write is one datagram.
boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> vmessConnect(
    std::unique_ptr<proxy::Conn> server, std::string_view cmdKey, VmessSecurity security,
    uint8_t command, std::string_view target);

}  // namespace zorv::core
