/*
 * Runs real proxy and DNS programs as child processes on loopback and supplies in-process TCP and
 * UDP ends for tests to talk to. The start functions write a program's configuration into the
 * caller's TempDir where it needs one, then pass its command line to Peer::Start, which returns
 * once the port accepts a connection or the start has failed. run() uses the same spawn() but
 * collects the program's output until it ends. A TempDir declared before its Peer is destroyed
 * after it, so the child's files stay in place while it runs.
 */
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

extern char** environ;

namespace zorv::testsupport {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Tells which port the kernel chose after a bind to loopback(0), so `fd` must be bound already.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The probe is a real connection that is closed without sending a byte, and the peer sees it as
// one.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before a child starts. An existing file is overwritten: a second peer of the same kind in one
// TempDir replaces the first one's configuration.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Starts `argv` with no input and its output on `out` and `err` (-1: discarded).
int spawn(std::vector<std::string> argv, int out, int err, pid_t& pid) {
  // These pointers lead into the strings of `argv`, which is taken by value so that they stay
  // writable and alive until the spawn is done. The list must end with a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not inherit close-on-exec, so the child keeps descriptors 1 and 2
  // while the pipe ends from run() close at exec.
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The result is an error number, 0 for success; errno is not the place to look. `pid` is
  // meaningful only when it is 0.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// Free-port picks come from below the kernel's own range for automatic ports, so no connect() or
// bind to port 0 anywhere can take a port between its pick and the peer's bind. The test scripts'
// picker, tests/support/free-port, follows the same rules and skips the ports held here.
std::pair<int, int> pickRange() {
  // These values stay if the file cannot be opened.
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // A side is used only if it has about 4000 ports. With 32768 to 60999, 32768 - 10000 = 22768, so
  // picks come from 10000 to 32767. With 1024 to 60999 the lower side fails, but 65535 - 60999 =
  // 4536 gives 61000 to 65535.
  if (low - 10000 >= 4000) return {10000, low - 1};
  if (65535 - high >= 4000) return {high + 1, 65535};
  return {1024, 65535};
}

// TCP and UDP ports are separate spaces, so freePort() asks once for each `type`. The socket is
// closed at once, which leaves the port free for the peer.
bool bindsOnLoopback(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Holds `port` for this process's life against the picks of other test processes: an abstract
// socket name, which the kernel lets go of when the process ends.
bool reserve(int port) {
  // On success the descriptor is left open on purpose, since the name lasts as long as the socket.
  // Close-on-exec keeps spawned peers from inheriting it and holding the name after this process
  // has ended.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "zorv-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // The zero byte at sun_path[0] marks an abstract name, whose end is given by the address length
  // alone. Port 12345 gives 20 characters, so the length is the offset of sun_path + 1 + 20.
  // Passing sizeof a would add the trailing zeros to the name and make it a different one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0)
    return true;
  close(fd);
  return false;
}

}  // namespace

int freePort() {
  static std::mutex mu;
  static std::set<int> given;
  static const auto [low, high] = pickRange();
  static std::mt19937 random{std::random_device{}()};
  // Guards both the set and the random generator, which all calling threads share.
  std::lock_guard lock(mu);
  for (;;) {
    int port = std::uniform_int_distribution(low, high)(random);
    // The set is checked because a port given out earlier may not be bound by its peer yet.
    // reserve() comes last because its hold is never released: placed earlier, it would keep ports
    // that then turn out to be busy.
    if (given.contains(port) || !bindsOnLoopback(SOCK_STREAM, port) ||
        !bindsOnLoopback(SOCK_DGRAM, port) || !reserve(port))
      continue;
    given.insert(port);
    return port;
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorvtest.XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable buffer.
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<std::unique_ptr<Peer>> Peer::Start(std::vector<std::string> argv, int port) {
  pid_t pid = 0;
  // Some peers log every connection on standard error.
  int rc = spawn(argv, -1, -1, pid);
  if (rc != 0) return fail(errorf("start {}: {}", argv[0], errnoError(rc).text()));
  // From here the Peer owns the child, so the timeout return below also stops and reaps it through
  // ~Peer.
  std::unique_ptr<Peer> p(new Peer(pid, port));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(port)) {
    int status = 0;
    // WNOHANG makes this return 0 while the child runs. Once it returns `pid` the child is reaped
    // and its number may be reused, so pid_ is cleared to keep ~Peer from signalling it.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      p->pid_ = 0;
      return fail(errorf("{} ended before it listened on port {}", argv[0], port));
    }
    if (std::chrono::steady_clock::now() > until)
      return fail(errorf("{} does not listen on port {}", argv[0], port));
    // Polling no descriptors is a 10 ms sleep between probes.
    poll(nullptr, 0, 10);
  }
  return p;
}

Peer::~Peer() {
  // Zero means the child was already reaped; kill(0, ...) would signal this process's whole group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

Result<std::unique_ptr<Peer>> startMicrosocks(const std::string& user,
                                              const std::string& password) {
  int port = freePort();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return Peer::Start(argv, port);
}

Result<std::unique_ptr<Peer>> startDante(const TempDir& dir) {
  int port = freePort();
  // The last rule covers the way back: UDP answers count as udpreply and need a pass of their own
  // to reach the loopback client.
  writeFile(dir.file("danted.conf"),
            "logoutput: " + dir.file("danted.log") + "\n" +
                "internal: 127.0.0.1 port = " + std::to_string(port) + "\n" +
                "external: 127.0.0.1\n"
                "socksmethod: none\n"
                "clientmethod: none\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
                "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n");
  return Peer::Start({"danted", "-f", dir.file("danted.conf"), "-p", dir.file("danted.pid")}, port);
}

Result<std::unique_ptr<Peer>> startTinyproxy(const TempDir& dir, const std::string& user,
                                             const std::string& password) {
  int port = freePort();
  writeFile(dir.file("tinyproxy.conf"), "Port " + std::to_string(port) +
                                            "\n"
                                            "Listen 127.0.0.1\n"
                                            "Timeout 600\n"
                                            "MaxClients 100\n"
                                            "BasicAuth " +
                                            user + " " + password +
                                            "\n"
                                            "Allow 127.0.0.1\n"
                                            "LogLevel Info\n"
                                            "LogFile \"" +
                                            dir.file("tinyproxy.log") + "\"\n");
  // -d keeps tinyproxy in the foreground, so the spawned pid stays the one that Peer watches and
  // stops.
  return Peer::Start({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, port);
}

Result<std::unique_ptr<Peer>> startShadowsocks(const TempDir& dir, const std::string& method,
                                               const std::string& password) {
  int port = freePort();
  // Doubled braces are fmt's escape for a single one. `password` and `method` go in unescaped, so
  // they must hold no quotes or backslashes; randomHex() output fits.
  writeFile(dir.file("ss-server.json"),
            fmt::format(R"({{"server":"127.0.0.1","server_port":{},"password":"{}",)"
                        R"("method":"{}","mode":"tcp_and_udp","timeout":60}})",
                        port, password, method));
  return Peer::Start({"ss-server", "-c", dir.file("ss-server.json")}, port);
}

Result<std::unique_ptr<Peer>> startShadowsocksLocal(const TempDir& dir, int serverPort,
                                                    const std::string& method,
                                                    const std::string& password) {
  int port = freePort();
  nlohmann::json cfg = {
      {"server", "127.0.0.1"}, {"server_port", serverPort}, {"local_address", "127.0.0.1"},
      {"local_port", port},    {"password", password},      {"method", method},
      {"timeout", 60}};
  writeFile(dir.file("ss-local.json"), cfg.dump());
  return Peer::Start({"ss-local", "-c", dir.file("ss-local.json")}, port);
}

// Each byte becomes two digits, high half first: 0xA7 gives "a7", so the result is twice `bytes`
// long.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string randomUUID() {
  // 16 bytes give 32 digits, cut at 8, 12, 16 and 20 into groups of 8-4-4-4-12.
  std::string h = randomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

Status makeTestCA(const TempDir& dir) {
  auto r = run({"bash", std::string(ZORV_SUPPORT_DIR) + "/make-test-ca", dir.path()});
  // The status is also -1 when bash could not be started or was killed by a signal, so those cases
  // fail here too.
  if (r.status != 0) return fail(errorf("make-test-ca: {}", r.err));
  return {};
}

Result<std::unique_ptr<Peer>> startV2ray(const TempDir& dir, const std::string& config, int port) {
  writeFile(dir.file("v2ray.json"), config);
  return Peer::Start({"v2ray", "-config", dir.file("v2ray.json")}, port);
}

Result<std::unique_ptr<Peer>> startTrojan(const TempDir& dir, const std::string& password,
                                          int fallbackPort) {
  int port = freePort();
  // The inner braces in {password} make a one-element JSON array, while a list of name and value
  // pairs becomes an object. The certificate files must already be in `dir`, so makeTestCA() has
  // to run first.
  nlohmann::json cfg = {
      {"run_type", "server"},
      {"local_addr", "127.0.0.1"},
      {"local_port", port},
      {"remote_addr", "127.0.0.1"},
      {"remote_port", fallbackPort},
      {"password", {password}},
      {"log_level", 3},
      {"ssl",
       {{"cert", dir.file("server.pem")}, {"key", dir.file("server.key")}, {"alpn", {"http/1.1"}}}},
      {"tcp", {{"no_delay", true}}}};
  writeFile(dir.file("trojan.json"), cfg.dump());
  return Peer::Start({"trojan", "-c", dir.file("trojan.json")}, port);
}

Result<std::unique_ptr<Peer>> startTrojanClient(const TempDir& dir, const std::string& password,
                                                int serverPort) {
  int port = freePort();
  // Here "cert" is the CA that the server is checked against, not a certificate of the client's
  // own. As the host name is verified, "sni" must be a name in the server's certificate.
  nlohmann::json cfg = {{"run_type", "client"},
                        {"local_addr", "127.0.0.1"},
                        {"local_port", port},
                        {"remote_addr", "127.0.0.1"},
                        {"remote_port", serverPort},
                        {"password", {password}},
                        {"log_level", 3},
                        {"ssl",
                         {{"verify", true},
                          {"verify_hostname", true},
                          {"cert", dir.file("ca.pem")},
                          {"sni", "localhost"},
                          {"alpn", {"http/1.1"}}}},
                        {"tcp", {{"no_delay", true}}}};
  writeFile(dir.file("trojan-client.json"), cfg.dump());
  return Peer::Start({"trojan", "-c", dir.file("trojan-client.json")}, port);
}

Result<std::unique_ptr<Peer>> startDnsmasq(const TempDir& dir, const std::string& name,
                                           const std::string& ip) {
  int port = freePort();
  // Staying in the foreground keeps the spawned pid valid for Peer. Start's TCP probe works
  // because dnsmasq serves DNS over TCP as well as UDP.
  return Peer::Start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                      "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                      "--port=" + std::to_string(port), "--log-facility=" + dir.file("dnsmasq.log"),
                      "--address=/" + name + "/" + ip},
                     port);
}

RunResult run(const std::vector<std::string>& argv) {
  RunResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  pid_t pid = 0;
  int rc = spawn(argv, out[1], err[1], pid);
  // The parent's write ends must go before reading starts: readAll() sees the end only when no
  // write end is open, and would otherwise wait forever.
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    // Both pipes are drained at once. Read one after the other, a child that fills the second pipe
    // would block while this side waits for the first to end.
    std::thread errReader([&] { r.err = readAll(err[0]); });
    r.out = readAll(out[0]);
    errReader.join();
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  close(err[0]);
  return r;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data: if it takes 4 of 10 bytes, the next round sends the
    // other 6. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that ends
    // the process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readAll(int fd, size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    // Never asks for more than is still wanted, so later bytes stay in the socket for the next
    // reader. With `max` 20000 and 16384 bytes read, the next call asks for at most 3616. An error
    // ends the loop just as the peer's end does.
    ssize_t n = read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readN(int fd, size_t n) { return readAll(fd, n); }

// Reads byte by byte so that nothing after the delimiter is consumed. The delimiter is part of the
// result; if it is missing, the peer ended or the read failed first.
std::string readUntil(int fd, std::string_view delimiter) {
  std::string out;
  char c;
  while (out.find(delimiter) == std::string::npos) {
    if (read(fd, &c, 1) != 1) break;
    out.push_back(c);
  }
  return out;
}

void answerLineEcho(int fd) { writeAll(fd, "echo:" + readUntil(fd, "\n")); }

TcpServer::TcpServer(std::function<void(int fd)> handle) : handle_(std::move(handle)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(0);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFd_, 1024);
  // The socket listens before the thread starts, so port() is valid and clients can connect as
  // soon as the constructor returns.
  port_ = boundPort(listenFd_);
  acceptThread_ = std::thread([this] {
    // Both live on this thread's stack and the workers use them by reference, so every worker must
    // be joined before the lambda returns.
    std::mutex mu;
    std::set<int> open;
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A failed accept ends the loop only when the destructor has set stop_; other failures are
        // retried.
        if (stop_) break;
        continue;
      }
      ++accepted_;
      {
        std::lock_guard lock(mu);
        // Recorded before the worker starts, so the shutdown pass below cannot miss a running
        // handler.
        open.insert(fd);
      }
      workers_.emplace_back([this, fd, &mu, &open] {
        handle_(fd);
        // Erase and close share one lock. Otherwise the shutdown pass could hit a number that was
        // closed and already reused for another descriptor. For the same reason a handler must not
        // close `fd` itself.
        std::lock_guard lock(mu);
        open.erase(fd);
        close(fd);
      });
    }
    {
      // Wake handlers still blocked on their peer.
      std::lock_guard lock(mu);
      for (int fd : open) shutdown(fd, SHUT_RDWR);
    }
    // The lock is released by now, as each worker needs it to finish. A handler blocked on
    // something other than its socket holds up the join.
    for (auto& w : workers_) w.join();
  });
}

