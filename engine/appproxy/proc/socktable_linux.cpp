// Socket owner tables from sock_diag (inet_diag dumps and exact lookups), with owners read from
// the socket hooks' record by each socket's cookie, else found through the socket inodes in
// /proc/<pid>/fd; a reset is SOCK_DESTROY, which needs CAP_NET_ADMIN and a kernel built with
// CONFIG_INET_DIAG_DESTROY.

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/appproxy/proc/sockdiag_linux.h"
#include "engine/appproxy/proc/socktable.h"
#include "engine/common/files.h"
#include "engine/log/logger.h"

namespace zorv::appproxy::proc {
namespace {

constexpr size_t kRecvBuffer = 64 * 1024;

// The owner tables number TCP states their own way.
uint32_t tableState(uint8_t linuxState) {
  switch (linuxState) {
    case TCP_ESTABLISHED:
      return kTcpEstablished;
    case TCP_SYN_SENT:
      return kTcpSynSent;
    case TCP_SYN_RECV:
    case 12:  // TCP_NEW_SYN_RECV, a request not yet accepted
      return kTcpSynRcvd;
    case TCP_FIN_WAIT1:
      return kTcpFinWait1;
    case TCP_FIN_WAIT2:
      return kTcpFinWait2;
    case TCP_TIME_WAIT:
      return kTcpTimeWait;
    case TCP_CLOSE_WAIT:
      return kTcpCloseWait;
    case TCP_LAST_ACK:
      return kTcpLastAck;
    case TCP_LISTEN:
      return kTcpListen;
    case TCP_CLOSING:
      return kTcpClosing;
    default:
      return kTcpClosed;
  }
}

constexpr uint32_t kAllStates = ~0u;
constexpr uint32_t kListenStates = 1u << TCP_LISTEN;
constexpr uint32_t kConnectingStates = 1u << TCP_SYN_SENT | 1u << TCP_ESTABLISHED;

class Netlink {
 public:
  Netlink()
      : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)),
        openErr_(fd_ < 0 ? errno : 0) {}
  ~Netlink() {
    if (fd_ >= 0) close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sends the request with `attrs` (whole netlink attributes) after it.
  Status send(uint16_t type, uint16_t flags, const inet_diag_req_v2& r,
              std::span<const uint8_t> attrs = {}) {
    if (fd_ < 0) return fail(wrap(errnoError(openErr_), "sock_diag socket"));
    static_assert(NLMSG_ALIGN(sizeof(inet_diag_req_v2)) == sizeof(inet_diag_req_v2));
    nlmsghdr nlh{};
    nlh.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(r)) + attrs.size());
    nlh.nlmsg_type = type;
    nlh.nlmsg_flags = flags;
    nlh.nlmsg_seq = seq_;
    iovec parts[] = {{&nlh, NLMSG_HDRLEN},
                     {const_cast<inet_diag_req_v2*>(&r), sizeof(r)},
                     {const_cast<uint8_t*>(attrs.data()), attrs.size()}};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr msg{};
    msg.msg_name = &kernel;
    msg.msg_namelen = sizeof(kernel);
    msg.msg_iov = parts;
    msg.msg_iovlen = attrs.empty() ? 2 : 3;
    ssize_t n;
    do {
      n = sendmsg(fd_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(wrap(errnoError(errno), "sock_diag send"));
    return {};
  }

  // Hands each answer message to `each` until the dump ends; the kernel's error ends with it.
  template <class F>
  Status receive(F&& each) {
    alignas(nlmsghdr) static thread_local char buf[kRecvBuffer];
    for (;;) {
      ssize_t n;
      do {
        n = recv(fd_, buf, sizeof(buf), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(wrap(errnoError(errno), "sock_diag receive"));
      if (n == 0) return fail(errorf("sock_diag receive: connection closed"));
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;
        if (auto end = diagEnd(h)) {
          kernelErr_ = end->kernelErr;
          return end->status;
        }
        each(h);
      }
    }
  }

  // The errno of the kernel's last refusal.
  int kernelErr() const { return kernelErr_; }

 private:
  int fd_;
  int openErr_;
  uint32_t seq_ = 1;
  int kernelErr_ = 0;
};

// The kernel's filter program that keeps the sockets bound to `port`, as one request attribute:
// a port comparison whose operand (the port) sits in the second op, jumping to the program's end
// on a match and past it otherwise.
std::vector<uint8_t> portFilter(uint16_t port) {
  const inet_diag_bc_op ops[] = {
      {INET_DIAG_BC_S_EQ, 2 * sizeof(inet_diag_bc_op), 3 * sizeof(inet_diag_bc_op)}, {0, 0, port}};
  nlattr attr{static_cast<uint16_t>(NLA_HDRLEN + sizeof(ops)), INET_DIAG_REQ_BYTECODE};
  std::vector<uint8_t> out(NLA_ALIGN(attr.nla_len));
  std::memcpy(out.data(), &attr, sizeof(attr));
  std::memcpy(out.data() + NLA_HDRLEN, ops, sizeof(ops));
  return out;
}

uint64_t cookieOf(const inet_diag_msg& m) {
  return uint64_t{m.id.idiag_cookie[1]} << 32 | m.id.idiag_cookie[0];
}

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The process id the system handed out last: the fifth field of /proc/loadavg; 0 when unknown.
uint32_t lastPID() {
  std::string text = ReadKernelFile("/proc/loadavg", 128).value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto v = number(std::string_view(text).substr(text.rfind(' ') + 1));
  return v && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : 0;
}

// The process holding each socket inode: the first one the walk below comes to. A walk of every
// process's descriptors takes milliseconds and the packet path asks per undecided connection, so
// each owner found is kept with its descriptor and checked with one readlink before the next walk.
class ownerCache {
 public:
  std::unordered_map<uint64_t, uint32_t> ownersOf(std::span<const OwnedSocket> socks) {
    std::unordered_map<uint64_t, uint32_t> owners;
    std::unordered_set<uint64_t> wanted;
    for (const auto& s : socks) {
      if (s.inode != 0) wanted.insert(s.inode);
    }
    {
      std::lock_guard lock(mu_);
      for (auto it = wanted.begin(); it != wanted.end();) {
        auto hit = known_.find(*it);
        if (hit != known_.end() && stillHolds(hit->second, *it)) {
          owners.emplace(*it, hit->second.pid);
          it = wanted.erase(it);
          continue;
        }
        if (hit != known_.end()) known_.erase(hit);
        ++it;
      }
    }
    if (wanted.empty()) return owners;
    auto [last, since] = newIds();
    auto found = walk(wanted, {}, recent(), last, since);
    std::lock_guard lock(mu_);
    if (known_.size() + found.size() > kMaxKnown) known_.clear();
    for (const auto& [inode, h] : found) {
      owners.emplace(inode, h.pid);
      known_.insert_or_assign(inode, h);
      noteRecent(h.pid);
    }
    return owners;
  }

  // The holder of one socket, searched for among the processes of `first` and the holders found
  // last before all others. A socket whose holder no walk finds (a process this one may not read)
  // is not walked for again for a while: a connection held for its owner would otherwise cost a
  // walk at every look.
  uint32_t ownerOf(uint64_t inode, std::span<const uint32_t> first) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (auto hit = known_.find(inode); hit != known_.end()) {
        if (stillHolds(hit->second, inode)) return hit->second.pid;
        known_.erase(hit);
      }
      if (auto miss = unknown_.find(inode); miss != unknown_.end()) {
        if (now - miss->second < kUnknownFor) return 0;
        unknown_.erase(miss);
      }
    }
    auto [last, since] = newIds();
    auto found = walk({inode}, first, recent(), last, since);
    std::lock_guard lock(mu_);
    auto it = found.find(inode);
    if (it == found.end()) {
      if (unknown_.size() >= kMaxKnown) unknown_.clear();
      unknown_.insert_or_assign(inode, now);
      return 0;
    }
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.insert_or_assign(inode, it->second);
    noteRecent(it->second.pid);
    return it->second.pid;
  }

