#pragma once

// The local ports serve every local account and keep a client that sends nothing for as long as
// it stays, so idle connections alone could fill the descriptor table and lock out the control
// API and the connections already relayed. The ports stop accepting before that.

#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace zorv::proxy {

// Counts the descriptors the engine holds of its own (its threads, files, listeners), which the
// ports must be able to fall back to and accept again: the reserve is sized so that they can.
// Called where a port has started listening, never on a thread that accepts or relays.
void measureOwnDescriptors();

// Held from a local port's accept until the client's connection has ended, and for as long as
// its upstream connection is open: the engine's own count leaves the clients' connections out,
// so clients filling the table never shrink the reserve.
class ClientHold {
 public:
  ClientHold();
  ClientHold(ClientHold&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ClientHold& operator=(ClientHold&&) = delete;
  ~ClientHold();

 private:
  bool held_ = true;
};

// Whether the socket a local port has just accepted took a descriptor of the reserve kept for
// everything else. Never where the system has no per-process descriptor limit.
bool inDescriptorReserve(boost::asio::ip::tcp::socket::native_handle_type accepted);

// Whether enough descriptors are free again for the local ports to accept.
bool descriptorsFreedUp();

}  // namespace zorv::proxy
