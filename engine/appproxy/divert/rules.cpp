#include <fmt/format.h>

#include "engine/appproxy/divert/nfqueue.h"

namespace zorv::appproxy::divert {
namespace {

const std::string kOut = "ZORVNET_OUT";
const std::string kIn = "ZORVNET_IN";
const std::string kPass = "ZORVNET_PASS";

std::string markMatch(uint32_t bits) { return fmt::format("{:#x}/{:#x}", bits, bits); }

// Client packets are taken in raw, before connection tracking: the tracker then sees only the
// rewritten client-to-relay flow, never a half of the client's original one. Loopback TCP (the
// relay's answers) is taken in mangle, after tracking, so the tracker sees the relay's side as
// the relay sent it and matches it to the same flow; the rewritten answer keeps that entry and
// is not tracked again on the way in.
Rule queued(bool v6, const std::string& table, const std::string& chain, Role role,
            std::vector<std::string> match) {
  match.insert(match.end(), {"-m", "mark", "!", "--mark", markMatch(kOwnMark), "-j", "NFQUEUE",
                             "--queue-num", std::to_string(QueueNum(role)), "--queue-bypass"});
  return Rule{v6, table, chain, std::move(match)};
}

}  // namespace

uint32_t VerdictMark(uint32_t found, bool rewritten) {
  return (found & ~kMarkMask) | kPassMark | (rewritten ? kOwnMark : 0);
}

uint16_t QueueNum(Role role) { return static_cast<uint16_t>(kQueueBase + static_cast<int>(role)); }

const std::vector<Chain>& EngineChains() {
  static const std::vector<Chain> chains{
      {false, "raw", "OUTPUT", kOut},  {false, "mangle", "OUTPUT", kOut},
      {false, "mangle", "INPUT", kIn}, {true, "mangle", "OUTPUT", kOut},
      {true, "mangle", "INPUT", kIn},  {false, "raw", "", kPass},
      {false, "mangle", "", kPass},    {true, "mangle", "", kPass},
  };
  return chains;
}

std::vector<Rule> ChainRules() {
  std::vector<Rule> rules;
  for (const auto& c : EngineChains()) {
    if (c.hook.empty()) {
      rules.push_back({c.v6,
                       c.table,
                       c.name,
                       {"-j", "MARK", "--set-xmark", fmt::format("0x0/{:#x}", kPassMark)}});
    } else {
      // A goto: once the bit is gone, the packet goes on in the built-in chain, after the jump.
      rules.push_back(
          {c.v6, c.table, c.name, {"-m", "mark", "--mark", markMatch(kPassMark), "-g", kPass}});
    }
  }
  return rules;
}

std::vector<Rule> RoleRules(Role role) {
  const std::vector<std::string> tcpOut{"!", "-o", "lo", "-p", "tcp"};
  const std::vector<std::string> udpOut{"!",  "-o",        "lo", "-p",      "udp",
                                        "-m", "multiport", "!",  "--ports", "53"};
  switch (role) {
    case Role::Network:
      return {queued(false, "raw", kOut, role, tcpOut), queued(false, "raw", kOut, role, udpOut),
              queued(false, "mangle", kOut, role, {"-o", "lo", "-p", "tcp"})};
    case Role::DNS: {
      std::vector<Rule> rules;
      for (bool v6 : {false, true}) {
        rules.push_back(queued(v6, "mangle", kOut, role, {"-p", "udp", "--dport", "53"}));
        rules.push_back(queued(v6, "mangle", kIn, role, {"-p", "udp", "--sport", "53"}));
      }
      return rules;
    }
    case Role::IPv6Drop:
      return {queued(true, "mangle", kOut, role, tcpOut),
              queued(true, "mangle", kOut, role, udpOut)};
    case Role::SocketEvents:
      return {};
  }
  return {};
}

std::vector<std::string> RuleCommand(const Rule& rule, std::string_view op) {
  std::vector<std::string> cmd{"-t", rule.table, std::string(op), rule.chain};
  cmd.insert(cmd.end(), rule.args.begin(), rule.args.end());
  return cmd;
}

}  // namespace zorv::appproxy::divert
