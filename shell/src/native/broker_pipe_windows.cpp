/*
 * Opens a broker's named pipe and wraps the handle as a PipeHandle. NamedPipe owns the handle and
 * closes it when destroyed. Reads and writes are synchronous, and available() peeks so that a
 * caller can avoid a blocking read.
 */
#include <windows.h>

#include "shell/src/native/broker_pipe.h"

namespace shell {
namespace {

// The first call measures and the second converts. Empty text returns early because the conversion
// rejects a length of 0.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

class NamedPipe final : public PipeHandle {
 public:
  explicit NamedPipe(HANDLE h) : h_(h) {}
  ~NamedPipe() override { ::CloseHandle(h_); }

  std::optional<std::uint64_t> server_process_id() override {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(h_, &pid)) return std::nullopt;
    return pid;
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 MiB; 2.5
      // MiB takes at least three writes.
      DWORD chunk = bytes.size() > 0x100000 ? 0x100000 : static_cast<DWORD>(bytes.size());
      DWORD n = 0;
      // A successful write of zero bytes counts as a failure, or the loop might never end.
      if (!::WriteFile(h_, bytes.data(), chunk, &n, nullptr) || n == 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  std::optional<std::size_t> available() override {
    DWORD n = 0;
    // Peeking removes nothing from the pipe, and it fails once the pipe is broken.
    if (!::PeekNamedPipe(h_, nullptr, 0, nullptr, &n, nullptr)) return std::nullopt;
    return n;
  }

  PipeRead read_byte(char& out) override {
    for (;;) {
      DWORD n = 0;
      if (::ReadFile(h_, &out, 1, &n, nullptr)) {
        if (n == 1) return PipeRead::Byte;
        return PipeRead::End;
      }
      DWORD err = ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED) continue;
      // A broken pipe means that the server closed its end, which is an ordinary end of data.
      return err == ERROR_BROKEN_PIPE ? PipeRead::End : PipeRead::Failed;
    }
  }

 private:
  HANDLE h_;
};

}  // namespace

std::string broker_pipe_path(std::string_view name) { return "\\\\.\\pipe\\" + std::string(name); }

std::unique_ptr<PipeHandle> open_broker_pipe(std::string_view name) {
  // Identification only: the server may learn who we are but never act as us.
  HANDLE h = ::CreateFileW(widen(broker_pipe_path(name)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<NamedPipe>(h);
}

}  // namespace shell
