// Arbitrary bytes into the packet parser, the rewriting and the DNS message code: none may read
// or write past what it was given.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/appproxy/fakedns/fakedns.h"
#include "engine/appproxy/packet.h"
#include "engine/common/dnswire.h"

using namespace zorv::appproxy;

// Results are dropped, as a run fails only by crashing or through a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the input's size, so that an access beyond it leaves the allocation.
  std::vector<uint8_t> p(data, data + size);
  (void)ipv6LoopbackDest(p);
  divert::Address addr;
  flow::Flow f{.Decision = flow::Decision::Proxy,
               .ClientIP = 0x0a000002,
               .TargetIP = 0xc6120001,
               .TargetPort = 443,
               .IfIdx = 7};
  if (auto s = parseTCP(p)) {
    // The rewriters change the packet in place, so each direction starts from its own copy of the
    // input.
    auto a = p;
    reflectToRelay(a, addr, 40000, 1);
    checksumIPv4TCP(a);
    auto b = p;
    reflectToClient(b, addr, 1, f);
    checksumIPv4TCP(b);
  }
  if (auto s = parseUDP(p)) {
    auto a = p;
    checksumIPv4UDP(a);
    // Built from the parser's own numbers: a payloadOffset above size would wrap round to a huge
    // length and surface as a bad read.
    std::string_view payload(reinterpret_cast<const char*>(p.data()) + s->payloadOffset,
                             s->size - s->payloadOffset);
    (void)dnsReply(p, payload);
  }
  (void)repairLoopback({size > 3 ? p[0] * 16777216u : 0u, static_cast<uint32_t>(size)}, true);

  std::string_view msg(reinterpret_cast<const char*>(data), size);
  if (auto q = fakedns::ParseQuestion(msg)) {
    // The response goes back through the parsers, which thus also see well-formed answers that
    // random bytes rarely form.
    auto r = fakedns::BuildResponse(msg, q->End, true, 0xc6120001);
    (void)fakedns::firstA(r);
    (void)fakedns::ParseQuestion(r);
    (void)ncsiDNSAnswer(q->Name, q->Type);
  }
  (void)fakedns::BuildResponse(msg, size, false, 0);
  (void)fakedns::firstA(msg);
  // Includes the offset equal to size, one past the last byte; the cap of 64 keeps long inputs
  // fast.
  for (size_t off = 0; off <= size && off < 64; ++off) (void)zorv::dns::SkipName(msg, off);
  return 0;
}
