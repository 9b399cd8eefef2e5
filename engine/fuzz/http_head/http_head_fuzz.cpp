// The HTTP head reader of a local port, then the body as it is passed on, fed a hostile
// client's bytes.
#include <cstdint>
#include <cstdlib>

#include "engine/fuzz/fuzzconn.h"
#include "engine/proxy/httpproxy.h"
#include "engine/proxy/socks/hostname.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  proxy::ConnWithReader c(
      std::make_unique<fuzz::MemConn>(std::string_view(reinterpret_cast<const char*>(data), size)));
  fuzz::runToEnd([&]() -> boost::asio::awaitable<void> {
    auto req = co_await proxy::ReadRequest(c, 4096);
    if (!req) co_return;
    (void)req->URLString();
    std::string target = req->Host();
    if (target.find(':') == std::string::npos) target += ":80";
    auto st = socks::CheckTarget(target);
    // A target that passes never carries a byte that could end a line of a head.
    if (st && target.find_first_of("\r\n") != std::string::npos) std::abort();
    size_t body = 0;
    (void)co_await req->writeBody(
        [&](std::span<const char> b) -> boost::asio::awaitable<proxy::Written> {
          body += b.size();
          co_return proxy::Written{b.size(), {}};
        });
  }());
  return 0;
}
