/*
 * Starts child processes with CreateProcessW and wraps their kernel handles in owners that close
 * them. spawn_child joins the child's standard input to a named pipe and its standard output to an
 * anonymous one, then hands the parent's ends to a WindowsChild for timed writes and a PipeOutput
 * for blocking reads. start_process connects no pipes and returns a WindowsProcess to wait on or
 * end. Both build the command line through widen and quote_argument. The parent's copies of the
 * child's pipe ends close as spawn_child returns, which lets either side notice when the other
 * goes away.
 */
#include <windows.h>

#include <atomic>
#include <utility>

#include "desktop_common/process.h"
#include "shell/src/native/child_process.h"

namespace shell {
namespace {

// Sole owner of a kernel handle. Some Windows calls report failure as null and others as
// INVALID_HANDLE_VALUE; the constructor folds both into null, so one bool test covers them all.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    // Without this test a self-move would close the handle and leave the object empty.
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Reads the calling thread's last error, so it has to run before another API call replaces that
// value.
std::string last_error_text(std::string_view what) {
  return std::string(what) + ": error " + std::to_string(::GetLastError());
}

std::wstring widen(std::string_view s) {
  // MultiByteToWideChar treats a source length of zero as an error, so empty text is answered
  // here. Below, the first call only measures and the second fills the buffer.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument so that CommandLineToArgvW and the C runtime give it back unchanged.
std::wstring quote_argument(const std::wstring& a) {
  // An empty argument must still become a pair of quotes, or it would vanish from the command
  // line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  for (auto it = a.begin();; ++it) {
    // Backslashes are literal unless a quote follows the run, so each run is counted before
    // deciding how many to write.
    std::size_t backslashes = 0;
    while (it != a.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == a.end()) {
      q.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubles the run and adds one backslash to escape the quote itself: a\"b has a run of 1, so
      // 3 backslashes go before the quote.
      q.append(backslashes * 2 + 1, L'\\');
    } else {
      q.append(backslashes, L'\\');
    }
    q.push_back(*it);
  }
  q.push_back(L'"');
  return q;
}

class PipeOutput final : public ChildOutput {
 public:
  explicit PipeOutput(Handle h) : h_(std::move(h)) {}
  // Blocks until data arrives and returns the byte count. A broken pipe means that every write end
  // is closed, which counts as a normal end (0); other errors give -1.
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    DWORD n = 0;
    DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (::ReadFile(h_.get(), buffer, want, &n, nullptr)) return static_cast<std::ptrdiff_t>(n);
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }

 private:
  Handle h_;
};

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(Handle process, Handle input)
      : process_(std::move(process)), input_(std::move(input)) {}

  // One deadline covers the whole text, not each chunk. Empty input counts as written; after a
  // failure or timeout, part of the text may already have gone out.
  WriteOutcome write_all(std::string_view bytes, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Manual-reset, as GetOverlappedResult expects for an event it waits on; hence the explicit
    // ResetEvent after each chunk.
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return WriteOutcome::Failed;
    while (!bytes.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      // At most 1 MiB per write, so 2.5 MiB goes out in at least three rounds.
      DWORD chunk = bytes.size() > 0x100000 ? 0x100000 : static_cast<DWORD>(bytes.size());
      DWORD n = 0;
      if (!::WriteFile(input_.get(), bytes.data(), chunk, nullptr, &ov)) {
        if (::GetLastError() != ERROR_IO_PENDING) return WriteOutcome::Failed;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline already passed gives 0, a plain poll; a negative count cast to DWORD would
        // become a very long wait.
        DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        // The kernel still uses `ov` and the caller's bytes while the write is pending. After
        // cancelling, the blocking GetOverlappedResult keeps both alive until the operation has
        // really finished.
        if (::WaitForSingleObject(event.get(), wait) != WAIT_OBJECT_0) {
          ::CancelIoEx(input_.get(), &ov);
          ::GetOverlappedResult(input_.get(), &ov, &n, TRUE);
          return WriteOutcome::TimedOut;
        }
      }
      if (!::GetOverlappedResult(input_.get(), &ov, &n, TRUE)) return WriteOutcome::Failed;
      // A write may take fewer bytes than offered, so the loop advances by the count reported.
      bytes.remove_prefix(n);
      ::ResetEvent(event.get());
    }
    return WriteOutcome::Written;
  }

