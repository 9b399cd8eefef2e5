/*
 * Connects to a broker's abstract Unix socket and wraps it as a PipeHandle. The connect does not
 * block, but the socket is switched back to blocking before SocketPipe takes ownership of it.
 * Reads can therefore wait, and a caller that must not wait asks available() first.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/src/native/broker_pipe.h"

namespace shell {
namespace {

class SocketPipe final : public PipeHandle {
 public:
  explicit SocketPipe(int fd) : fd_(fd) {}
  ~SocketPipe() override { ::close(fd_); }

  std::optional<std::uint64_t> server_process_id() override {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The process id can be 0 when the peer is outside our pid namespace; that proves nothing, so
    // it counts as unknown.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
        cred.pid <= 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(cred.pid);
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE. A send may take
      // only part of the bytes, hence the loop.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Like a named pipe's peek: a server that went away breaks the pipe once its bytes are read.
  std::optional<std::size_t> available() override {
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) return std::nullopt;
    if (n > 0) return static_cast<std::size_t>(n);
    // A count of 0 fits both a quiet server and one that has closed; a poll with no timeout tells
    // them apart.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return errno == EINTR ? std::optional<std::size_t>(0) : std::nullopt;
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) return std::nullopt;
    return 0;
  }

  PipeRead read_byte(char& out) override {
    for (;;) {
      auto n = ::recv(fd_, &out, 1, 0);
      if (n == 1) return PipeRead::Byte;
      if (n == 0) return PipeRead::End;
      if (errno != EINTR) return PipeRead::Failed;
    }
  }

 private:
  int fd_;
};

}  // namespace

std::string broker_pipe_path(std::string_view name) { return "quenlark-pipe/" + std::string(name); }

std::unique_ptr<PipeHandle> open_broker_pipe(std::string_view name) {
  const std::string path = broker_pipe_path(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte is the leading NUL that marks an abstract name.
  if (path.size() + 1 > sizeof(addr.sun_path)) return nullptr;
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  // The length must end at the last character, because trailing zeros would become part of an
  // abstract name. For the name "x" the path has 15 characters, so the length is 2 + 1 + 15 = 18.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  // Non-blocking: anyone may bind the name first and never accept, and a full backlog would
  // hold a blocking connect forever; EAGAIN reads as "not open now" and the caller retries.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketPipe>(fd);
}

}  // namespace shell

#endif  // _WIN32
