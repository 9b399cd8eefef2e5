// The platform backends for real: this process's own loopback sockets and the children it
// spawns, seen through the system's tables.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/appproxy/proc/proc.h"
#include "engine/appproxy/proc/sockets.h"
#include "engine/appproxy/proc/tests/recording_log.h"
#include "engine/common/text.h"
#include "tests/support/peers.h"

extern char** environ;

namespace zorv::appproxy::proc {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Fd boundSocket(int family, int type) {
  Fd s(socket(family, type | SOCK_CLOEXEC, 0));
  EXPECT_GE(s.get(), 0) << std::strerror(errno);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    rc = bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  EXPECT_EQ(rc, 0) << std::strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(s.get(), 4), 0);
  }
  return s;
}

// A loopback TCP connection of this process: its listener, client and accepted ends.
struct Connection {
  Fd listener = boundSocket(AF_INET, SOCK_STREAM);
  Fd client{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Fd server;
  uint16_t listenPort = localPort(listener.get());
  uint16_t clientPort = 0;

  Connection() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(listenPort);
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    server = Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    clientPort = localPort(client.get());
  }
};

// A child that keeps its inherited copies of this process's descriptors until it goes out of
// scope; the parent then lets the client socket of a connection go, so only the child holds it.
class ChildHolder {
 public:
  explicit ChildHolder(Connection& c) {
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char b;
      close(hold[1]);
      (void)!read(hold[0], &b, 1);
      _exit(0);
    }
    close(hold[0]);
    release_ = hold[1];
    Fd gone = std::move(c.client);
  }
  ~ChildHolder() {
    if (release_ >= 0) close(release_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;
  uint32_t pid() const { return pid_ > 0 ? static_cast<uint32_t>(pid_) : 0; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

std::string ownExeName() {
  return toLower(std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

TEST(SystemSockets, FindThisProcessAsOwnerOfItsLoopbackSockets) {
  Connection c;
  uint32_t self = static_cast<uint32_t>(getpid());
  EXPECT_EQ(TCPOwnerOf(c.clientPort, kLoopback, c.listenPort), self);
  EXPECT_EQ(TCPOwnerOf(c.clientPort, 0, 0), self);
  EXPECT_EQ(TCPOwnerOf(c.listenPort, kLoopback, c.clientPort), self);
  EXPECT_EQ(TCPOwnerOf(c.clientPort, kLoopback, c.listenPort + 1), 0u);
  EXPECT_EQ(ExeName(TCPOwnerOf(c.clientPort, 0, 0)), ownExeName());

  EXPECT_EQ(ListenerPID(kLoopback, c.listenPort), self);
  EXPECT_EQ(ListenerPID(0, c.listenPort), 0u);

  Fd listener6 = boundSocket(AF_INET6, SOCK_STREAM);
  auto listening = ListenPorts(self);
  EXPECT_TRUE(listening.contains(c.listenPort));
  EXPECT_TRUE(listening.contains(localPort(listener6.get())));
  EXPECT_FALSE(listening.contains(c.clientPort));

  auto ports = PortsOf(self);
  EXPECT_NE(std::ranges::find(ports, c.clientPort), ports.end());
  EXPECT_NE(std::ranges::find(ports, c.listenPort), ports.end());

  Fd udp4 = boundSocket(AF_INET, SOCK_DGRAM);
  Fd udp6 = boundSocket(AF_INET6, SOCK_DGRAM);
  EXPECT_EQ(UDPOwner(localPort(udp4.get())), self);
  EXPECT_EQ(UDPOwner(localPort(udp6.get())), self);
}

// The packet path asks for one connection by its four addresses: no table dump, and the listed
// programs' processes searched first. Whatever the processes named first, the holder is found.
TEST(SystemSockets, ExactLookupFindsTheOwnerOfOneConnection) {
  Connection c;
  uint32_t self = static_cast<uint32_t>(getpid());
  auto& tables = systemSocketTables();
  const std::vector<uint32_t> firsts[] = {{}, {self}, {1, self}, {1}};
  for (const auto& first : firsts) {
    SCOPED_TRACE(first.size());
    EXPECT_EQ(tables.tcpOwnerExact(kLoopback, c.clientPort, kLoopback, c.listenPort, first), self);
    EXPECT_EQ(tables.tcpOwnerExact(kLoopback, c.listenPort, kLoopback, c.clientPort, first), self);
    EXPECT_EQ(tables.tcpOwnerExact(kLoopback, c.clientPort, kLoopback, c.listenPort + 1, first),
              0u);
    EXPECT_EQ(tables.tcpOwnerExact(kLoopback + 1, c.clientPort, kLoopback, c.listenPort, first),
              0u);
  }
  // A listener is nobody's connection.
  EXPECT_EQ(tables.tcpOwnerExact(0, c.listenPort, 0, 0, {}), 0u);
}

// The holders found last are read first, yet a socket only another process holds is that
// process's, and the last holder's own next connection is still its own.
TEST(SystemSockets, ExactLookupNamesTheHolderNotTheOneFoundLast) {
  auto& tables = systemSocketTables();
  uint32_t self = static_cast<uint32_t>(getpid());
  Connection before;
  ASSERT_EQ(tables.tcpOwnerExact(kLoopback, before.clientPort, kLoopback, before.listenPort, {}),
            self);

  Connection c;
  ChildHolder child(c);
  ASSERT_NE(child.pid(), 0u);
  EXPECT_EQ(tables.tcpOwnerExact(kLoopback, c.clientPort, kLoopback, c.listenPort, {}),
            child.pid());
  Connection after;
  EXPECT_EQ(tables.tcpOwnerExact(kLoopback, after.clientPort, kLoopback, after.listenPort, {}),
            self);
}

// The ids handed out last are looked at before any other process. A thread's id is among them
// and opens onto its process's descriptors, yet the owner is the process; a new process with
// more descriptors than that quick look reads is still found.
TEST(SystemSockets, ExactLookupNamesTheProcessOfTheNewestIds) {
  auto& tables = systemSocketTables();
  uint32_t self = static_cast<uint32_t>(getpid());
  {
    std::promise<void> started;
    std::promise<void> done;
    std::thread newest([&] {
      started.set_value();
      done.get_future().wait();
    });
    started.get_future().wait();
    Connection c;
    EXPECT_EQ(tables.tcpOwnerExact(kLoopback, c.clientPort, kLoopback, c.listenPort, {}), self);
    done.set_value();
    newest.join();
  }
  Connection c;
  std::vector<Fd> many;
  for (int i = 0; i < 100; ++i) many.emplace_back(fcntl(c.listener.get(), F_DUPFD_CLOEXEC, 0));
  ChildHolder child(c);
  many.clear();
  ASSERT_NE(child.pid(), 0u);
  EXPECT_EQ(tables.tcpOwnerExact(kLoopback, c.clientPort, kLoopback, c.listenPort, {}),
            child.pid());
}

TEST(SystemSockets, IPv6ConnectionsAreFoundByLocalPortListenersAreNot) {
  Fd listener = boundSocket(AF_INET6, SOCK_STREAM);
  uint16_t listenPort = localPort(listener.get());
  Fd client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(listenPort);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  uint16_t clientPort = localPort(client.get());
  uint32_t self = static_cast<uint32_t>(getpid());

  auto rows = systemSocketTables().tcp6Connections(clientPort);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port, clientPort);
  EXPECT_EQ(rows[0].pid, self);
  // The listener is no connection, and the unaccepted server end has no owner yet.
  for (const auto& r : systemSocketTables().tcp6Connections(listenPort)) EXPECT_EQ(r.pid, 0u);
  EXPECT_TRUE(systemSocketTables().tcp6Connections(0).empty());
}

TEST(SystemSockets, OwnerFollowsTheSocketWhenTheFirstHolderLetsGo) {
  Connection c;
  uint32_t self = static_cast<uint32_t>(getpid());
  ASSERT_EQ(TCPOwnerOf(c.clientPort, 0, 0), self);
  ASSERT_EQ(TCPOwnerOf(c.clientPort, 0, 0), self);  // answered from what the first read learnt

  ChildHolder child(c);
  ASSERT_NE(child.pid(), 0u);
  EXPECT_EQ(TCPOwnerOf(c.clientPort, 0, 0), child.pid());
}

TEST(SystemSockets, ReadsOfOneLocalPortAnswerOnlyItsRows) {
  Connection c;
  uint32_t self = static_cast<uint32_t>(getpid());
  auto tcp = systemSocketTables().tcpOwnerRows(c.clientPort);
  ASSERT_FALSE(tcp.empty());
  // Other tests' closed sockets may linger on the same port number, owned by no process.
  int ours = 0;
  for (const auto& r : tcp) {
    EXPECT_EQ(r.localPort, c.clientPort);
    if (r.remotePort != c.listenPort) continue;
    EXPECT_EQ(r.pid, self);
    ++ours;
  }
  EXPECT_EQ(ours, 1);
  EXPECT_GT(systemSocketTables().tcpOwnerRows().size(), tcp.size());

  Fd udp = boundSocket(AF_INET, SOCK_DGRAM);
  auto rows = systemSocketTables().udpRows(false, localPort(udp.get()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, self);
}

// Waits (bounded) for the socket to become readable and answers recv's errno, 0 for data or EOF.
int recvError(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10'000) != 1) return ETIMEDOUT;
  char b;
  return recv(fd, &b, 1, 0) < 0 ? errno : 0;
}

TEST(SystemSockets, ResetOfALoopbackConnectionReachesThePeer) {
  Connection c;
  const uint32_t self[] = {static_cast<uint32_t>(getpid())};
  LoopbackFilter toListener = [&](uint32_t ip, uint16_t port) {
    return ip == kLoopback && port == c.listenPort;
  };
  // Neither of these may even try: loopback without a filter, or the spared port.
  EXPECT_EQ(ResetTCP(self, 0), 0);
  EXPECT_EQ(ResetTCP(self, c.listenPort, toListener), 0);

  int n = ResetTCP(self, 0, toListener);
  if (n == 0) {
    for (const auto& r : systemSocketTables().tcpOwnerRows()) {
      if (r.localPort != c.clientPort || r.remotePort != c.listenPort) continue;
      auto st = systemSocketTables().deleteTcp(r);
      ASSERT_FALSE(st) << "ResetTCP counted nothing but the system deletes the connection";
      GTEST_SKIP() << "the system refuses to reset connections here (SOCK_DESTROY needs "
                      "CAP_NET_ADMIN and CONFIG_INET_DIAG_DESTROY): "
                   << st.error().text();
    }
    FAIL() << "the connection is missing from the owner table";
  }
  EXPECT_EQ(n, 1);
  EXPECT_EQ(recvError(c.server.get()), ECONNRESET);
  EXPECT_EQ(recvError(c.client.get()), ECONNABORTED);
}

// A program copied under a name of the test's choosing, run as a child and killed at the end.
class Child {
 public:
  Child(const std::string& program, const std::string& as, std::vector<std::string> args,
        int stdoutFd = -1) {
    std::filesystem::copy_file(program, as);
    std::filesystem::permissions(as, std::filesystem::perms::owner_all);
    std::vector<char*> argv{const_cast<char*>(as.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, STDOUT_FILENO);
    // glibc answers only once the child has run exec, so its image is already the copy.
    int rc = posix_spawn(&pid_, as.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
  }
  ~Child() { stop(); }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Ends a process the test started, however the test ends, and reaps it when it is the test's own
// child (a grandchild is the shell's to reap).
struct Reaper {
  pid_t pid;
  ~Reaper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

class SystemProcesses : public testing::Test {
 protected:
  void SetUp() override { logs = RecordingLog::Install(); }
  void TearDown() override { RecordingLog::Uninstall(); }
  uint32_t self = static_cast<uint32_t>(getpid());
  testsupport::TempDir dir;
  std::shared_ptr<RecordingLog> logs;
};

TEST_F(SystemProcesses, ChildIsFoundByNameAndByPath) {
  std::string path = dir.file("ZorvListed-Child");
  Child child("/bin/sleep", path, {"300"});
  auto byName = Collect(ParseApps({"ZORVLISTED-CHILD"}), self);
  EXPECT_EQ(byName[child.pid()], "zorvlisted-child");
  auto byPath = Collect(ParseApps({path}), self);
  EXPECT_EQ(byPath[child.pid()], "zorvlisted-child");
  EXPECT_FALSE(byPath.contains(self));
  EXPECT_EQ(ExeName(child.pid()), "zorvlisted-child");
  auto all = AllPIDs(self);
  EXPECT_NE(std::ranges::find(all, child.pid()), all.end());
  EXPECT_EQ(std::ranges::find(all, self), all.end());

  std::unordered_set<uint32_t> visited;
  auto seen = inspect(child.pid(), ParseApps({"zorvlisted-child"}), visited);
  EXPECT_TRUE(seen.matched);
  EXPECT_EQ(seen.name, "zorvlisted-child");

  child.stop();
  EXPECT_EQ(ExeName(child.pid()), "");
  visited.clear();
  EXPECT_FALSE(inspect(child.pid(), ParseApps({"zorvlisted-child"}), visited).ok);
}

TEST_F(SystemProcesses, ControlCharactersOfAnImageNameNeverReachTheName) {
  std::string path = dir.file("zorvforged\n2026-01-01 00:00:00|INFO|[appproxy] x\r\t\x7f");
  Child child("/bin/sleep", path, {"300"});
  std::string want = "zorvforged?2026-01-01 00:00:00|INFO|[appproxy] x???";
  EXPECT_EQ(ExeName(child.pid()), toLower(want));
  auto snap = systemProcessTable().snapshot();
  auto it = std::ranges::find(snap, child.pid(), &procSnap::pid);
  ASSERT_NE(it, snap.end());
  EXPECT_EQ(it->exe, want);
}

TEST_F(SystemProcesses, GrandchildOfAListedProcessInheritsItsName) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Fd readEnd(out[0]);
  Child shell("/bin/sh", dir.file("zorvlisted-shell"), {"-c", "sleep 300 & echo $!; wait"}, out[1]);
  close(out[1]);
  std::string line = testsupport::readUntil(readEnd.get(), "\n");
  uint32_t grandchild = static_cast<uint32_t>(std::stoul(line));
  Reaper reaper{static_cast<pid_t>(grandchild)};

  auto names = Collect(ParseApps({"zorvlisted-shell"}), self);
  EXPECT_EQ(names[shell.pid()], "zorvlisted-shell");
  EXPECT_EQ(names[grandchild], "zorvlisted-shell");

  std::unordered_set<uint32_t> visited;
  auto seen = inspect(grandchild, ParseApps({"zorvlisted-shell"}), visited);
  EXPECT_TRUE(seen.matched);
  EXPECT_EQ(seen.name, "zorvlisted-shell");
}

TEST_F(SystemProcesses, ProcessWithoutAReadableImageIsNotMatchedByItsShortName) {
  // An exited, unreaped child keeps its stat line and chosen short name but has no image left.
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    prctl(PR_SET_NAME, "zorvcomm-only");
    _exit(0);
  }
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  Reaper reaper{pid};

  bool listed = false;
  for (const auto& p : systemProcessTable().snapshot()) {
    if (p.pid != static_cast<uint32_t>(pid)) continue;
    listed = true;
    EXPECT_EQ(p.exe, "");
    EXPECT_EQ(p.parent, self);
  }
  EXPECT_TRUE(listed);
  EXPECT_FALSE(Collect(ParseApps({"zorvcomm-only"}), self).contains(static_cast<uint32_t>(pid)));
}

// A listed program's copy in a network namespace of its own (a container's, another engine's
// client) sends nothing through this namespace's rules: it is neither listed nor among the
// processes a change of mode resets, where the same program beside it is.
TEST_F(SystemProcesses, AProcessOfAnotherNetworkNamespaceIsLeftOut) {
  std::string there = dir.file("zorvlisted-there");
  std::filesystem::copy_file("/bin/sleep", there);
  std::filesystem::permissions(there, std::filesystem::perms::owner_all);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    if (ok != '1') _exit(0);
    char* argv[] = {there.data(), const_cast<char*>("300"), nullptr};
    execv(there.c_str(), argv);
    _exit(127);
  }
  close(ready[1]);
  Reaper reaper{pid};
  Fd readEnd(ready[0]);
  // The answer, then the end of the pipe once exec has closed it: the image is the copy by then.
  std::string got = testsupport::readUntil(readEnd.get(), "\n");
  if (got != "1") GTEST_SKIP() << "no network namespace can be made here";
  Child here("/bin/sleep", dir.file("zorvlisted-here"), {"300"});
  auto other = static_cast<uint32_t>(pid);
  ASSERT_EQ(ExeName(other), "zorvlisted-there");

  auto names = Collect(ParseApps({"zorvlisted-here", "zorvlisted-there"}), self);
  EXPECT_TRUE(names.contains(here.pid()));
  EXPECT_FALSE(names.contains(other));
  auto all = AllPIDs(self);
  EXPECT_NE(std::ranges::find(all, here.pid()), all.end());
  EXPECT_EQ(std::ranges::find(all, other), all.end());
}

// A folder of root's under /run (root's and 0755 up to "/"), where the tests lay out files the
// way a package manager installs them and the ways a user's copy lies.
class InstallTree {
 public:
  static constexpr uid_t kOther = 65534;

  InstallTree() {
    std::string tmpl = "/run/zorvtrust.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    ok_ = chmod(root_.c_str(), 0755) == 0;
  }
  ~InstallTree() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // Whether files can be given to root and to another user here.
  bool usable() const { return ok_ && geteuid() == 0; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  bool folder(std::string_view rel, uid_t owner, mode_t mode) {
    return mkdir(path(rel).c_str(), 0700) == 0 && own(rel, owner, mode);
  }
  bool file(std::string_view rel, uid_t owner, mode_t mode) {
    Fd fd(open(path(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return fd.get() >= 0 && own(rel, owner, mode);
  }
  bool own(std::string_view rel, uid_t owner, mode_t mode) {
    return chown(path(rel).c_str(), owner, 0) == 0 && chmod(path(rel).c_str(), mode) == 0;
  }

 private:
  std::string root_;
  bool ok_ = false;
};

TEST(SystemExeTrust, OnlyWhatRootInstalledIsTrusted) {
  InstallTree t;
  if (!t.usable()) GTEST_SKIP() << "needs root to give files to root and to another user";
  const uid_t other = InstallTree::kOther;
  ASSERT_TRUE(t.folder("sys", 0, 0755));
  ASSERT_TRUE(t.folder("staff", 0, 0775));
  ASSERT_TRUE(t.folder("open", 0, 0777));
  ASSERT_TRUE(t.folder("home", other, 0755));
  ASSERT_TRUE(t.folder("sys/dir", 0, 0755));
  ASSERT_TRUE(t.file("sys/app", 0, 0755));
  ASSERT_TRUE(t.file("sys/groupw", 0, 0775));
  ASSERT_TRUE(t.file("sys/otherw", 0, 0757));
  ASSERT_TRUE(t.file("sys/theirs", other, 0755));
  ASSERT_TRUE(t.file("staff/app", 0, 0755));
  ASSERT_TRUE(t.file("open/app", 0, 0755));
  ASSERT_TRUE(t.file("home/app", 0, 0755));
  ASSERT_EQ(symlink(t.path("sys/app").c_str(), t.path("home/tosys").c_str()), 0);
  ASSERT_EQ(symlink(t.path("home/app").c_str(), t.path("sys/tohome").c_str()), 0);

  struct Case {
    std::string_view file;
    std::string_view name;     // the process's name: its resolved image's
    std::string_view refusal;  // empty: trusted
  };
  const Case kCases[] = {
      {"sys/app", "app", ""},
      // A group may write the folder (as staff may /usr/local on some systems), not the file.
      {"staff/app", "app", ""},
      // A link resolves as the process's image does: to the installed file.
      {"home/tosys", "app", ""},
      {"sys/app", "other", "原始文件名是 app"},
      {"sys/groupw", "groupw", "is writable by group or others"},
      {"sys/otherw", "otherw", "is writable by group or others"},
      {"sys/theirs", "theirs", "is owned by uid 65534, not root"},
      {"open/app", "app", "/open is writable by others"},
      {"home/app", "app", "/home is owned by uid 65534, not root"},
      {"sys/tohome", "app", "/home is owned by uid 65534, not root"},
      {"sys/dir", "dir", "is not a regular file"},
      {"sys/missing", "missing", "No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto v = authenticName(systemExeTrust(), t.path(c.file), c.name);
    EXPECT_EQ(v.trusted, c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_TRUE(containsText(v.reason, c.refusal)) << v.reason;
    }
  }
}

TEST_F(SystemProcesses, NameThatMustBeSignedIsMatchedOnlyForAnExecutableRootInstalled) {
  InstallTree t;
  if (!t.usable()) GTEST_SKIP() << "needs root to give files to root and to another user";
  ASSERT_TRUE(t.folder("bin", 0, 0755));
  ASSERT_TRUE(t.folder("home", InstallTree::kOther, 0755));
  Child installed("/bin/sleep", t.path("bin/zorvsigned-child"), {"300"});
  Child copy("/bin/sleep", t.path("home/zorvsigned-child"), {"300"});
  Trust trust(systemExeTrust());
  trust.SetRequireSign([](std::string_view n) { return n == "zorvsigned-child"; });
  auto names = Collect(ParseApps({"zorvsigned-child"}), self, systemProcessTable(), trust);
  EXPECT_EQ(names[installed.pid()], "zorvsigned-child");
  EXPECT_FALSE(names.contains(copy.pid()));
  EXPECT_EQ(logs->count("[proc] 拒绝改名应用 " + toLower(t.path("home/zorvsigned-child")) +
                        ": 签名无效: "),
            1u);
}

}  // namespace
}  // namespace zorv::appproxy::proc