 private:
  static constexpr size_t kMaxKnown = 65536;
  static constexpr size_t kRecent = 8;
  // The most ids probed ahead of the recent holders, and the most descriptors a process probed
  // so may hold: a program started a moment ago holds few, and the probe must stay cheap.
  static constexpr uint32_t kNewest = 8;
  static constexpr size_t kFewDescriptors = 64;
  static constexpr auto kUnknownFor = std::chrono::seconds(1);
  static constexpr std::string_view kSocket = "socket:[";

  struct holder {
    uint32_t pid = 0;
    uint32_t fd = 0;
  };

  static std::optional<uint64_t> socketInode(std::string_view target) {
    if (!target.starts_with(kSocket) || !target.ends_with(']')) return std::nullopt;
    return number(target.substr(kSocket.size(), target.size() - kSocket.size() - 1));
  }

  // The descriptor still names the socket: the process has neither closed it nor ended.
  static bool stillHolds(const holder& h, uint64_t inode) {
    char path[64];
    char link[64];
    std::snprintf(path, sizeof(path), "/proc/%u/fd/%u", h.pid, h.fd);
    ssize_t n = readlink(path, link, sizeof(link));
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(link))) return false;
    auto got = socketInode(std::string_view(link, static_cast<size_t>(n)));
    return got && *got == inode;
  }

  // Moves each wanted inode that process `pid` holds from `wanted` to `found`; false, with
  // nothing read, when it holds more than `most` descriptors.
  static bool walkProcess(uint32_t pid, std::unordered_set<uint64_t>& wanted,
                          std::unordered_map<uint64_t, holder>& found, size_t most = SIZE_MAX) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) return true;
    if (most != SIZE_MAX) {
      size_t entries = 0;  // "." and ".." among them
      while (readdir(fds) != nullptr) {
        if (++entries > most + 2) {
          closedir(fds);
          return false;
        }
      }
      rewinddir(fds);
    }
    char link[64];
    while (dirent* f = readdir(fds)) {
      ssize_t n = readlinkat(dirfd(fds), f->d_name, link, sizeof(link));
      if (n <= static_cast<ssize_t>(kSocket.size()) + 1 ||
          n >= static_cast<ssize_t>(sizeof(link))) {
        continue;
      }
      auto inode = socketInode(std::string_view(link, static_cast<size_t>(n)));
      auto fd = number(f->d_name);
      if (!inode || !fd || !wanted.erase(*inode)) continue;
      found.emplace(*inode, holder{pid, static_cast<uint32_t>(*fd)});
    }
    closedir(fds);
    return true;
  }

  // The process `id` belongs to: a thread's id is not listed in /proc, yet its folder opens and
  // shows the descriptors of its process.
  static uint32_t processOf(uint32_t id) {
    auto status = ReadKernelFile("/proc/" + std::to_string(id) + "/status", 4096);
    if (!status) return id;
    constexpr std::string_view kTgid = "\nTgid:";
    size_t at = status->find(kTgid);
    if (at == std::string::npos) return id;
    std::string_view rest = std::string_view(*status).substr(at + kTgid.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    auto v = number(rest.substr(0, rest.find('\n')));
    return v && *v != 0 && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : id;
  }

  // The processes of `first` (a few, with few descriptors) before every other. Then the ids
  // handed out since the last walk, newest first and without listing /proc, so long as they hold
  // few descriptors: a new connection mostly comes from a program started a moment ago, and one
  // started since the last walk cannot be among the holders found before. Then those holders,
  // which mostly open the next connection, and every process newest first: the list of processes
  // costs far less than their descriptors. `last` is the id handed out last, `since` the one at
  // the walk before (0: none).
  static std::unordered_map<uint64_t, holder> walk(std::unordered_set<uint64_t> wanted,
                                                   std::span<const uint32_t> first,
                                                   std::span<const uint32_t> recent, uint32_t last,
                                                   uint32_t since) {
    std::unordered_map<uint64_t, holder> found;
    std::unordered_set<uint32_t> walked;
    auto visit = [&](uint32_t pid) {
      if (!wanted.empty() && walked.insert(pid).second) walkProcess(pid, wanted, found);
    };
    for (uint32_t pid : first) visit(pid);
    const uint32_t fresh = std::min(last - since, kNewest);
    for (uint32_t id = last; id > 0 && last - id < fresh && !wanted.empty(); --id) {
      if (walked.contains(id)) continue;
      std::unordered_map<uint64_t, holder> got;
      if (!walkProcess(id, wanted, got, kFewDescriptors)) continue;
      walked.insert(id);
      if (got.empty()) continue;
      const uint32_t pid = processOf(id);
      for (auto& [inode, h] : got) found.emplace(inode, holder{pid, h.fd});
    }
    for (uint32_t pid : recent) visit(pid);
    if (wanted.empty()) return found;
    std::vector<uint32_t> pids;
    if (DIR* proc = opendir("/proc")) {
      while (dirent* p = readdir(proc)) {
        auto pid = number(p->d_name);
        if (pid && !walked.contains(static_cast<uint32_t>(*pid))) {
          pids.push_back(static_cast<uint32_t>(*pid));
        }
      }
      closedir(proc);
    }
    newestFirst(pids, last);
    for (uint32_t pid : pids) {
      if (wanted.empty()) break;
      visit(pid);
    }
    return found;
  }

  // The ids to probe first at this walk: the id handed out last, and the one at the walk before.
  std::pair<uint32_t, uint32_t> newIds() {
    uint32_t last = lastPID();
    return {last, lastSeen_.exchange(last)};
  }

  std::vector<uint32_t> recent() {
    std::lock_guard lock(mu_);
    return recent_;
  }

  // Moves the holder just found to the front of the recent ones; call with mu_ held.
  void noteRecent(uint32_t pid) {
    if (auto it = std::ranges::find(recent_, pid); it != recent_.end()) recent_.erase(it);
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > kRecent) recent_.pop_back();
  }

  std::mutex mu_;
  std::unordered_map<uint64_t, holder> known_;
  // The holders found last, newest first. A program that opened one connection mostly opens the
  // next, and its descriptors cost far less to read than every process's on a busy machine.
  std::vector<uint32_t> recent_;
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> unknown_;
  std::atomic<uint32_t> lastSeen_{0};
};

