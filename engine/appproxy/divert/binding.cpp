/*
 * Calls the driver library through a table of pointers that the first call needing it loads and
 * later calls share. An operation gets the table from procs(), checks that its procedure is there,
 * and turns a failed call into an Error carrying the system code. systemCode() finds that code
 * again however often the error was wrapped with a cause. SetParam, Shutdown and Close report
 * nothing: without the library or the procedure they do nothing.
 */
#include "engine/appproxy/divert/binding.h"

#include <fmt/format.h>

namespace zorv::appproxy::divert {
namespace {

class windowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return fmt::format("system error {}", code); }
};

constexpr uint32_t kShutdownRecv = 1;

Error missing(std::string_view proc) { return errorf("WinDivert.dll does not export {}", proc); }

}  // namespace

const std::error_category& systemCategory() {
  // Categories compare by address, so systemCode() recognises these errors only because this one
  // instance is shared.
  static windowsCategory category;
  return category;
}

Error systemError(uint32_t code, std::string text) {
  std::error_code ec(static_cast<int>(code), systemCategory());
  if (text.empty()) text = ec.message();
  return Error(std::move(text), ec);
}

uint32_t systemCode(const Error& err) {
  // The outermost match wins; errors without a code, or with one of another category, are passed
  // over.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() && e->code().category() == systemCategory()) {
      return static_cast<uint32_t>(e->code().value());
    }
  }
  return 0;
}

Binding::Binding(std::function<Result<Procs>()> load) : load_(std::move(load)) {}

Result<const Procs*> Binding::procs() {
  // Concurrent first callers wait here until loaded_ is set; it is not written again, so the
  // pointer returned stays valid as long as the Binding.
  std::call_once(once_, [&] { loaded_ = load_(); });
  if (!*loaded_) return fail(loaded_->error());
  return &**loaded_;
}

Error Binding::lastError(const Procs& p, std::string_view fixed) const {
  // Read before anything else runs on this thread, since another system call could replace the
  // code.
  uint32_t code = p.lastError ? p.lastError() : 0;
  if (code == 0) return Error(std::string(fixed));
  return systemError(code, p.describe ? p.describe(code) : std::string());
}

Result<Handle> Binding::Open(std::string_view filter, uint32_t layer, int16_t priority,
                             uint64_t flags) {
  // The library takes a NUL-terminated string: a filter with a NUL inside would be silently cut
  // there and capture something else.
  if (filter.find('\0') != std::string_view::npos) {
    return fail(systemError(kErrInvalidParameter));
  }
  auto p = procs();
  if (!p) return fail(p.error());
  if ((*p)->open == nullptr) return fail(missing("WinDivertOpen"));
  std::string text(filter);
  Handle h = (*p)->open(text.c_str(), layer, priority, flags);
  if (h != 0 && h != kInvalidHandle) return h;
  return fail(lastError(**p, "WinDivertOpen 失败"));
}

Result<size_t> Binding::Recv(Handle h, std::span<uint8_t> buf, Address* addr) {
  auto p = procs();
  if (!p) return fail(p.error());
  if ((*p)->recvEx == nullptr) return fail(missing("WinDivertRecvEx"));
  uint32_t got = 0;
  uint32_t addrLen = sizeof(Address);
  // With no buffer both the packet and its length pointer are null, so got stays 0 and success
  // returns 0.
  bool empty = buf.empty();
  int ok = (*p)->recvEx(h, empty ? nullptr : buf.data(), static_cast<uint32_t>(buf.size()),
                        empty ? nullptr : &got, 0, addr, &addrLen, nullptr);
  if (!ok) return fail(lastError(**p, "WinDivertRecv 失败"));
  return size_t{got};
}

Status Binding::WaitRecv(Handle h, std::span<uint8_t> buf, Address* addr, void* overlapped,
                         PendingLengths* lens) {
  auto p = procs();
  if (!p) return fail(p.error());
  if ((*p)->recvEx == nullptr) return fail(missing("WinDivertRecvEx"));
  *lens = PendingLengths{};
  int ok = (*p)->recvEx(h, buf.data(), static_cast<uint32_t>(buf.size()), &lens->recvLen, 0, addr,
                        &lens->addrLen, overlapped);
  // A receive still in flight lands here too: systemCode() of the error is then 997, and the
  // caller must keep the buffers alive.
  if (!ok) return fail(lastError(**p, "WinDivertRecvEx 失败"));
  return {};
}

Result<size_t> Binding::FinishRecv(Handle h, void* overlapped) {
  auto p = procs();
  if (!p) return fail(p.error());
  if ((*p)->overlappedResult == nullptr) return fail(missing("GetOverlappedResult"));
  uint32_t n = 0;
  if (!(*p)->overlappedResult(h, overlapped, &n)) {
    uint32_t code = (*p)->lastError ? (*p)->lastError() : 0;
    return fail(systemError(code, (*p)->describe ? (*p)->describe(code) : std::string()));
  }
  return size_t{n};
}

Status Binding::Send(Handle h, std::span<const uint8_t> packet, const Address* addr) {
  auto p = procs();
  if (!p) return fail(p.error());
  if ((*p)->send == nullptr) return fail(missing("WinDivertSend"));
  if (!(*p)->send(h, packet.empty() ? nullptr : packet.data(), static_cast<uint32_t>(packet.size()),
                  nullptr, addr)) {
    return fail(lastError(**p, "WinDivertSend 失败"));
  }
  return {};
}

void Binding::SetParam(Handle h, uint32_t param, uint64_t value) {
  if (auto p = procs(); p && (*p)->setParam) (*p)->setParam(h, param, value);
}

void Binding::Shutdown(Handle h) {
  if (auto p = procs(); p && (*p)->shutdown) (*p)->shutdown(h, kShutdownRecv);
}

void Binding::Close(Handle h) {
  // Returning before procs() keeps the close of a handle that was never opened from loading the
  // library.
  if (h == 0) return;
  if (auto p = procs(); p && (*p)->close) (*p)->close(h);
}

}  // namespace zorv::appproxy::divert
