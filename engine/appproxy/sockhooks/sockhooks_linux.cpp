// The hooks as libbpf loads them from the object built beside this unit (sockhooks.bpf.c), each
// attached through a BPF link, so that closing its descriptor detaches it.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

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

}  // namespace

std::string CgroupRoot(std::string_view mountinfo) {
  std::string inside;
  while (!mountinfo.empty()) {
    size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    auto f = fields(line);
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, ...
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end() || dash[1] != "cgroup2") continue;
    if (f[3] == "/") return unescape(f[4]);
    if (inside.empty()) inside = unescape(f[4]);
  }
  return inside;
}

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

Hooks::~Hooks() {
  for (bpf_link* l : links_) bpf_link__destroy(l);
  if (obj_ != nullptr) bpf_object__close(obj_);
}

uint32_t Hooks::Owner(uint64_t cookie) {
  uint32_t pid = 0;
  if (owners_ < 0 || bpf_map_lookup_elem(owners_, &cookie, &pid) != 0) return 0;
  return pid;
}

}  // namespace zorv::appproxy::sockhooks
