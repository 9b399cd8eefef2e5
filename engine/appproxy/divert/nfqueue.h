#pragma once

// Diversion through netfilter queues: which packets each role queues, the chains that hold the
// rules, and the captures on the queues.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/appproxy/divert/divert.h"
#include "engine/common/error.h"

namespace zorv::appproxy::divert {

// Set on every verdict and every injected packet, and excluded by every rule, so the engine's
// own packets never come back to it.
inline constexpr uint32_t kEngineMark = 0x5a7e0000;
inline constexpr uint32_t kEngineMarkMask = 0xffff0000;
inline constexpr uint16_t kQueueBase = 23040;

uint16_t QueueNum(Role role);

// A chain of the engine's own and the built-in chain that jumps to it.
struct Chain {
  bool v6 = false;
  std::string table;
  std::string hook;
  std::string name;
};

// Every chain the engine owns; removing them removes every rule it ever added.
const std::vector<Chain>& EngineChains();

// One rule: the chain it sits in and its arguments after "-A <chain>".
struct Rule {
  bool v6 = false;
  std::string table;
  std::string chain;
  std::vector<std::string> args;
};

// The rules that queue a role's packets; none for socket events.
std::vector<Rule> RoleRules(Role role);

// The command line of `rule` added ("-A") or deleted ("-D"), without the program name.
std::vector<std::string> RuleCommand(const Rule& rule, std::string_view op);

// Removes whatever chains and jumps an earlier engine left, then creates them empty. Answers how
// many stale chains were found.
Result<int> InstallChains();
// Removes the jumps and the chains with every rule in them.
void RemoveChains();
Status AddRules(Role role);
void RemoveRules(Role role);

// Runs iptables (or ip6tables) with `args`; answers its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunIptables(bool v6, const std::vector<std::string>& args);

std::unique_ptr<Diverter> NewNFQueue();

}  // namespace zorv::appproxy::divert
