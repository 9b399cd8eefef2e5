// Sockets are kernel handles without a per-process table limit of the kind the reserve guards.

#include "engine/proxy/fdreserve.h"

namespace zorv::proxy {

bool inDescriptorReserve(boost::asio::ip::tcp::socket::native_handle_type) { return false; }

void measureOwnDescriptors() {}

ClientHold::ClientHold() = default;

ClientHold::~ClientHold() = default;

bool descriptorsFreedUp() { return true; }

}  // namespace zorv::proxy
