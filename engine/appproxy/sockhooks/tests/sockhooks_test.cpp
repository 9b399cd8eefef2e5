// The socket hooks in the real kernel (as root), attached to a cgroup of the test's own that only
// the test's children join, so nothing else on the machine is recorded or slowed.

#include "engine/appproxy/sockhooks/sockhooks.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/appproxy/proc/sockdiag_linux.h"
#include "engine/appproxy/proc/sockets.h"
#include "engine/common/files.h"

namespace zorv::appproxy::sockhooks {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

TEST(CgroupRoot, IsTheMountOfTheWholeHierarchy) {
  struct Case {
    const char* what;
    std::string mountinfo;
    std::string want;
  };
  const std::string v1 = "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  const Case cases[] = {
      {"hybrid", v1 + "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/unified"},
      {"unified", "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup"},
      {"a folder of it first",
       "50 40 0:26 /user.slice /mnt/users rw - cgroup2 cgroup2 rw\n"
       "30 23 0:26 / /sys/fs/cgroup rw master:1 shared:4 - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup"},
      {"only a folder of it", "50 40 0:26 /user.slice /mnt/users rw - cgroup2 cgroup2 rw\n",
       "/mnt/users"},
      {"blank in the mount point", "30 23 0:26 / /mnt/cg\\0402 rw - cgroup2 none rw", "/mnt/cg 2"},
      {"version 1 only", v1, ""},
      {"a file system named like it", "60 23 0:40 / /mnt/x rw - tmpfs cgroup2 rw\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CgroupRoot(c.mountinfo), c.want);
  }
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// A cgroup of the test's own, removed at the end; its processes are the children that join it.
class TestCgroup {
 public:
  TestCgroup() {
    auto mounts = ReadKernelFile("/proc/self/mountinfo", 1 << 20);
    std::string root = mounts ? CgroupRoot(*mounts) : "";
    if (root.empty()) return;
    path_ = root + "/zorv-hooks-test-" + std::to_string(getpid());
    if (mkdir(path_.c_str(), 0755) != 0) path_.clear();
  }
  ~TestCgroup() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process that runs `body` with its end of a channel; the parent reads what it says.
// The child joins the test's cgroup first, so its sockets are the hooks' to see.
class Child {
 public:
  Child(const std::string& cgroup, std::function<void(int)> body) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(pair[0]);
      int procs = open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || write(procs, "0", 1) != 1) _exit(2);
      close(procs);
      body(pair[1]);
      char b;
      (void)!::read(pair[1], &b, 1);  // until the parent lets go
      _exit(0);
    }
    close(pair[1]);
    chan_ = pair[0];
  }
  ~Child() { end(); }
  // Lets the child end and waits for it.
  void end() {
    if (chan_ >= 0) close(chan_);
    chan_ = -1;
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  uint32_t pid() const { return pid_ > 0 ? static_cast<uint32_t>(pid_) : 0; }
  // The next number the child sent, and the descriptor that came with it (-1: none).
  uint64_t read(int* fd = nullptr) {
    uint64_t v = 0;
    iovec iov{&v, sizeof(v)};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    if (recvmsg(chan_, &m, MSG_CMSG_CLOEXEC) != sizeof(v)) return 0;
    if (fd != nullptr) {
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      *fd = c != nullptr && c->cmsg_type == SCM_RIGHTS ? *reinterpret_cast<int*>(CMSG_DATA(c)) : -1;
    }
    return v;
  }

 private:
  pid_t pid_ = -1;
  int chan_ = -1;
};

// Said by a child: a number, with a descriptor when `fd` is not -1.
void say(int chan, uint64_t v, int fd = -1) {
  iovec iov{&v, sizeof(v)};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (fd >= 0) {
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  (void)!sendmsg(chan, &m, 0);
}

uint64_t cookie(int fd) {
  uint64_t c = 0;
  socklen_t len = sizeof(c);
  getsockopt(fd, SOL_SOCKET, SO_COOKIE, &c, &len);
  return c;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int udpSocket() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return s;
}

class SocketHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "attaching the kernel's socket hooks needs root";
    ASSERT_FALSE(cg_.path().empty()) << "no cgroup v2 hierarchy to make a cgroup in";
    auto h = Hooks::Attach({.cgroup = cg_.path()});
    ASSERT_TRUE(h) << h.error().text();
    hooks_ = std::move(*h);
  }
  void TearDown() override { proc::UseSocketOwners(nullptr); }