  bool has_exited() override { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  // TerminateProcess only begins the ending, hence the wait. For a process already gone it fails,
  // and the wait returns at once.
  void terminate_and_wait() override {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }

 private:
  Handle process_;
  Handle input_;
};

// Anonymous pipes cannot give up on a write, so the child's input is a named pipe whose server
// end we open for overlapped writes. One instance only: if anyone else connected first, our
// own open fails and the start is refused.
std::expected<std::pair<Handle, Handle>, std::string> input_pipe(SECURITY_ATTRIBUTES* inherit) {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  // The process id separates running processes, and the counter separates concurrent calls within
  // this one.
  std::wstring name = L"\\\\.\\pipe\\quenlark-native-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
                      std::to_wstring(now.QuadPart);
  // The null security attributes keep the server end from being inherited. A child holding a copy
  // of its own write end would never see its input end.
  Handle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
  if (!server) return std::unexpected(last_error_text("create input pipe"));
  // Opened without the overlapped flag, so the child can read it like any ordinary standard input.
  Handle client(::CreateFileW(name.c_str(), GENERIC_READ, 0, inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client) return std::unexpected(last_error_text("open input pipe"));
  return std::pair{std::move(server), std::move(client)};
}

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto in = input_pipe(&inherit);
  if (!in) return std::unexpected(in.error());
  auto& [in_write, in_read] = *in;

  HANDLE out_read_raw = nullptr, out_write_raw = nullptr;
  if (!::CreatePipe(&out_read_raw, &out_write_raw, &inherit, 0)) {
    return std::unexpected(last_error_text("create output pipe"));
  }
  // CreatePipe made both ends inheritable; the read end stays with the parent, so its flag is
  // cleared next.
  Handle out_read(out_read_raw), out_write(out_write_raw);
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_device(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_device) return std::unexpected(last_error_text("open NUL"));

  // Only these three handles reach the child, whatever else is inheritable at this moment.
  HANDLE inherited[3] = {in_read.get(), out_write.get(), null_device.get()};
  // The first call is expected to fail; it only reports how many bytes the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return std::unexpected(last_error_text("attribute list"));
  }
  // Declared after `storage` and `inherited`, so it is destroyed first, while the memory the list
  // refers to still exists.
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
    return std::unexpected(last_error_text("attribute list"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = null_device.get();
  si.lpAttributeList = attributes;

  std::wstring app = program.wstring();
  // CreateProcessW may write into the command line, so it gets a mutable string of its own.
  std::wstring command_line = L"\"" + app + L"\"";
  for (const auto& a : args) command_line += L" " + quote_argument(widen(a));

  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(
          app.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
          nullptr, &si.StartupInfo, &pi)) {
    return std::unexpected(last_error_text("start native host"));
  }
  ::CloseHandle(pi.hThread);

  SpawnedChild child;
  child.process = std::make_unique<WindowsChild>(Handle(pi.hProcess), std::move(in_write));
  child.output = std::make_unique<PipeOutput>(std::move(out_read));
  return child;
}

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

namespace {

class WindowsProcess final : public Process {
 public:
  WindowsProcess(Handle process, DWORD id) : process_(std::move(process)), id_(id) {}

  std::uint64_t id() const override { return id_; }

  // The wait comes first because GetExitCodeProcess alone cannot tell a running process from one
  // that exited with 259 (STILL_ACTIVE).
  std::expected<std::optional<int>, std::string> try_exit_status() override {
    DWORD r = ::WaitForSingleObject(process_.get(), 0);
    if (r == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    if (r != WAIT_OBJECT_0 || !::GetExitCodeProcess(process_.get(), &code)) {
      return std::unexpected(last_error_text("exit check"));
    }
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    return static_cast<int>(code);
  }

  std::expected<int, std::string> wait() override {
    DWORD code = 0;
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process_.get(), &code)) {
      return std::unexpected(last_error_text("wait"));
    }
    return static_cast<int>(code);
  }

  std::expected<void, std::string> terminate_and_wait() override {
    // Terminating fails when the process has already exited, so that only counts as an error if
    // the process is still running.
    if (!::TerminateProcess(process_.get(), 1) &&
        ::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      return std::unexpected(last_error_text("terminate"));
    }
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return std::unexpected(last_error_text("wait"));
    }
    return {};
  }

 private:
  Handle process_;
  DWORD id_;
};

}  // namespace

// No handle is inherited and no console made, detached or not.
std::expected<std::unique_ptr<Process>, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& args, StartOptions) {
  std::wstring app = program.wstring();
  std::wstring command_line = L"\"" + app + L"\"";
  for (const auto& a : args) command_line += L" " + quote_argument(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                        &pi)) {
    return std::unexpected(last_error_text("start " + program.string()));
  }
  ::CloseHandle(pi.hThread);
  return std::make_unique<WindowsProcess>(Handle(pi.hProcess), pi.dwProcessId);
}

std::expected<std::filesystem::path, std::string> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(last_error_text("module file name"));
    // On success `n` leaves out the final null and is below the size; a truncated name returns the
    // full size. The buffer then doubles from 260 up to 33280 before the loop gives up.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(std::string("module file name too long"));
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> self_program() {
  return current_executable_path();
}

}  // namespace shell
