// One UDP owner lookup among many UDP sockets against the read it replaced, the whole table
// dumped and filtered by port here, in one run: a child holds the sockets and each lookup names
// it. The socket hooks are attached as the engine attaches them where the system lets it, so the
// owner comes from their record; elsewhere from /proc. Prints one line.
//   sockowner_lookup [sockets]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/appproxy/proc/sockdiag_linux.h"
#include "engine/appproxy/proc/sockets.h"
#include "engine/appproxy/sockhooks/sockhooks.h"

namespace {

using namespace zorv::appproxy;
using Clock = std::chrono::steady_clock;

constexpr int kLookups = 200;
constexpr int kDumps = 20;

double medianMs(std::vector<Clock::duration> d) {
  std::ranges::sort(d);
  return std::chrono::duration<double, std::milli>(d[d.size() / 2]).count();
}

// The child holding `count` UDP sockets on 127.0.0.1; its ports come through `ports`.
pid_t holder(int count, std::vector<uint16_t>& ports, int& release) {
  int out[2];
  int hold[2];
  if (pipe(out) != 0 || pipe(hold) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(hold[1]);
    for (int i = 0; i < count; ++i) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(a);
      if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
          getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        _exit(1);
      }
      uint16_t port = ntohs(a.sin_port);
      if (write(out[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
    }
    close(out[1]);
    char b;
    (void)!read(hold[0], &b, 1);
    _exit(0);
  }
  close(out[1]);
  close(hold[0]);
  uint16_t port;
  while (read(out[0], &port, sizeof(port)) == sizeof(port)) ports.push_back(port);
  close(out[0]);
  release = hold[1];
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 3000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(count) + 1024);
  setrlimit(RLIMIT_NOFILE, &files);

  std::shared_ptr<sockhooks::Hooks> hooks;
  std::string from = "from /proc";
  if (auto h = sockhooks::Hooks::Attach()) {
    hooks = std::move(*h);
    proc::UseSocketOwners(hooks);
    from = "from the kernel's socket hooks";
  } else {
    from += " (" + h.error().text() + ")";
  }

  std::vector<uint16_t> ports;
  int release = -1;
  pid_t child = holder(count, ports, release);
  if (child < 0 || ports.size() != static_cast<size_t>(count)) {
    std::fprintf(stderr, "sockowner_lookup: the child could not hold %d UDP sockets\n", count);
    return 1;
  }

  std::vector<Clock::duration> lookups;
  int wrong = 0;
  for (int i = 0; i <= kLookups; ++i) {
    uint16_t port = ports[(static_cast<size_t>(i) * 7919) % ports.size()];
    auto t0 = Clock::now();
    uint32_t pid = proc::UDPOwner(port);
    auto t = Clock::now() - t0;
    if (pid != static_cast<uint32_t>(child)) ++wrong;
    if (i > 0) lookups.push_back(t);  // the first one warms the caches up
  }

  std::vector<Clock::duration> dumps;
  size_t rows = 0;
  for (int i = 0; i < kDumps; ++i) {
    uint16_t port = ports[static_cast<size_t>(i) % ports.size()];
    auto t0 = Clock::now();
    auto all = proc::diagDump(AF_INET, IPPROTO_UDP, ~0u, 0);
    auto mine = std::ranges::count_if(
        all, [&](const inet_diag_msg& m) { return ntohs(m.id.idiag_sport) == port; });
    dumps.push_back(Clock::now() - t0);
    rows = all.size();
    if (mine != 1) ++wrong;
  }
  close(release);
  waitpid(child, nullptr, 0);

  const double lookup = medianMs(lookups);
  const double dump = medianMs(dumps);
  std::printf(
      "capture: one UDP owner lookup among %d UDP sockets takes %.3f ms (median of %d, owner %s);"
      " the whole-table dump it replaces takes %.3f ms (%zu rows, median of %d), %.1fx as long%s\n",
      count, lookup, kLookups, from.c_str(), dump, rows, kDumps, lookup > 0 ? dump / lookup : 0.0,
      wrong > 0 ? "; SOME ANSWERS WERE WRONG" : "");
  return wrong > 0 ? 1 : 0;
}