ownerCache& owners() {
  static ownerCache cache;
  return cache;
}

// What the socket hooks record, while they are attached.
struct recordedOwners {
  std::mutex mu;
  std::shared_ptr<SocketOwners> owners;
};

recordedOwners& recorded() {
  static recordedOwners r;
  return r;
}

std::unordered_map<uint64_t, uint32_t> ownersOf(const std::vector<inet_diag_msg>& msgs) {
  std::vector<OwnedSocket> socks;
  socks.reserve(msgs.size());
  for (const auto& m : msgs) socks.push_back({cookieOf(m), m.idiag_inode});
  auto rec = SocketOwnersInUse();
  return pickOwners(socks, rec.get(), recordedRuns,
                    [](std::span<const OwnedSocket> rest) { return owners().ownersOf(rest); });
}

uint32_t ownerOf(const std::unordered_map<uint64_t, uint32_t>& owners, uint64_t inode) {
  auto it = owners.find(inode);
  return it == owners.end() ? 0 : it->second;
}

// The table's raw word: the four bytes as they sit in memory, read little-endian.
uint32_t rawWord(const void* bytes, size_t n) {
  uint8_t b[4] = {};
  std::memcpy(b, bytes, n);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void putRaw(void* dst, uint32_t raw, size_t n) {
  uint8_t b[4] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
                  static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 24)};
  std::memcpy(dst, b, n);
}

