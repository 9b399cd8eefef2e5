#include "engine/appproxy/pieces.h"

namespace zorv::appproxy {

void Pieces::Network(Engine&, divert::Capture& net, std::span<uint8_t> packet,
                     divert::Address& addr) {
  (void)net.Reinject(packet, addr);
}

void Pieces::DNS(Engine&, divert::Capture& dns, std::span<uint8_t> packet, divert::Address& addr) {
  (void)dns.Reinject(packet, addr);
}

void Pieces::IPv6(Engine&, divert::Capture& drop, std::span<uint8_t> packet,
                  divert::Address& addr) {
  (void)drop.Reinject(packet, addr);
}

}  // namespace zorv::appproxy
