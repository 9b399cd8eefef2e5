// The peer's process from the TCP owner table, and its token's user compared with ours.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <memory>
#include <vector>

#include "engine/appproxy/proc/socktable.h"
#include "engine/proxy/api/peercheck.h"

namespace zorv::api {
namespace {

struct handleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr) CloseHandle(h);
  }
};
using handle = std::unique_ptr<void, handleCloser>;

// The TOKEN_USER record of a process's token; empty when it cannot be read.
std::vector<uint8_t> tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<uint8_t> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  return buf;
}

}  // namespace

bool peerIsOwnUser(uint32_t peerIP, uint16_t peerPort, uint32_t localIP, uint16_t localPort) {
  uint32_t pid =
      appproxy::proc::systemSocketTables().tcpOwnerExact(peerIP, peerPort, localIP, localPort, {});
  if (pid == 0) return false;
  handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto peer = tokenUser(process.get());
  auto self = tokenUser(GetCurrentProcess());
  if (peer.empty() || self.empty()) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(peer.data())->User.Sid,
                  reinterpret_cast<TOKEN_USER*>(self.data())->User.Sid) != FALSE;
}

}  // namespace zorv::api