TcpServer::~TcpServer() {
  // The flag is set before the shutdown that wakes accept, so the loop finds it when accept fails.
  // The descriptor is closed only after the join, when the thread can no longer use it.
  stop_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  close(listenFd_);
}

UdpEcho::UdpEcho() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  port_ = boundPort(fd_);
  thread_ = std::thread([this] {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ without traffic, so the destructor's join waits
      // about that long at most.
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is a valid length: an empty datagram is echoed too.
      if (n >= 0)
        sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

UdpPeer::UdpPeer() : from_(sizeof(sockaddr_storage)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  port_ = boundPort(fd_);
}

UdpPeer::~UdpPeer() { close(fd_); }

std::string UdpPeer::receive() {
  pollfd p{fd_, POLLIN, 0};
  // An empty datagram also gives an empty result, but unlike a timeout it does update the sender
  // in from_.
  if (poll(&p, 1, 10000) != 1) return {};
  char buf[65536];
  socklen_t len = static_cast<socklen_t>(from_.size());
  ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from_.data()), &len);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Needs an earlier receive() that took a datagram, since from_ holds no sender before that. The
// address length is that of sockaddr_in because the socket is IPv4, although from_ has room for
// more.
void UdpPeer::answer(std::string_view datagram) {
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(from_.data()),
         sizeof(sockaddr_in));
}

}  // namespace zorv::testsupport
