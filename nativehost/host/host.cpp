#include "nativehost/host/host.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "desktop_common/data_root.h"
#include "desktop_common/line_protocol.h"
#include "nativehost/host/dispatcher.h"
#include "nativehost/host/host_log.h"
#include "nativehost/host/line_writer.h"
#include "nativehost/http/service_origin.h"

namespace nativehost {
namespace {

using nlohmann::json;

constexpr std::string_view kProductName = "Quenlark";
// Each request in flight holds a thread; past this many, requests are refused at once.
constexpr int kMaxInFlight = 256;
std::atomic<int> in_flight{0};

class StdinSource final : public shell::ByteSource {
 public:
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    for (;;) {
      auto n = ::read(STDIN_FILENO, buffer, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
};

std::filesystem::path program_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::filesystem::path shell_program(const HostOptions& options) {
  std::error_code ec;
  if (options.parent) {
    auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(*options.parent) + "/exe", ec);
    if (!ec) return exe;
  }
  return program_dir().parent_path() / "quenlark_desktop";
}

// Ends the process once the work in flight is wound down. Only the first caller does it.
class Exit {
 public:
  explicit Exit(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  [[noreturn]] void now(std::string_view why) {
    static std::atomic_flag once = ATOMIC_FLAG_INIT;
    if (once.test_and_set()) {
      for (;;) pause();
    }
    host_log(std::string("exiting: ") + std::string(why));
    (void)dispatcher_.stop();
    std::_Exit(0);
  }

 private:
  Dispatcher& dispatcher_;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Watches the parent (a pidfd, or a check every half second where there is none) and the
// termination signals. The parent-death signal comes when the thread that started us ends,
// which need not be the parent process ending: then the parent is still our parent.
void watch(std::optional<pid_t> parent, Exit& exit, sigset_t signals) {
  int sfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  int pidfd = parent ? open_pidfd(*parent) : -1;
  for (;;) {
    if (parent && ::getppid() != *parent) exit.now("parent gone");
    pollfd fds[2] = {{sfd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int n = ::poll(fds, pidfd >= 0 ? 2 : 1, parent && pidfd < 0 ? 500 : -1);
    if (n < 0 && errno != EINTR) exit.now("watch failed");
    if (pidfd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) exit.now("parent gone");
    if (sfd >= 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (::read(sfd, &info, sizeof info) != sizeof info) continue;
      const bool from_parent_thread = parent && info.ssi_signo == SIGTERM &&
                                      static_cast<pid_t>(info.ssi_pid) == *parent &&
                                      ::getppid() == *parent;
      if (!from_parent_thread) exit.now("signal");
      host_log("parent-death signal of a thread ignored: the parent runs on");
    }
  }
}

void answer(Dispatcher& dispatcher, LineWriter& writer, json id, std::string channel, json args) {
  Reply reply;
  try {
    reply = dispatcher.dispatch(channel, args);
  } catch (const std::exception&) {
    reply = std::unexpected<std::string>("NATIVE_OPERATION_FAILED");
  }
  if (!reply) host_log(channel + " failed: " + reply.error().substr(0, reply.error().find(':')));
  writer.reply(id, reply);
  --in_flight;
}

// A request nested deeper than the handlers take is read without its deep values, so that it can
// still be refused for its id: the shell would otherwise wait out its time limit for the answer.
json read_request(std::string_view text, bool& too_deep) {
  auto line = shell::parse_native_line(text);
  // Only a line the parser refused can be one too deep; the others are not scanned again.
  too_deep = line.is_discarded() && shell::nested_deeper_than(text, shell::kMaxNativeLineDepth);
  if (!too_deep) return line;
  constexpr int kKept = static_cast<int>(shell::kMaxNativeLineDepth);
  return json::parse(
      text, [](int depth, json::parse_event_t, json&) { return depth < kKept; }, false);
}

}  // namespace

std::expected<HostOptions, std::string> parse_host_options(std::span<char* const> args) {
  constexpr std::string_view kUsage =
      "usage: QuenlarkNativeHost --parent <pid> | --validation <folder>";
  HostOptions o;
  if (args.size() != 2) return std::unexpected(std::string(kUsage));
  const std::string_view flag = args[0];
  const std::string_view value = args[1];
  if (flag == "--parent") {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
    if (ec != std::errc() || end != value.data() + value.size() || pid <= 0) {
      return std::unexpected(std::string(kUsage));
    }
    o.parent = pid;
  } else if (flag == "--validation" && !value.empty()) {
    o.validation_dir = std::filesystem::path(value);
  } else {
    return std::unexpected(std::string(kUsage));
  }
  return o;
}

int run_host(const HostOptions& options, const EngineChannelsFactory& engine) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  // Every thread started from here on inherits the mask; the watch takes them from a signalfd.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (options.parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != *options.parent) return 0;
  }

  DispatcherSetup setup;
  setup.context.program_dir = program_dir();
  setup.context.validation_dir = options.validation_dir;
  if (options.validation_dir) {
    setup.context.data_dir = *options.validation_dir;
  } else if (auto root = shell::user_data_root(kProductName)) {
    setup.context.data_dir = *root;
  } else {
    host_log("no data folder: HOME is not set");
    return 1;
  }
  setup.service_origin = configured_service_origin();
  setup.release_origin = configured_release_origin();
  if (!setup.service_origin) host_log("no service origin configured");
  setup.scan_roots = ScanRoots::from_environment();
  setup.autostart_entry = XdgAutostart::default_entry_file();
  setup.shell_program = shell_program(options);

  LineWriter writer(STDOUT_FILENO);
  Dispatcher dispatcher(std::move(setup), writer, engine);
  Exit exit(dispatcher);
  std::thread([&] { watch(options.parent, exit, signals); }).detach();

  StdinSource input;
  shell::LineReader reader(input, shell::kMaxNativeRequestBytes);
  std::string text;
  for (;;) {
    auto status = reader.next(text);
    if (status == shell::LineReader::Status::End) break;
    if (status == shell::LineReader::Status::TooLong) {
      host_log("oversize line dropped");
      if (!reader.skip_line()) break;
      continue;
    }
    bool too_deep = false;
    auto line = read_request(text, too_deep);
    if (line.is_discarded() || !line.is_object()) {
      host_log("line dropped: not a JSON object");
      continue;
    }
    auto id = line.find("id");
    if (id == line.end() || !id->is_number_unsigned()) {
      host_log("line dropped: no request id");
      continue;
    }
    if (!shell::speaks_protocol(line)) {
      writer.reply(*id, std::unexpected<std::string>("DESKTOP_PROTOCOL_MISMATCH"));
      continue;
    }
    auto channel = line.find("channel");
    auto args = line.find("args");
    if (too_deep || channel == line.end() || !channel->is_string() || args == line.end() ||
        !args->is_array()) {
      writer.reply(*id, std::unexpected<std::string>("INVALID_ARGUMENT"));
      continue;
    }
    std::string name = channel->get<std::string>();
    // A cancel never blocks and frees what the cap holds: answered here, even with every slot
    // taken. The shutdown must get through then too.
    if (name == "app:cancelHttpRequest") {
      ++in_flight;
      answer(dispatcher, writer, *id, std::move(name), std::move(*args));
      continue;
    }
    if (in_flight.fetch_add(1) >= kMaxInFlight && name != "native:shutdown") {
      --in_flight;
      writer.reply(*id, std::unexpected<std::string>("NATIVE_BUSY"));
      continue;
    }
    try {
      std::thread(answer, std::ref(dispatcher), std::ref(writer), *id, std::move(name),
                  std::move(*args))
          .detach();
    } catch (const std::system_error&) {
      --in_flight;
      writer.reply(*id, std::unexpected<std::string>("NATIVE_BUSY"));
    }
  }
  exit.now("input closed");
}

}  // namespace nativehost
