#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/error.h"

// Real peers started on free loopback ports and waited for until they accept, plus small
// servers for tests that need to see or script the other end.
namespace zorv::testsupport {

// A port on 127.0.0.1 free for TCP and UDP right now, held for this process's life against the
// picks of other test processes, and never given out twice.
int freePort();

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A child program that listens on `port`; stopped (SIGTERM, then waited for) with the object.
class Peer {
 public:
  // Starts `argv` and waits until 127.0.0.1:port accepts a connection.
  static Result<std::unique_ptr<Peer>> Start(std::vector<std::string> argv, int port);
  ~Peer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Peer(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_;
  int port_;
};

// microsocks; with a login when `user` is not empty.
Result<std::unique_ptr<Peer>> startMicrosocks(const std::string& user = {},
                                              const std::string& password = {});
// danted without login, allowing CONNECT and UDP ASSOCIATE on loopback.
Result<std::unique_ptr<Peer>> startDante(const TempDir& dir);
// tinyproxy with BasicAuth, CONNECT allowed to every port.
Result<std::unique_ptr<Peer>> startTinyproxy(const TempDir& dir, const std::string& user,
                                             const std::string& password);

// ss-server (shadowsocks-libev) relaying TCP and UDP on one port; the password stays out of
// its command line.
Result<std::unique_ptr<Peer>> startShadowsocks(const TempDir& dir, const std::string& method,
                                               const std::string& password);

// ss-local (shadowsocks-libev) as a SOCKS5 server that reaches `serverPort` on 127.0.0.1; the
// password stays out of its command line.
Result<std::unique_ptr<Peer>> startShadowsocksLocal(const TempDir& dir, int serverPort,
                                                    const std::string& method,
                                                    const std::string& password);

// Secrets made at test time: `bytes` random bytes as hex, and a random UUID.
std::string randomHex(size_t bytes);
std::string randomUUID();

// A throw-away CA and a server certificate for localhost and 127.0.0.1 in `dir` (ca.pem,
// server.pem, server.key), made by tests/support/make-test-ca.
Status makeTestCA(const TempDir& dir);
// v2ray running `config` (JSON), whose inbounds listen on the test's ports; waited for on
// `port`, the one it opens last.
Result<std::unique_ptr<Peer>> startV2ray(const TempDir& dir, const std::string& config, int port);
// The trojan server with one password and the certificate of makeTestCA; connections that do
// not open with the password go to `fallbackPort` on 127.0.0.1.
Result<std::unique_ptr<Peer>> startTrojan(const TempDir& dir, const std::string& password,
                                          int fallbackPort);

// The trojan program as a client: a SOCKS5 server that reaches the trojan server on
// 127.0.0.1:serverPort by TLS, trusting the CA of makeTestCA and naming "localhost".
Result<std::unique_ptr<Peer>> startTrojanClient(const TempDir& dir, const std::string& password,
                                                int serverPort);

// dnsmasq answering `name` with the IPv4 address `ip` (and nothing else), over UDP and TCP.
Result<std::unique_ptr<Peer>> startDnsmasq(const TempDir& dir, const std::string& name,
                                           const std::string& ip);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a program to its end and collects its output.
RunResult run(const std::vector<std::string>& argv);

// Blocking socket helpers for test clients and servers.
int connectTo(int port);
bool writeAll(int fd, std::string_view data);
// Reads until the peer ends its side (or `max` bytes).
std::string readAll(int fd, size_t max = SIZE_MAX);
// Reads until `n` bytes have come or the peer ends.
std::string readN(int fd, size_t n);
std::string readUntil(int fd, std::string_view delimiter);

// A TCP server on 127.0.0.1 running `handle` for every connection in a thread of its own;
// the handler owns nothing: the descriptor is closed after it returns.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int fd)> handle);
  ~TcpServer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
  std::function<void(int)> handle_;
};

// A TcpServer handler that answers "echo:" and the first line it reads, then ends.
void answerLineEcho(int fd);

// A UDP server on 127.0.0.1 that sends every datagram back to its sender.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP socket on 127.0.0.1 that the test drives: it takes the datagrams sent to it and answers
// the last sender whenever the test likes.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  int port() const { return port_; }
  // The next datagram, whose sender becomes the one answered; empty after 10 s.
  std::string receive();
  void answer(std::string_view datagram);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<char> from_;
};

}  // namespace zorv::testsupport
