// Processes from /proc.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>

#include "engine/appproxy/proc/procsys.h"

namespace zorv::appproxy::proc {
namespace {

std::optional<uint32_t> pidOf(std::string_view name) {
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

std::string procFile(uint32_t pid, std::string_view what) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(what);
}

std::string readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  // The image of a process whose file was replaced after it started (an upgrade) still runs as
  // that path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  // Any program may name its file with line breaks, and the name goes into log lines, where one
  // would forge a line; no Windows name holds control characters either.
  for (char& c : buf) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return buf;
}

// The process's parent id from its stat line "pid (comm) state ppid ...".
struct Stat {
  uint32_t parent = 0;
};

// The whole of a small /proc file, or less when the process ends meanwhile. Plain reads: a file
// stream throws when the process is gone mid-read.
std::string readProcFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::optional<Stat> readStat(uint32_t pid) {
  std::string line = readProcFile(procFile(pid, "stat"));
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 4 > line.size()) {
    return std::nullopt;
  }
  Stat st;
  std::string_view rest = std::string_view(line).substr(close + 4);  // past ") S "
  std::from_chars(rest.data(), rest.data() + rest.size(), st.parent);
  if (st.parent == pid) st.parent = 0;
  return st;
}

std::string baseName(const std::string& path) {
  size_t sep = path.rfind('/');
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Whether the process lives in another network namespace than this one. Its traffic never meets
// this namespace's rules, so it is no program of this machine's capture: a container's copy of a
// listed program, or another engine's client, must neither be listed nor lend its environment's
// proxy. A process whose namespace cannot be read (another user's, one that ended) is kept.
bool elsewhere(uint32_t pid, const std::string& ownNet) {
  if (ownNet.empty()) return false;
  std::string net = readLink(procFile(pid, "ns/net"));
  return !net.empty() && net != ownNet;
}

class ProcProcessTable : public ProcessTable {
 public:
  std::vector<procSnap> snapshot() override {
    std::vector<procSnap> out;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return out;
    const std::string ownNet = readLink("/proc/self/ns/net");
    while (dirent* e = readdir(dir)) {
      auto pid = pidOf(e->d_name);
      if (!pid) continue;
      auto st = readStat(*pid);
      if (!st) continue;  // ended since the listing
      if (elsewhere(*pid, ownNet)) continue;
      // Kernel threads and other users' processes have no readable image: they stay in the
      // snapshot for the tree walk, nameless, since the short name is the process's own choice.
      out.push_back(procSnap{*pid, st->parent, baseName(readLink(procFile(*pid, "exe")))});
    }
    closedir(dir);
    return out;
  }

  std::string imagePath(uint32_t pid) override {
    if (pid == 0) return {};
    return readLink(procFile(pid, "exe"));
  }

  uint32_t parentOf(uint32_t pid) override {
    if (pid == 0) return 0;
    auto st = readStat(pid);
    return st ? st->parent : 0;
  }
};

}  // namespace

ProcessTable& systemProcessTable() {
  static ProcProcessTable table;
  return table;
}

}  // namespace zorv::appproxy::proc
