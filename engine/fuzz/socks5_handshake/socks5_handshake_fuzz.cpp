// The SOCKS5 handshake reader of a local port, fed a hostile client's bytes.
#include <cstdint>
#include <cstdlib>

#include "engine/fuzz/fuzzconn.h"
#include "engine/proxy/socks/hostname.h"
#include "engine/proxy/socks5handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  fuzz::MemConn c(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::runToEnd([&]() -> boost::asio::awaitable<void> {
    auto addr = co_await proxy::socks5ServerHandshake(c);
    if (!addr) co_return;
    // What the server does next with the address: print it and check it.
    std::string target = addr->String();
    auto st = socks::CheckTarget(target);
    if (st && target.find('\0') != std::string::npos) std::abort();
  }());
  return 0;
}
