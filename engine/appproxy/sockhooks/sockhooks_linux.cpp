// The hooks as libbpf loads them from the object built beside this unit (sockhooks.bpf.c), each
// attached through a BPF link, so that closing its descriptor detaches it.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "engine/appproxy/divert/nfqueue.h"
#include "engine/appproxy/sockhooks/sockhooks.h"
#include "engine/common/files.h"
#include "engine/log/logger.h"

// The compiled object, embedded at build time.
extern const unsigned char kSockhooksObject[];
extern const size_t kSockhooksObjectSize;

namespace zorv::appproxy::sockhooks {
namespace {

// The id namespace every other one nests in: the kernel's hooks name processes by their ids in it.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFC;

// libbpf's own lines (the verifier's log among them) explain a refusal, at debug level only.
int libbpfLine(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  int n = std::vsnprintf(line, sizeof(line), format, args);
  std::string_view text(line,
                        n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty()) log::Debugf("[appproxy] {}", text);
  return 0;
}

// The cookie of this process's network namespace; 0 where the kernel cannot tell it.
uint64_t ownNetns() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  uint64_t cookie = 0;
  socklen_t len = sizeof(cookie);
  if (getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) cookie = 0;
  close(s);
  return cookie;
}

// Mount points in mountinfo write blanks, tabs, newlines and backslashes as \ and three octal
// digits.
std::string unescape(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr std::string_view kPinPrefix = "zorvnet-senders-";

// The pins of engines killed before they could remove theirs, named after their process.
void unpinLeftovers(const std::string& fs) {
  DIR* d = opendir(fs.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPinPrefix)) continue;
    name.remove_prefix(kPinPrefix.size());
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
      unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

// The program that the firewall runs, rather than one on a cgroup.
bool senderRecorder(const bpf_program* prog) {
  return bpf_program__type(prog) == BPF_PROG_TYPE_SOCKET_FILTER;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The mount point of a file system of `type`, preferring a mount of its own root to one of a
// folder inside it; empty when none is mounted.
std::string mountOf(std::string_view mountinfo, std::string_view type) {
  std::string inside;
  while (!mountinfo.empty()) {
    size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    auto f = fields(line);
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, ...
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end() || dash[1] != type) continue;
    if (f[3] == "/") return unescape(f[4]);
    if (inside.empty()) inside = unescape(f[4]);
  }
  return inside;
}

}  // namespace

std::string CgroupRoot(std::string_view mountinfo) { return mountOf(mountinfo, "cgroup2"); }

std::string BpfRoot(std::string_view mountinfo) { return mountOf(mountinfo, "bpf"); }

Result<std::unique_ptr<Hooks>> Hooks::Attach(const Place& where) {
  struct stat ns {};
  if (stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino != kInitialPidNamespace) {
    return fail(Error("this process has a process-id namespace of its own"));
  }
  std::unique_ptr<Hooks> h(new Hooks());
  h->cgroup_ = where.cgroup;
  if (h->cgroup_.empty()) {
    auto mounts = ReadKernelFile("/proc/self/mountinfo", 1 << 20);
    if (!mounts) return fail(wrap(mounts.error(), "read /proc/self/mountinfo"));
    h->cgroup_ = CgroupRoot(*mounts);
    if (h->cgroup_.empty()) return fail(Error("no cgroup v2 hierarchy is mounted"));
  }
  static std::once_flag quiet;
  std::call_once(quiet, [] { libbpf_set_print(libbpfLine); });

  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "zorv_sockhooks");
  h->obj_ = bpf_object__open_mem(kSockhooksObject, kSockhooksObjectSize, &opts);
  if (h->obj_ == nullptr) return fail(wrap(errnoError(errno), "open the socket hooks"));
  bpf_map* rodata = bpf_object__find_map_by_name(h->obj_, ".rodata");
  const uint64_t netns = ownNetns();
  if (rodata == nullptr || bpf_map__set_initial_value(rodata, &netns, sizeof(netns)) != 0) {
    return fail(Error("the socket hooks' object has no namespace setting"));
  }
  if (int err = bpf_object__load(h->obj_); err != 0) {
    return fail(wrap(errnoError(-err), "load the socket hooks"));
  }
  int cg = open(h->cgroup_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cg < 0) return fail(wrap(errnoError(errno), "open " + h->cgroup_));
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, h->obj_) {
    if (senderRecorder(prog)) {
      h->senders_ = bpf_program__fd(prog);
      continue;
    }
    bpf_link* link = bpf_program__attach_cgroup(prog, cg);
    if (link == nullptr) {
      int err = errno;
      close(cg);
      return fail(wrap(errnoError(err), fmt::format("attach {} to {}",
                                                    bpf_program__section_name(prog), h->cgroup_)));
    }
    h->links_.push_back(link);
  }
  close(cg);
  h->owners_ = bpf_object__find_map_fd_by_name(h->obj_, "owners");
  if (h->owners_ < 0) return fail(Error("the socket hooks' object has no owner table"));
  return h;
}

Status Hooks::RecordSenders() {
  if (senders_ < 0) return fail(Error("the socket hooks' object has no sender recorder"));
  auto mounts = ReadKernelFile("/proc/self/mountinfo", 1 << 20);
  if (!mounts) return fail(wrap(mounts.error(), "read /proc/self/mountinfo"));
  std::string fs = BpfRoot(*mounts);
  if (fs.empty()) return fail(Error("no BPF file system is mounted"));
  unpinLeftovers(fs);
  // The firewall takes the program by a path and holds it by itself; the path stays while the
  // hooks do, since a saved copy of the rules names it when it is restored.
  static std::atomic<int> seq{0};
  std::string pin = fmt::format("{}/{}{}-{}", fs, kPinPrefix, getpid(), seq++);
  if (bpf_obj_pin(senders_, pin.c_str()) != 0) {
    return fail(wrap(errnoError(errno), "pin the sender recorder at " + pin));
  }
  pin_ = pin;
  return divert::AddSenderRules(pin);
}

Hooks::~Hooks() {
  if (!pin_.empty()) unlink(pin_.c_str());
  for (bpf_link* l : links_) bpf_link__destroy(l);
  if (obj_ != nullptr) bpf_object__close(obj_);
}

proc::RecordedOwner Hooks::Owner(uint64_t cookie) {
  // As the hooks write it: the id, four bytes of padding, when.
  struct {
    uint32_t pid;
    uint32_t pad;
    uint64_t at;
  } rec{};
  if (owners_ < 0 || bpf_map_lookup_elem(owners_, &cookie, &rec) != 0) return {};
  return {rec.pid, rec.at};
}

}  // namespace zorv::appproxy::sockhooks
