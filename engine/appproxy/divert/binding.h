#pragma once

// The thin binding to the diversion driver's user-mode library: its six procedures reached
// through a table of pointers, the library's error rule, and nothing else. The Windows backend
// fills the table from the library it loads by full path; tests fill it with fakes.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/appproxy/divert/address.h"
#include "engine/common/error.h"

namespace zorv::appproxy::divert {

// The library's handle of one open capture; 0 is none.
using Handle = uintptr_t;

inline constexpr Handle kInvalidHandle = ~Handle{0};

// System codes the engine tests for.
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrNoSuchDevice = 433;
inline constexpr uint32_t kErrIOPending = 997;

// Windows system codes as error values.
const std::error_category& systemCategory();
// The error of system code `code` with the system's own words for it, when known.
Error systemError(uint32_t code, std::string text = {});
// The system code carried by `err` or its causes; 0 when there is none.
uint32_t systemCode(const Error& err);

// Machine-word signatures of the library's procedures; a boolean answer is non-zero on success.
// A null pointer is a procedure the library does not export.
struct Procs {
  Handle (*open)(const char* filter, uint32_t layer, int16_t priority, uint64_t flags) = nullptr;
  int (*recvEx)(Handle h, void* packet, uint32_t packetLen, uint32_t* recvLen, uint64_t flags,
                void* addr, uint32_t* addrLen, void* overlapped) = nullptr;
  int (*send)(Handle h, const void* packet, uint32_t packetLen, uint32_t* sendLen,
              const void* addr) = nullptr;
  int (*shutdown)(Handle h, uint32_t how) = nullptr;
  int (*close)(Handle h) = nullptr;
  int (*setParam)(Handle h, uint32_t param, uint64_t value) = nullptr;
  // The calling thread's last system error.
  uint32_t (*lastError)() = nullptr;
  // The outcome of an overlapped receive without waiting (GetOverlappedResult).
  int (*overlappedResult)(Handle h, void* overlapped, uint32_t* count) = nullptr;
  // The system's words for a code; null gives "system error N".
  std::string (*describe)(uint32_t code) = nullptr;
};

// The two lengths an overlapped receive writes when it completes, after `WaitRecv` returned;
// the caller keeps them alive and in place until `FinishRecv` has answered.
struct PendingLengths {
  uint32_t recvLen = 0;
  uint32_t addrLen = sizeof(Address);
};

class Binding {
 public:
  // `load` runs once, at the first call that needs the library; its error fails that call and
  // every later one.
  explicit Binding(std::function<Result<Procs>()> load);

  Result<Handle> Open(std::string_view filter, uint32_t layer, int16_t priority, uint64_t flags);
  // Blocking; an empty buffer receives only the address record.
  Result<size_t> Recv(Handle h, std::span<uint8_t> buf, Address* addr);
  // Starts an overlapped receive: no error when it completed at once, kErrIOPending while it is
  // in flight; both are finished with FinishRecv.
  Status WaitRecv(Handle h, std::span<uint8_t> buf, Address* addr, void* overlapped,
                  PendingLengths* lens);
  Result<size_t> FinishRecv(Handle h, void* overlapped);
  Status Send(Handle h, std::span<const uint8_t> packet, const Address* addr);
  void SetParam(Handle h, uint32_t param, uint64_t value);
  // Ends the receive direction; a receive blocked in another thread returns with an error.
  void Shutdown(Handle h);
  void Close(Handle h);

 private:
  Result<const Procs*> procs();
  Error lastError(const Procs& p, std::string_view fixed) const;

  std::function<Result<Procs>()> load_;
  std::once_flag once_;
  std::optional<Result<Procs>> loaded_;
};

}  // namespace zorv::appproxy::divert
