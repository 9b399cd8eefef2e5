#include <fmt/format.h>

#include "engine/appproxy/divert/nfqueue.h"

namespace zorv::appproxy::divert {
namespace {

const std::string kOut = "ZORVNET_OUT";
const std::string kIn = "ZORVNET_IN";
const std::string kPass = "ZORVNET_PASS";
const std::string kNat = "ZORVNET_NAT";

std::string markMatch(uint32_t bits) { return fmt::format("{:#x}/{:#x}", bits, bits); }

// Packets are taken in mangle, after connection tracking and before address translation, so a
// verdict's connection bits reach the connection before the translation looks at it. Where no
// engine reads the queue, its packets go on, but for those of carried flows.
Rule queued(bool v6, const std::string& table, const std::string& chain, Role role,
            std::vector<std::string> match) {
  match.insert(match.end(), {"-m", "mark", "!", "--mark", markMatch(kOwnMark), "-j", "NFQUEUE",
                             "--queue-num", std::to_string(QueueNum(role))});
  if (role != Role::UDPCarried) match.push_back("--queue-bypass");
  return Rule{v6, table, chain, std::move(match)};
}

}  // namespace

uint32_t VerdictMark(uint32_t found, uint32_t bits) {
  return (found & ~kMarkMask) | kPassMark | (bits & kMarkMask);
}

uint16_t QueueNum(Role role) { return static_cast<uint16_t>(kQueueBase + static_cast<int>(role)); }

const std::vector<Chain>& EngineChains() {
  static const std::vector<Chain> chains{
      {false, "mangle", "OUTPUT", kOut}, {false, "mangle", "INPUT", kIn},
      {true, "mangle", "OUTPUT", kOut},  {true, "mangle", "INPUT", kIn},
      {false, "nat", "OUTPUT", kNat},    {false, "mangle", "", kPass},
      {true, "mangle", "", kPass},
  };
  return chains;
}

const std::vector<Chain>& FormerChains() {
  static const std::vector<Chain> chains{{false, "raw", "OUTPUT", kOut}};
  return chains;
}

std::vector<Rule> ChainRules() {
  std::vector<Rule> rules;
  const std::string connMarks = fmt::format("{:#x}", kConnMarks);
  for (const auto& c : EngineChains()) {
    if (c.table == "nat") continue;
    if (c.hook.empty()) {
      rules.push_back({c.v6,
                       c.table,
                       c.name,
                       {"-m", "mark", "--mark", markMatch(kDecidedMark), "-j", "CONNMARK",
                        "--save-mark", "--nfmask", connMarks, "--ctmask", connMarks}});
      rules.push_back(
          {c.v6,
           c.table,
           c.name,
           {"-j", "MARK", "--set-xmark", fmt::format("0x0/{:#x}", kPassMark | kConnMarks)}});
      continue;
    }
    // A goto: once the bits are gone, the packet goes on in the built-in chain, after the jump.
    rules.push_back(
        {c.v6, c.table, c.name, {"-m", "mark", "--mark", markMatch(kPassMark), "-g", kPass}});
    // The rest of a decided connection never reaches a queue, but a carried flow's goes to its
    // own.
    rules.push_back(
        {c.v6,
         c.table,
         c.name,
         {"-m", "connmark", "--mark",
          fmt::format("{:#x}/{:#x}", kDecidedMark, kDecidedMark | kCarriedMark), "-j", "RETURN"}});
  }
  return rules;
}

std::vector<Rule> RoleRules(Role role, uint16_t relayPort) {
  // Of TCP only a connection's first packet; loopback too, for a system proxy on this machine.
  const std::vector<std::string> tcpOut{"-p", "tcp", "--syn"};
  const std::vector<std::string> udpOut{"!",  "-o",        "lo", "-p",      "udp",
                                        "-m", "multiport", "!",  "--ports", "53"};
  // Carried by the engine's own verdict, which gives both bits.
  const std::string carriedBits = markMatch(kDecidedMark | kCarriedMark);
  const std::vector<std::string> carried{"-p",       "udp",     "-m",       "multiport",
                                         "!",        "--ports", "53",       "-m",
                                         "connmark", "--mark",  carriedBits};
  auto undecided = [&](std::vector<std::string> match) {
    match.insert(match.end(), {"-m", "connmark", "!", "--mark", carriedBits});
    return match;
  };
  switch (role) {
    case Role::Network:
      return {queued(false, "mangle", kOut, role, tcpOut),
              {false,
               "nat",
               kNat,
               {"-p", "tcp", "-m", "connmark", "--mark", markMatch(kRedirectMark), "-j", "REDIRECT",
                "--to-ports", std::to_string(relayPort)}}};
    case Role::DNS: {
      std::vector<Rule> rules;
      for (bool v6 : {false, true}) {
        rules.push_back(queued(v6, "mangle", kOut, role, {"-p", "udp", "--dport", "53"}));
        rules.push_back(queued(v6, "mangle", kIn, role, {"-p", "udp", "--sport", "53"}));
      }
      return rules;
    }
    case Role::IPv6Drop:
      return {queued(true, "mangle", kOut, role, {"!", "-o", "lo", "-p", "tcp", "--syn"}),
              queued(true, "mangle", kOut, role, udpOut)};
    case Role::UDP:
      return {queued(false, "mangle", kOut, role, undecided(udpOut))};
    // Neither a full queue nor an engine that stopped reading lets a carried flow's datagram out:
    // the engine carries the flow, and a datagram lost on the way is UDP's to bear.
    case Role::UDPCarried:
      return {queued(false, "mangle", kOut, role, carried)};
    case Role::SocketEvents:
      return {};
  }
  return {};
}

std::vector<Rule> SenderRules(const std::string& path) {
  std::vector<Rule> rules;
  for (bool v6 : {false, true}) {
    rules.push_back({v6,
                     "mangle",
                     kOut,
                     {"!", "-o", "lo", "-p", "udp", "-m", "mark", "!", "--mark",
                      markMatch(kOwnMark), "-m", "bpf", "--object-pinned", path}});
  }
  return rules;
}

std::vector<std::string> RuleCommand(const Rule& rule, std::string_view op) {
  std::vector<std::string> cmd{"-t", rule.table, std::string(op), rule.chain};
  cmd.insert(cmd.end(), rule.args.begin(), rule.args.end());
  return cmd;
}

}  // namespace zorv::appproxy::divert