  TestCgroup cg_;
  std::shared_ptr<Hooks> hooks_;
};

// A connection is its connecting process's, even while another process holds the same socket
// and is searched first; once that process has ended, the socket is its remaining holder's.
TEST_F(SocketHooksTest, AConnectionIsItsConnectingProcesssWhileThatRuns) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const uint16_t listenPort = localPort(listener);
  Child child(cg_.path(), [&](int chan) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = a;
    to.sin_port = htons(listenPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) _exit(3);
    say(chan, localPort(s), s);
  });
  int held = -1;
  const auto clientPort = static_cast<uint16_t>(child.read(&held));
  ASSERT_NE(clientPort, 0);
  ASSERT_GE(held, 0);
  const uint32_t self = static_cast<uint32_t>(getpid());
  const uint32_t first[] = {self};
  auto& tables = proc::systemSocketTables();

  EXPECT_EQ(hooks_->Owner(cookie(held)).pid, child.pid());
  // The walk alone finds this process first: it was named first and holds the socket too.
  EXPECT_EQ(tables.tcpOwnerExact(kLoopback, clientPort, kLoopback, listenPort, first), self);
  proc::UseSocketOwners(hooks_);
  EXPECT_EQ(tables.tcpOwnerExact(kLoopback, clientPort, kLoopback, listenPort, first), child.pid());
  EXPECT_EQ(proc::TCPOwnerOf(clientPort, kLoopback, listenPort), child.pid());

  child.end();
  EXPECT_EQ(tables.tcpOwnerExact(kLoopback, clientPort, kLoopback, listenPort, first), self);
  close(held);
  close(listener);
}

// A UDP owner lookup asks the kernel for its port alone: among thousands of sockets it finds the
// owner of that port and no other port's rows, whether the hooks saw the socket or not.
TEST_F(SocketHooksTest, AUDPLookupFindsItsPortsOwnerAmongThousands) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 3100u) << "too few descriptors allowed for the test";
  Child child(cg_.path(), [&](int chan) { say(chan, localPort(udpSocket())); });
  const auto childPort = static_cast<uint16_t>(child.read());
  ASSERT_NE(childPort, 0);
  // Opened after the child's start, so that they are this process's alone.
  std::vector<int> many;
  for (int i = 0; i < 3000; ++i) many.push_back(udpSocket());
  proc::UseSocketOwners(hooks_);
  const uint32_t self = static_cast<uint32_t>(getpid());

  EXPECT_EQ(proc::UDPOwner(childPort), child.pid());
  auto rows = proc::systemSocketTables().udpRows(false, childPort);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port, childPort);
  EXPECT_EQ(rows[0].pid, child.pid());
  // This process's sockets came before the hooks could see them: found in /proc.
  const uint16_t mine = localPort(many[1234]);
  EXPECT_EQ(proc::UDPOwner(mine), self);
  rows = proc::systemSocketTables().udpRows(false, mine);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port, mine);
  for (int s : many) close(s);
}

// A socket's record goes with the socket, and a socket of another network namespace is never
// recorded: this engine cannot see it anyway.
TEST_F(SocketHooksTest, RecordsOnlyLiveSocketsOfThisNamespace) {
  Child child(cg_.path(), [](int chan) {
    int here = udpSocket();
    say(chan, cookie(here));
    int gone = udpSocket();
    uint64_t goneCookie = cookie(gone);
    close(gone);
    say(chan, goneCookie);
    if (unshare(CLONE_NEWNET) != 0) _exit(4);
    say(chan, cookie(socket(AF_INET, SOCK_DGRAM, 0)));
  });
  EXPECT_EQ(hooks_->Owner(child.read()).pid, child.pid());
  EXPECT_EQ(hooks_->Owner(child.read()).pid, 0u) << "a closed socket";
  EXPECT_EQ(hooks_->Owner(child.read()).pid, 0u) << "a socket of another network namespace";
}

char stateOf(pid_t pid) {
  auto stat = ReadKernelFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return '?';
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : '?';
}