std::vector<tcpRow> tcpRowsOf(const std::vector<inet_diag_msg>& msgs, bool v4) {
  auto owners = ownersOf(msgs);
  std::vector<tcpRow> rows;
  rows.reserve(msgs.size());
  for (const auto& m : msgs) {
    rows.push_back(tcpRow{v4 ? ntohl(m.id.idiag_src[0]) : 0, ntohs(m.id.idiag_sport),
                          ownerOf(owners, m.idiag_inode)});
  }
  return rows;
}

// The one IPv4 TCP socket from localIP:localPort to remoteIP:remotePort (host order), by an
// exact lookup rather than a table dump; nothing when there is none.
Result<std::optional<inet_diag_msg>> exactTCP(uint32_t localIP, uint16_t localPort,
                                              uint32_t remoteIP, uint16_t remotePort) {
  inet_diag_req_v2 r{};
  r.sdiag_family = AF_INET;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = kAllStates;
  r.id.idiag_src[0] = htonl(localIP);
  r.id.idiag_sport = htons(localPort);
  r.id.idiag_dst[0] = htonl(remoteIP);
  r.id.idiag_dport = htons(remotePort);
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  Netlink nl;
  // The acknowledgement ends the answer, which is otherwise one message without a dump's end.
  Status st = nl.send(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_ACK, r);
  std::optional<inet_diag_msg> msg;
  if (st) {
    st = nl.receive([&](const nlmsghdr* h) {
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        msg = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      }
    });
  }
  if (!st) {
    if (nl.kernelErr() == ENOENT) return std::optional<inet_diag_msg>{};
    return fail(wrap(st.error(), "sock_diag lookup"));
  }
  return msg;
}

