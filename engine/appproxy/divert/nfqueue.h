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

// The bits of a packet's mark that the engine owns; every other bit is left as the packet
// came, since other software (VPNs, policy routing) chooses routes by them.
// kOwnMark is on the engine's own packets (its sockets, injected and rewritten packets) and
// excluded by every rule, so they never come back to it. kPassMark is on every packet the engine
// lets go on: the packet goes through its table again from the top (so the user's rules after
// the engine's see it), skips the engine's rules there and loses the bit at once. The
// connection bits go to the connection's mark on the way: kDecidedMark keeps the rest of a
// decided connection in the kernel, kRedirectMark sends it to the relay by address translation.
// kCarriedMark (with kDecidedMark) sends a UDP flow that the engine carries to a queue of its own
// that never lets a datagram pass; the engine puts it on the connection itself (MarkCarried).
inline constexpr uint32_t kCarriedMark = 0x04000000;
inline constexpr uint32_t kDecidedMark = 0x08000000;
inline constexpr uint32_t kRedirectMark = 0x10000000;
inline constexpr uint32_t kOwnMark = 0x20000000;
inline constexpr uint32_t kPassMark = 0x40000000;
inline constexpr uint32_t kConnMarks = kCarriedMark | kDecidedMark | kRedirectMark;
inline constexpr uint32_t kMarkMask = kOwnMark | kPassMark | kConnMarks;
inline constexpr uint16_t kQueueBase = 23040;

// The mark a verdict gives a packet that came with `found`: the pass bit and `bits`, every bit
// not the engine's as found.
uint32_t VerdictMark(uint32_t found, uint32_t bits);

uint16_t QueueNum(Role role);

// A chain of the engine's own and the built-in chain that jumps to it (none for a chain that
// only the engine's chains reach).
struct Chain {
  bool v6 = false;
  std::string table;
  std::string hook;
  std::string name;
};

// Every chain the engine owns; removing them removes every rule it ever added.
const std::vector<Chain>& EngineChains();

// Chains that engines of earlier releases kept and this one does not: a killed one leaves them,
// and their queue rules would hand this engine every packet they took.
const std::vector<Chain>& FormerChains();

// One rule: the chain it sits in and its arguments after "-A <chain>".
struct Rule {
  bool v6 = false;
  std::string table;
  std::string chain;
  std::vector<std::string> args;
};

// The rules that live as long as the chains: answered packets pass the queues.
std::vector<Rule> ChainRules();

// The rules that queue a role's packets (and, for the network role, send redirected connections
// to the relay at `relayPort`); none for socket events. TCP and UDP have a queue each, so that a
// connection's first packet never waits behind datagrams; carried UDP flows have a third, which
// drops their datagrams rather than lets them pass while no engine takes them.
std::vector<Rule> RoleRules(Role role, uint16_t relayPort = 0);

// The rules that run the program pinned at `path` (a socket filter) on every datagram that may
// reach a queue, in its sender's context, before it does: those of undecided flows, not the
// engine's own. They match nothing.
std::vector<Rule> SenderRules(const std::string& path);
// Inserts them after the rule that lets decided connections go, so those never meet them; they
// go with the chains.
Status AddSenderRules(const std::string& path);

// The command line of `rule` added ("-A") or deleted ("-D"), without the program name.
std::vector<std::string> RuleCommand(const Rule& rule, std::string_view op);

// Removes whatever chains and jumps an earlier engine left, then creates them empty. Answers how
// many stale chains were found.
Result<int> InstallChains();
// Removes the jumps and the chains with every rule in them.
void RemoveChains();
// Its failures carry ErrRules, so that the user is told the rules failed rather than the queue.
Status AddRules(Role role, uint16_t relayPort);
inline constexpr ErrorId ErrRules{"add rules"};
void RemoveRules(Role role, uint16_t relayPort);

// Runs iptables (or ip6tables) with `args`; answers its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunIptables(bool v6, const std::vector<std::string>& args);

// Takes the engine's connection bits off every connection that carries them, so that each one's
// next packet is queued and decided again; answers how many connections it changed.
Result<int> ForgetDecided();

std::unique_ptr<Diverter> NewNFQueue();

}  // namespace zorv::appproxy::divert