// A record of a process that has ended is not taken, though its id still names a zombie: here a
// parent that connected a UDP socket, left it to its child and ended unreaped. The socket is its
// holder's, found in /proc.
TEST_F(SocketHooksTest, AZombiesRecordIsNotTaken) {
  // The child, orphaned, comes to this process, which reaps it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int sink = udpSocket();
  const uint16_t sinkPort = localPort(sink);
  int chan[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, chan), 0);
  pid_t parent = fork();
  if (parent == 0) {
    close(chan[0]);
    int procs = open((cg_.path() + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0 || write(procs, "0", 1) != 1) _exit(2);
    int s = udpSocket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(sinkPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) _exit(3);
    pid_t child = fork();
    if (child == 0) {
      char b;
      (void)!::read(chan[1], &b, 1);  // until the test lets go
      _exit(0);
    }
    say(chan[1], cookie(s));
    say(chan[1], localPort(s));
    say(chan[1], static_cast<uint64_t>(child));
    _exit(0);
  }
  close(chan[1]);
  auto hear = [&] {
    uint64_t v = 0;
    return ::read(chan[0], &v, sizeof(v)) == sizeof(v) ? v : 0;
  };
  const uint64_t sock = hear();
  const auto port = static_cast<uint16_t>(hear());
  const auto child = static_cast<uint32_t>(hear());
  ASSERT_NE(child, 0u);
  for (int i = 0; i < 500 && stateOf(parent) != 'Z'; ++i) usleep(2000);
  ASSERT_EQ(stateOf(parent), 'Z');
  proc::UseSocketOwners(hooks_);

  EXPECT_EQ(hooks_->Owner(sock).pid, static_cast<uint32_t>(parent)) << "the connecting process";
  EXPECT_FALSE(proc::recordedRuns(hooks_->Owner(sock))) << "a zombie";
  EXPECT_EQ(proc::UDPOwner(port), child) << "found in /proc";

  close(chan[0]);
  waitpid(parent, nullptr, 0);
  waitpid(static_cast<pid_t>(child), nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  close(sink);
}

std::vector<uint32_t> attachedTo(const std::string& cgroup, bpf_attach_type type) {
  int fd = open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uint32_t ids[16];
  uint32_t count = 16;
  uint32_t flags = 0;
  int rc = bpf_prog_query(fd, type, 0, &flags, ids, &count);
  close(fd);
  if (rc != 0) return {};
  return {ids, ids + count};
}

// Closing the hooks detaches every one of them and leaves no descriptor behind.
TEST_F(SocketHooksTest, ClosingDetachesEveryHook) {
  const bpf_attach_type types[] = {BPF_CGROUP_INET_SOCK_CREATE, BPF_CGROUP_INET4_POST_BIND,
                                   BPF_CGROUP_INET6_POST_BIND,  BPF_CGROUP_INET4_CONNECT,
                                   BPF_CGROUP_INET6_CONNECT,    BPF_CGROUP_UDP4_SENDMSG,
                                   BPF_CGROUP_UDP6_SENDMSG,     BPF_CGROUP_INET_SOCK_RELEASE};
  for (auto t : types) EXPECT_EQ(attachedTo(cg_.path(), t).size(), 1u) << t;
  hooks_.reset();
  const size_t before = openDescriptors();
  for (auto t : types) EXPECT_TRUE(attachedTo(cg_.path(), t).empty()) << t;
  for (int round = 0; round < 3; ++round) {
    auto h = Hooks::Attach({.cgroup = cg_.path()});
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(attachedTo(cg_.path(), BPF_CGROUP_INET4_CONNECT).size(), 1u);
  }
  for (auto t : types) EXPECT_TRUE(attachedTo(cg_.path(), t).empty()) << t;
  EXPECT_EQ(openDescriptors(), before);
}

// Where the kernel refuses a hook, nothing stays attached or open, and the error says which.
TEST_F(SocketHooksTest, ARefusedAttachLeavesNothingBehind) {
  const size_t before = openDescriptors();
  auto h = Hooks::Attach({.cgroup = "/proc"});
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().text().find("attach cgroup/"), std::string::npos) << h.error().text();
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace zorv::appproxy::sockhooks