class DiagSocketTables : public SocketTables {
 public:
  std::vector<tcpOwnerRow> tcpOwnerRows(uint16_t localPort) override {
    auto msgs = diagDump(AF_INET, IPPROTO_TCP, kAllStates, localPort);
    auto owners = ownersOf(msgs);
    std::vector<tcpOwnerRow> rows;
    rows.reserve(msgs.size());
    for (const auto& m : msgs) {
      tcpOwnerRow r;
      r.state = tableState(m.idiag_state);
      r.localAddr = rawWord(&m.id.idiag_src[0], 4);
      r.localPortRaw = rawWord(&m.id.idiag_sport, 2);
      r.remoteAddr = rawWord(&m.id.idiag_dst[0], 4);
      r.remotePortRaw = rawWord(&m.id.idiag_dport, 2);
      r.pid = ownerOf(owners, m.idiag_inode);
      r.localPort = ntohs(m.id.idiag_sport);
      r.remotePort = ntohs(m.id.idiag_dport);
      r.remoteIP = ntohl(m.id.idiag_dst[0]);
      r.cookie = cookieOf(m);
      rows.push_back(r);
    }
    return rows;
  }

  std::vector<tcpRow> tcpRows(TcpClass cls) override {
    return tcpRowsOf(
        diagDump(AF_INET, IPPROTO_TCP, cls == TcpClass::Listeners ? kListenStates : kAllStates, 0),
        true);
  }

  std::vector<tcpRow> tcp6Listeners() override {
    return tcpRowsOf(diagDump(AF_INET6, IPPROTO_TCP, kListenStates, 0), false);
  }

  std::vector<tcpRow> tcp6Connections(uint16_t localPort) override {
    if (localPort == 0) return {};
    return tcpRowsOf(diagDump(AF_INET6, IPPROTO_TCP, kConnectingStates, localPort), false);
  }

  std::vector<udpRow> udpRows(bool v6, uint16_t localPort) override {
    auto msgs = diagDump(v6 ? AF_INET6 : AF_INET, IPPROTO_UDP, kAllStates, localPort);
    auto owners = ownersOf(msgs);
    std::vector<udpRow> rows;
    rows.reserve(msgs.size());
    for (const auto& m : msgs) {
      rows.push_back(udpRow{ntohs(m.id.idiag_sport), ownerOf(owners, m.idiag_inode)});
    }
    return rows;
  }

