// The engine's chains and rules, through the iptables programs.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "engine/appproxy/divert/nfqueue.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"

namespace zorv::appproxy::divert {
namespace {

std::string findProgram(bool v6) {
  const char* name = v6 ? "ip6tables" : "iptables";
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A child started from an engine that holds its rights through file capabilities loses them at
// exec; as ambient capabilities they reach iptables.
void passCapabilities() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (syscall(SYS_capget, &hdr, data.data()) != 0) return;
  constexpr uint32_t want = 1u << CAP_NET_ADMIN | 1u << CAP_NET_RAW;
  data[0].inheritable |= data[0].permitted & want;
  if (syscall(SYS_capset, &hdr, data.data()) != 0) return;
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW}) {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
  }
}

std::mutex runMu;

// A killed engine may have left more than one jump.
void removeJumps(const Chain& c) {
  if (c.hook.empty()) return;
  for (int i = 0; i < 16; ++i) {
    if (RunIptables(c.v6, {"-t", c.table, "-D", c.hook, "-j", c.name}).status != 0) break;
  }
}

}  // namespace

CommandResult RunIptables(bool v6, const std::vector<std::string>& args) {
  std::string prog = findProgram(v6);
  if (prog.empty()) return {127, v6 ? "ip6tables not found" : "iptables not found"};
  std::vector<std::string> argv{prog, "-w"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  // One program at a time: the tables' lock would only make the others wait.
  std::lock_guard lock(runMu);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    passCapabilities();
    char* const env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    execve(cargv[0], cargv.data(), env);
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return {-1, "fork failed"};
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      if (output.size() < 65536) output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

Result<int> InstallChains() {
  int stale = 0;
  std::vector<Chain> left = FormerChains();
  left.insert(left.end(), EngineChains().begin(), EngineChains().end());
  for (const auto& c : left) {
    // A killed engine leaves its jumps and chains; a chain that exists now is one of those.
    removeJumps(c);
    if (RunIptables(c.v6, {"-t", c.table, "-F", c.name}).status == 0) {
      ++stale;
      RunIptables(c.v6, {"-t", c.table, "-X", c.name});
    }
  }
  for (const auto& c : EngineChains()) {
    auto made = RunIptables(c.v6, {"-t", c.table, "-N", c.name});
    if (made.status != 0) {
      RemoveChains();
      return fail(errorf("create chain {} in {}: {}", c.name, c.table, trimSpace(made.output)));
    }
  }
  for (const auto& r : ChainRules()) {
    auto added = RunIptables(r.v6, RuleCommand(r, "-A"));
    if (added.status != 0) {
      RemoveChains();
      return fail(errorf("add rule to {}: {}", r.chain, trimSpace(added.output)));
    }
  }
  // The jumps last: no packet enters a chain before its rules are in.
  for (const auto& c : EngineChains()) {
    if (c.hook.empty()) continue;
    auto jump = RunIptables(c.v6, {"-t", c.table, "-I", c.hook, "1", "-j", c.name});
    if (jump.status != 0) {
      RemoveChains();
      return fail(errorf("jump to {} from {}: {}", c.name, c.hook, trimSpace(jump.output)));
    }
  }
  return stale;
}

void RemoveChains() {
  for (const auto& c : EngineChains()) {
    removeJumps(c);
    RunIptables(c.v6, {"-t", c.table, "-F", c.name});
    RunIptables(c.v6, {"-t", c.table, "-X", c.name});
  }
}

Status AddRules(Role role, uint16_t relayPort) {
  for (const auto& r : RoleRules(role, relayPort)) {
    auto added = RunIptables(r.v6, RuleCommand(r, "-A"));
    if (added.status != 0) {
      RemoveRules(role, relayPort);
      return fail(wrapAs(fmt::format("add {} rule: {}", RoleName(role), trimSpace(added.output)),
                         Error(ErrRules)));
    }
  }
  return {};
}

Status AddSenderRules(const std::string& path) {
  const auto chained = ChainRules();
  const auto rules = SenderRules(path);
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    // Right after the chain's own rules, which end with the decided connections' return.
    auto at = std::ranges::count_if(chained, [&](const Rule& c) {
      return c.v6 == r.v6 && c.table == r.table && c.chain == r.chain;
    });
    std::vector<std::string> cmd{"-t", r.table, "-I", r.chain, std::to_string(at + 1)};
    cmd.insert(cmd.end(), r.args.begin(), r.args.end());
    auto added = RunIptables(r.v6, cmd);
    if (added.status != 0) {
      // All or none, so that the log's word on how owners are found holds.
      for (size_t j = 0; j < i; ++j) RunIptables(rules[j].v6, RuleCommand(rules[j], "-D"));
      return fail(errorf("add sender rule: {}", trimSpace(added.output)));
    }
  }
  return {};
}

void RemoveRules(Role role, uint16_t relayPort) {
  for (const auto& r : RoleRules(role, relayPort)) {
    auto gone = RunIptables(r.v6, RuleCommand(r, "-D"));
    if (gone.status != 0) {
      log::Warnf("[appproxy] 删除 {} 规则失败: {}", RoleName(role), trimSpace(gone.output));
    }
  }
}

}  // namespace zorv::appproxy::divert
