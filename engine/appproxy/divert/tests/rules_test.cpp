#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "engine/appproxy/divert/nfqueue.h"

namespace zorv::appproxy::divert {
namespace {

bool has(const std::vector<std::string>& args, std::vector<std::string> seq) {
  return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
}

bool owned(const Rule& r) {
  return std::ranges::any_of(EngineChains(), [&](const Chain& c) {
    return c.v6 == r.v6 && c.table == r.table && c.name == r.chain;
  });
}

TEST(QueueRules, EveryRuleSparesMarkedPacketsAndLetsTrafficPassWithoutTheEngine) {
  for (Role role : {Role::Network, Role::UDP, Role::DNS, Role::IPv6Drop, Role::UDPCarried}) {
    SCOPED_TRACE(std::string(RoleName(role)));
    auto rules = RoleRules(role, 4321);
    ASSERT_FALSE(rules.empty());
    for (const auto& r : rules) {
      // Only chains the engine owns hold its rules, so removing the chains removes them all.
      EXPECT_TRUE(owned(r)) << r.table << " " << r.chain;
      if (r.table == "nat") continue;
      EXPECT_TRUE(has(r.args, {"-m", "mark", "!", "--mark", "0x20000000/0x20000000"}));
      EXPECT_TRUE(has(r.args, {"--queue-num", std::to_string(QueueNum(role))}));
      // A carried flow's datagram never leaves by itself, not even past a killed engine.
      EXPECT_EQ(has(r.args, {"--queue-bypass"}), role != Role::UDPCarried);
    }
  }
  EXPECT_TRUE(RoleRules(Role::SocketEvents).empty());
}

// Of TCP only a connection's first packet is queued; a connection the verdict sent to the relay
// gets there by the kernel's translation, to the relay's port.
TEST(QueueRules, TCPQueuesFirstPacketsAndRedirectsMarkedConnections) {
  auto rules = RoleRules(Role::Network, 4321);
  int redirects = 0;
  for (const auto& r : rules) {
    if (has(r.args, {"-p", "tcp"}) && r.table != "nat") {
      EXPECT_TRUE(has(r.args, {"--syn"}));
    }
    if (r.table == "nat") {
      ++redirects;
      EXPECT_EQ(r.args, (std::vector<std::string>{"-p", "tcp", "-m", "connmark", "--mark",
                                                  "0x10000000/0x10000000", "-j", "REDIRECT",
                                                  "--to-ports", "4321"}));
    }
  }
  EXPECT_EQ(redirects, 1);
  for (const auto& r : RoleRules(Role::IPv6Drop)) {
    if (has(r.args, {"-p", "tcp"})) {
      EXPECT_TRUE(has(r.args, {"--syn"}));
    }
  }
}

// Other software routes by its own bits of the mark (a VPN's table, policy routing): a verdict
// changes the engine's bits only.
TEST(QueueRules, VerdictMarkKeepsEveryBitNotTheEngines) {
  struct Case {
    uint32_t found;
    uint32_t bits;
    uint32_t want;
  };
  constexpr Case kCases[] = {
      {0x0, 0, 0x40000000},
      {0x1, 0, 0x40000001},
      {0xca6c, kDecidedMark, 0x4800ca6c},
      {0x1, kOwnMark, 0x60000001},
      {0x1, kDecidedMark | kRedirectMark, 0x58000001},
      {0x1, kDecidedMark | kCarriedMark, 0x4c000001},
      {0x83ffffff, kOwnMark | kDecidedMark | kRedirectMark | kCarriedMark, 0xffffffff},
      {0xffffffff, 0, 0xc3ffffff},
      {0x0, 0x1, 0x40000000},  // only the engine's bits can be given
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{:#x} bits={:#x}", c.found, c.bits));
    EXPECT_EQ(VerdictMark(c.found, c.bits), c.want);
    EXPECT_EQ(VerdictMark(c.found, c.bits) & ~kMarkMask, c.found & ~kMarkMask);
  }
}

// An answered packet runs through its table again: before any queue rule, the pass bit sends it
// to a chain that saves its connection bits to the connection and clears the engine's bits, and
// from there back to the built-in chain after the engine's jump, where the user's later rules see
// it with the mark it came with. A decided connection's later packets leave at once; a carried
// flow's go on to its queue.
TEST(QueueRules, AnsweredPacketsLeaveTheEnginesChainsFirstAndWithoutTheirBits) {
  auto rules = ChainRules();
  for (const auto& c : EngineChains()) {
    SCOPED_TRACE(c.table + " " + c.name + (c.v6 ? " v6" : " v4"));
    std::vector<Rule> in;
    std::ranges::copy_if(rules, std::back_inserter(in), [&](const Rule& r) {
      return r.v6 == c.v6 && r.table == c.table && r.chain == c.name;
    });
    if (c.table == "nat") {
      EXPECT_TRUE(in.empty());
      continue;
    }
    if (c.hook.empty()) {
      ASSERT_EQ(in.size(), 2u);
      EXPECT_EQ(in[0].args, (std::vector<std::string>{"-m", "mark", "--mark", "0x8000000/0x8000000",
                                                      "-j", "CONNMARK", "--save-mark", "--nfmask",
                                                      "0x1c000000", "--ctmask", "0x1c000000"}));
      EXPECT_EQ(in[1].args,
                (std::vector<std::string>{"-j", "MARK", "--set-xmark", "0x0/0x5c000000"}));
      continue;
    }
    ASSERT_EQ(in.size(), 2u);
    ASSERT_TRUE(has(in[0].args, {"-m", "mark", "--mark", "0x40000000/0x40000000", "-g"}));
    const std::string& to = in[0].args.back();
    bool sameTable = std::ranges::any_of(EngineChains(), [&](const Chain& p) {
      return p.hook.empty() && p.v6 == c.v6 && p.table == c.table && p.name == to;
    });
    EXPECT_TRUE(sameTable) << to;
    EXPECT_EQ(in[1].args, (std::vector<std::string>{"-m", "connmark", "--mark",
                                                    "0x8000000/0xc000000", "-j", "RETURN"}));
  }
}

// The sender recorder runs on the datagrams of both families on their way out, never on the
// engine's own, and decides nothing: its rules have no target.
TEST(QueueRules, SenderRulesOnlyRecord) {
  auto rules = SenderRules("/sys/fs/bpf/zorvnet-senders-1-0");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_NE(rules[0].v6, rules[1].v6);
  for (const auto& r : rules) {
    SCOPED_TRACE(r.v6 ? "v6" : "v4");
    EXPECT_TRUE(owned(r));
    EXPECT_EQ(r.table, "mangle");
    EXPECT_TRUE(has(r.args, {"!", "-o", "lo", "-p", "udp"}));
    EXPECT_TRUE(has(r.args, {"-m", "mark", "!", "--mark", "0x20000000/0x20000000"}));
    EXPECT_TRUE(has(r.args, {"-m", "bpf", "--object-pinned", "/sys/fs/bpf/zorvnet-senders-1-0"}));
    EXPECT_FALSE(has(r.args, {"-j"})) << "a sender rule decides nothing";
    EXPECT_FALSE(has(r.args, {"-g"}));
  }
}

TEST(QueueRules, RolesTakeDisjointTraffic) {
  struct Case {
    Role role;
    bool v4;
    bool v6;
  };
  constexpr Case kCases[] = {{Role::Network, true, false},
                             {Role::UDP, true, false},
                             {Role::UDPCarried, true, false},
                             {Role::DNS, true, true},
                             {Role::IPv6Drop, false, true}};
  std::set<uint16_t> queues;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(RoleName(c.role)));
    queues.insert(QueueNum(c.role));
    auto rules = RoleRules(c.role);
    EXPECT_EQ(std::ranges::any_of(rules, [](const Rule& r) { return !r.v6; }), c.v4);
    EXPECT_EQ(std::ranges::any_of(rules, [](const Rule& r) { return r.v6; }), c.v6);
    for (const auto& r : rules) {
      // DNS is its own role's: the others leave port 53 alone.
      bool udp = has(r.args, {"-p", "udp"});
      if (udp && c.role != Role::DNS) {
        EXPECT_TRUE(has(r.args, {"!", "--ports", "53"}));
      }
      // Datagrams queue apart from TCP: a backlog of them never delays a connection.
      if (c.role == Role::Network) {
        EXPECT_FALSE(udp);
      }
      if (c.role == Role::UDP) {
        EXPECT_FALSE(has(r.args, {"-p", "tcp"}));
        EXPECT_TRUE(has(r.args, {"-m", "connmark", "!", "--mark", "0xc000000/0xc000000"}));
      }
      if (c.role == Role::UDPCarried) {
        // Both bits, as the engine's verdict gives them: a flow another rule gave the one bit
        // alone is no carried flow.
        EXPECT_TRUE(has(r.args, {"-m", "connmark", "--mark", "0xc000000/0xc000000"}));
      }
    }
  }
  EXPECT_EQ(queues.size(), 5u);
}

}  // namespace
}  // namespace zorv::appproxy::divert