  uint32_t tcpOwnerExact(uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                         uint16_t remotePort, std::span<const uint32_t> first) override {
    auto m = exactTCP(localIP, localPort, remoteIP, remotePort);
    if (!m || !*m || (*m)->idiag_inode == 0) return 0;
    uint8_t state = (*m)->idiag_state;
    if (state != TCP_SYN_SENT && state != TCP_ESTABLISHED && state != TCP_SYN_RECV) return 0;
    const OwnedSocket sock{cookieOf(**m), (*m)->idiag_inode};
    auto rec = SocketOwnersInUse();
    auto found = pickOwners({&sock, 1}, rec.get(), recordedRuns, [&](std::span<const OwnedSocket>) {
      return std::unordered_map<uint64_t, uint32_t>{
          {sock.inode, owners().ownerOf(sock.inode, first)}};
    });
    return ownerOf(found, sock.inode);
  }

  Status deleteTcp(const tcpOwnerRow& row) override {
    inet_diag_req_v2 r{};
    r.sdiag_family = AF_INET;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = kAllStates;
    putRaw(&r.id.idiag_src[0], row.localAddr, 4);
    putRaw(&r.id.idiag_sport, row.localPortRaw, 2);
    putRaw(&r.id.idiag_dst[0], row.remoteAddr, 4);
    putRaw(&r.id.idiag_dport, row.remotePortRaw, 2);
    r.id.idiag_cookie[0] = row.cookie == 0 ? INET_DIAG_NOCOOKIE : static_cast<uint32_t>(row.cookie);
    r.id.idiag_cookie[1] =
        row.cookie == 0 ? INET_DIAG_NOCOOKIE : static_cast<uint32_t>(row.cookie >> 32);
    Netlink nl;
    Status st = nl.send(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, r);
    if (st) st = nl.receive([](const nlmsghdr*) {});
    if (!st) {
      Error err = wrap(st.error(), "SOCK_DESTROY");
      if (nl.kernelErr() == EPERM || nl.kernelErr() == EOPNOTSUPP) noteRefusal(err);
      return fail(err);
    }
    return {};
  }

 private:
  // A process without the capability, or a kernel without the feature, refuses every reset; say
  // so once instead of on every change.
  void noteRefusal(const Error& err) {
    if (warned_.exchange(true)) return;
    log::Warnf(
        "[proc] 系统不允许复位 TCP 连接 (需要 CAP_NET_ADMIN 和 CONFIG_INET_DIAG_DESTROY): {}", err);
  }

  std::atomic<bool> warned_{false};
};

}  // namespace

std::vector<inet_diag_msg> diagDump(uint8_t family, uint8_t protocol, uint32_t states,
                                    uint16_t localPort) {
  // A kernel that knows no port filter refuses it; the whole table, filtered here, is then the
  // only read there is.
  static std::atomic<bool> noFilter{false};
  const bool filtered = localPort != 0 && !noFilter.load();
  std::vector<inet_diag_msg> msgs;
  inet_diag_req_v2 r{};
  r.sdiag_family = family;
  r.sdiag_protocol = protocol;
  r.idiag_states = states;
  Netlink nl;
  auto filter = filtered ? portFilter(localPort) : std::vector<uint8_t>{};
  if (!nl.send(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, r, filter)) return {};
  auto done = nl.receive([&](const nlmsghdr* h) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return;
    }
    msgs.push_back(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
  });
  if (!done && filtered && nl.kernelErr() == EINVAL && !noFilter.exchange(true)) {
    log::Warnf("[proc] 内核不支持按端口读套接字表，改为读整张表: {}", done.error());
  }
  if (!done && filtered && noFilter.load()) return diagDump(family, protocol, states, localPort);
  if (!done) return {};
  if (localPort != 0 && !filtered) {
    std::erase_if(msgs,
                  [&](const inet_diag_msg& m) { return ntohs(m.id.idiag_sport) != localPort; });
  }
  return msgs;
}

void UseSocketOwners(std::shared_ptr<SocketOwners> owners) {
  auto& r = recorded();
  std::lock_guard lock(r.mu);
  r.owners = std::move(owners);
}

std::shared_ptr<SocketOwners> SocketOwnersInUse() {
  auto& r = recorded();
  std::lock_guard lock(r.mu);
  return r.owners;
}

