// The WinDivert backend: the library's procedures bound by name from "WinDivert.dll", loaded
// by full path, and the four roles as the driver's filters, layers, priorities and flags.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/appproxy/divert/binding.h"
#include "engine/appproxy/divert/windivert.h"

namespace zorv::appproxy::divert {
namespace {

// These numbers go to WinDivert.dll as they are. Nothing checks them at compile time, so each must
// equal the library's own constant.
constexpr uint32_t kLayerNetwork = 0;
constexpr uint32_t kLayerSocket = 3;
constexpr uint64_t kFlagSniff = 1;
constexpr uint64_t kFlagRecvOnly = 4;

constexpr uint32_t kParamQueueLength = 0;
constexpr uint32_t kParamQueueTime = 1;
constexpr uint32_t kParamQueueSize = 2;

constexpr size_t kMaxPacket = 65535;

struct RoleSpec {
  const char* filter;
  uint32_t layer;
  int16_t priority;
  uint64_t flags;
};

// The filters split the traffic by port: a UDP datagram to port 53 fails the network and IPv6
// filters and matches the DNS one, which also takes the answers by their source port. Loosening
// one port test would let two handles take the same datagram.
RoleSpec specOf(Role role) {
  switch (role) {
    case Role::Network:
      return {
          "(outbound and ip and (tcp or (udp and udp.DstPort != 53))) or "
          "(loopback and ip and tcp)",
          kLayerNetwork, 1000, 0};
    case Role::DNS:
      return {"udp.DstPort == 53 or udp.SrcPort == 53", kLayerNetwork, 0, 0};
    // Sniffing leaves the socket operations to go on while their events are only observed, and
    // receive-only fits a handle that has no packets to send back. Together the flags are 1 | 4 =
    // 5.
    case Role::SocketEvents:
      return {
          "(tcp and (event == CONNECT or event == CLOSE)) or "
          "(udp and (event == BIND or event == CONNECT or event == CLOSE))",
          kLayerSocket, 0, kFlagSniff | kFlagRecvOnly};
    case Role::IPv6Drop:
      return {"outbound and ipv6 and (tcp or (udp and udp.DstPort != 53))", kLayerNetwork, 1000, 0};
    case Role::UDP:
    case Role::UDPCarried:
      break;  // the network capture takes UDP here
  }
  // A filter that matches nothing: opening the two UDP roles still succeeds, but their captures
  // take no packet.
  return {"false", kLayerNetwork, 0, 0};
}

// The library's own signatures, called through the table's plain wrappers.
using OpenFn = HANDLE(WINAPI*)(const char*, int, INT16, UINT64);
using RecvExFn = BOOL(WINAPI*)(HANDLE, VOID*, UINT, UINT*, UINT64, VOID*, UINT*, LPOVERLAPPED);
using SendFn = BOOL(WINAPI*)(HANDLE, const VOID*, UINT, UINT*, const VOID*);
using ShutdownFn = BOOL(WINAPI*)(HANDLE, int);
using CloseFn = BOOL(WINAPI*)(HANDLE);
using SetParamFn = BOOL(WINAPI*)(HANDLE, int, UINT64);

// The call wrappers below carry no state of their own, so they find the bound procedures here. An
// entry stays null until loadLibrary has found its export.
struct Library {
  OpenFn open = nullptr;
  RecvExFn recvEx = nullptr;
  SendFn send = nullptr;
  ShutdownFn shutdown = nullptr;
  CloseFn close = nullptr;
  SetParamFn setParam = nullptr;
};

Library& library() {
  static Library lib;
  return lib;
}

HANDLE asHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Judges nothing: a failed open's INVALID_HANDLE_VALUE passes through as an integer, and the
// binding has to tell it from a real handle.
Handle callOpen(const char* filter, uint32_t layer, int16_t priority, uint64_t flags) {
  return reinterpret_cast<Handle>(library().open(filter, static_cast<int>(layer), priority, flags));
}
int callRecvEx(Handle h, void* packet, uint32_t len, uint32_t* got, uint64_t flags, void* addr,
               uint32_t* addrLen, void* ov) {
  return library().recvEx(asHandle(h), packet, len, reinterpret_cast<UINT*>(got), flags, addr,
                          reinterpret_cast<UINT*>(addrLen), static_cast<LPOVERLAPPED>(ov));
}
int callSend(Handle h, const void* packet, uint32_t len, uint32_t* sent, const void* addr) {
  return library().send(asHandle(h), packet, len, reinterpret_cast<UINT*>(sent), addr);
}
int callShutdown(Handle h, uint32_t how) {
  return library().shutdown(asHandle(h), static_cast<int>(how));
}
int callClose(Handle h) { return library().close(asHandle(h)); }
int callSetParam(Handle h, uint32_t param, uint64_t value) {
  return library().setParam(asHandle(h), static_cast<int>(param), value);
}
uint32_t callLastError() { return GetLastError(); }
// Does not wait (FALSE), so a receive still in flight answers 0 instead of blocking. RecvFor gets
// here only after the event is signalled. The count is written on failure too, and starts from
// zero.
int callOverlappedResult(Handle h, void* ov, uint32_t* count) {
  DWORD n = 0;
  BOOL ok = GetOverlappedResult(asHandle(h), static_cast<LPOVERLAPPED>(ov), &n, FALSE);
  *count = n;
  return ok;
}

// Inserts are ignored because system texts may hold placeholders such as %1 and no arguments are
// passed for them. The line end that Windows puts after a message is trimmed, and a code without a
// text, say 433, becomes "system error 433".
std::string describe(uint32_t code) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, sizeof(buf), nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  if (n == 0) return "system error " + std::to_string(code);
  return std::string(buf, n);
}

// Null when the library lacks the name. The cast is unchecked, so Fn must be the exact signature
// of the procedure that the name stands for.
template <class Fn>
Fn proc(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

Result<Procs> loadLibrary(const std::string& folder) {
  std::string path = folder + "\\WinDivert.dll";
  // The first conversion only measures. With -1 as the length the count includes the terminator:
  // "C:\z" gives a path of 18 characters and a size of 19, so the string carries its own closing
  // zero.
  std::wstring wide(
      static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  // A full path, so the search order never picks another copy of the library.
  HMODULE m = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m == nullptr) {
    // Read at once and kept, since a later system call, such as the one in describe, may replace
    // the thread's last error.
    DWORD code = GetLastError();
    return fail(wrap(systemError(code, describe(code)), "load WinDivert.dll"));
  }
  // The module is not freed after this, so the addresses stored here stay valid for the life of
  // the process.
  Library& lib = library();
  lib.open = proc<OpenFn>(m, "WinDivertOpen");
  lib.recvEx = proc<RecvExFn>(m, "WinDivertRecvEx");
  lib.send = proc<SendFn>(m, "WinDivertSend");
  lib.shutdown = proc<ShutdownFn>(m, "WinDivertShutdown");
  lib.close = proc<CloseFn>(m, "WinDivertClose");
  lib.setParam = proc<SetParamFn>(m, "WinDivertSetParam");
  Procs p;
  // A wrapper calls through its pointer without a check, so it is offered only where the export
  // was found.
  if (lib.open) p.open = callOpen;
  if (lib.recvEx) p.recvEx = callRecvEx;
  if (lib.send) p.send = callSend;
  if (lib.shutdown) p.shutdown = callShutdown;
  if (lib.close) p.close = callClose;
  if (lib.setParam) p.setParam = callSetParam;
  p.lastError = callLastError;
  p.overlappedResult = callOverlappedResult;
  p.describe = describe;
  return p;
}

// One handle. The overlapped receive of RecvFor lands in the capture's own buffer, which lives
// until Close has cancelled and drained the receive.
class winCapture final : public Capture {
 public:
  winCapture(Binding& binding, Handle h) : binding_(binding), h_(h) {
    // Manual-reset and unsignalled at first: the wait in RecvFor does not use up the signal, so
    // the event changes back only where RecvFor resets it before a new receive.
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~winCapture() override { Close(); }

  Result<size_t> Recv(std::span<uint8_t> buf, Address& addr) override {
    return binding_.Recv(h_, buf, &addr);
  }

  // At most one overlapped receive is in flight. A timeout is a success without a value and leaves
  // the receive running: if a 50 ms wait ends empty and a packet lands 20 ms later, the next call
  // finds the event set and returns that packet at once.
  Result<std::optional<size_t>> RecvFor(std::span<uint8_t> buf, Address& addr,
                                        std::chrono::milliseconds wait) override {
    if (ov_.hEvent == nullptr) return fail(systemError(GetLastError()));
    if (!pending_) {
      ResetEvent(ov_.hEvent);
      // The driver may write to the buffer, address, lengths and OVERLAPPED after this call has
      // returned, so all four are members rather than locals.
      auto st = binding_.WaitRecv(h_, buffer_, &pendingAddr_, &ov_, &lens_);
      // A pending error means the receive has started. After any other error nothing is in flight,
      // so pending_ stays false and the next call starts afresh.
      if (!st && systemCode(st.error()) != kErrIOPending) return fail(st.error());
      pending_ = true;
    }
    DWORD w = WaitForSingleObject(ov_.hEvent, static_cast<DWORD>(wait.count()));
    if (w == WAIT_TIMEOUT) return std::optional<size_t>{};
    if (w != WAIT_OBJECT_0) return fail(systemError(GetLastError()));
    // Cleared before the result is read, so that a receive that ended in an error is not waited
    // for again.
    pending_ = false;
    auto n = binding_.FinishRecv(h_, &ov_);
    if (!n) return fail(n.error());
    // A packet of 1500 bytes read into a buffer of 1400 answers 1400; the rest is not kept for the
    // next call.
    size_t len = std::min(*n, buf.size());
    std::copy_n(buffer_.begin(), len, buf.begin());
    addr = pendingAddr_;
    return std::optional<size_t>{len};
  }

  Status Reinject(std::span<const uint8_t> packet, const Address& addr) override {
    return binding_.Send(h_, packet, &addr);
  }
  // The driver holds nothing once a packet is received: not sending it on is the drop.
  void Drop(const Address&) override {}
  Status Inject(std::span<const uint8_t> packet, const Address& addr) override {
    return binding_.Send(h_, packet, &addr);
  }
  void Shutdown() override { binding_.Shutdown(h_); }

  // The zero handle marks a closed capture, so the destructor may run after an explicit Close.
  void Close() override {
    if (h_ == 0) return;
    if (pending_) {
      // Cancelling only asks. The waiting call after it (TRUE) returns once the driver is done
      // with the buffer and the OVERLAPPED, which may then be freed; both steps need the handle
      // still open.
      CancelIoEx(asHandle(h_), &ov_);
      DWORD n = 0;
      GetOverlappedResult(asHandle(h_), &ov_, &n, TRUE);
      pending_ = false;
    }
    binding_.Close(h_);
    h_ = 0;
    if (ov_.hEvent != nullptr) CloseHandle(ov_.hEvent);
    ov_.hEvent = nullptr;
  }

 private:
  // Borrowed from the diverter, which must outlive every capture it opened.
  Binding& binding_;
  Handle h_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  PendingLengths lens_;
  Address pendingAddr_;
  // Sized once and never resized, so its address holds while a receive is in flight.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kMaxPacket);
};

class winDiverter final : public Diverter {
 public:
  explicit winDiverter(std::string folder)
      : binding_([folder = std::move(folder)] { return loadLibrary(folder); }) {}

  Result<std::unique_ptr<Capture>> Open(Role role) override {
    RoleSpec s = specOf(role);
    auto h = binding_.Open(s.filter, s.layer, s.priority, s.flags);
    if (!h) return fail(h.error());
    if (role == Role::Network) {
      // Room for bursts on the busiest filter: 8192 packets, 2000 ms and 8 MiB. The results are
      // ignored, so a refused setting leaves the driver's own value and the capture still opens.
      binding_.SetParam(*h, kParamQueueLength, 8192);
      binding_.SetParam(*h, kParamQueueTime, 2000);
      binding_.SetParam(*h, kParamQueueSize, 8 * 1024 * 1024);
    }
    // The capture owns the handle from here and closes it when destroyed.
    return std::unique_ptr<Capture>(std::make_unique<winCapture>(binding_, *h));
  }

 private:
  Binding binding_;
};

}  // namespace

std::unique_ptr<Diverter> NewWinDivert(const std::string& folder) {
  return std::make_unique<winDiverter>(folder);
}

}  // namespace zorv::appproxy::divert