std::unordered_map<uint64_t, uint32_t> pickOwners(
    std::span<const OwnedSocket> socks, SocketOwners* rec,
    const std::function<bool(const RecordedOwner&)>& runs, const OwnerWalk& walk) {
  std::unordered_map<uint64_t, uint32_t> found;
  std::vector<OwnedSocket> rest;
  for (const auto& s : socks) {
    if (s.inode == 0) continue;
    RecordedOwner owner = rec != nullptr ? rec->Owner(s.cookie) : RecordedOwner{};
    if (owner.pid != 0 && runs(owner)) {
      found.emplace(s.inode, owner.pid);
    } else {
      rest.push_back(s);
    }
  }
  if (rest.empty()) return found;
  for (const auto& [inode, pid] : walk(rest)) {
    if (pid != 0) found.emplace(inode, pid);
  }
  return found;
}

bool statShowsRunning(std::string_view stat, uint64_t at, uint64_t tickNs) {
  // The name in parentheses may hold anything; the fields after its last ')' are plain.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || tickNs == 0) return false;
  std::vector<std::string_view> f;  // from field 3, the state, on
  for (size_t pos = close + 1; pos < stat.size() && f.size() < 20;) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    size_t end = stat.find(' ', pos);
    if (end == std::string_view::npos) end = stat.size();
    if (end > pos) f.push_back(stat.substr(pos, end - pos));
    pos = end;
  }
  if (f.size() < 20) return false;
  // Fields count from 1, as proc(5) does.
  auto threads = number(f[20 - 3]);
  auto started = number(f[22 - 3]);
  if (!threads || !started || *started > at / tickNs) return false;
  // An ended process stays a zombie until reaped; so does a first thread that ended while the
  // others go on, and that process still runs.
  const bool ended = f[0] == "Z" || f[0] == "X" || f[0] == "x";
  return !ended || *threads > 1;
}

bool recordedRuns(const RecordedOwner& owner) {
  static const uint64_t tickNs = [] {
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? uint64_t{1'000'000'000} / static_cast<uint64_t>(hz) : 0;
  }();
  auto stat = ReadKernelFile("/proc/" + std::to_string(owner.pid) + "/stat", 4096);
  return stat && statShowsRunning(*stat, owner.at, tickNs);
}

void newestFirst(std::vector<uint32_t>& pids, uint32_t last) {
  std::ranges::sort(pids, {}, [last](uint32_t pid) { return last - pid; });
}

std::optional<DiagEnd> diagEnd(const nlmsghdr* h) {
  // A dump that changed under the kernel's walk is incomplete: no table beats a wrong one.
  if (h->nlmsg_flags & NLM_F_DUMP_INTR) return DiagEnd{fail(errorf("sock_diag: dump interrupted"))};
  if (h->nlmsg_type != NLMSG_DONE && h->nlmsg_type != NLMSG_ERROR) return std::nullopt;
  int err = 0;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
      return DiagEnd{fail(errorf("sock_diag: short error"))};
    }
    err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;  // 0 acknowledges a request
  } else if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
    std::memcpy(&err, NLMSG_DATA(h), sizeof(err));
  }
  if (err >= 0) return DiagEnd{};
  return DiagEnd{fail(errnoError(-err)), -err};
}

SocketTables& systemSocketTables() {
  static DiagSocketTables tables;
  return tables;
}

Result<std::optional<uint8_t>> tcpStateOf(uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                                          uint16_t remotePort) {
  auto m = exactTCP(localIP, localPort, remoteIP, remotePort);
  if (!m) return fail(m.error());
  if (!*m) return std::optional<uint8_t>{};
  return std::optional<uint8_t>{(*m)->idiag_state};
}

Result<std::optional<uint32_t>> tcpUidOf(uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                                         uint16_t remotePort) {
  auto m = exactTCP(localIP, localPort, remoteIP, remotePort);
  if (!m) return fail(m.error());
  if (!*m) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{(*m)->idiag_uid};
}

}  // namespace zorv::appproxy::proc
