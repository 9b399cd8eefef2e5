#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/appproxy/divert/nfqueue.h"

namespace zorv::appproxy::divert {
namespace {

bool has(const std::vector<std::string>& args, std::vector<std::string> seq) {
  return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
}

TEST(QueueRules, EveryRuleSparesMarkedPacketsAndLetsTrafficPassWithoutTheEngine) {
  for (Role role : {Role::Network, Role::DNS, Role::IPv6Drop}) {
    SCOPED_TRACE(std::string(RoleName(role)));
    auto rules = RoleRules(role);
    ASSERT_FALSE(rules.empty());
    for (const auto& r : rules) {
      EXPECT_TRUE(has(r.args, {"-m", "mark", "!", "--mark", "0x20000000/0x20000000"}));
      EXPECT_TRUE(has(r.args, {"--queue-num", std::to_string(QueueNum(role)), "--queue-bypass"}));
      // Only chains the engine owns hold its rules, so removing the chains removes them all.
      bool owned = std::ranges::any_of(EngineChains(), [&](const Chain& c) {
        return c.v6 == r.v6 && c.table == r.table && c.name == r.chain;
      });
      EXPECT_TRUE(owned) << r.table << " " << r.chain;
    }
  }
  EXPECT_TRUE(RoleRules(Role::SocketEvents).empty());
}

// Other software routes by its own bits of the mark (a VPN's table, policy routing): a verdict
// changes the engine's bits only.
TEST(QueueRules, VerdictMarkKeepsEveryBitNotTheEngines) {
  struct Case {
    uint32_t found;
    bool rewritten;
    uint32_t want;
  };
  constexpr Case kCases[] = {
      {0x0, false, 0x40000000}, {0x1, false, 0x40000001},       {0xca6c, false, 0x4000ca6c},
      {0x1, true, 0x60000001},  {0x9fffffff, true, 0xffffffff}, {0xffffffff, false, 0xdfffffff},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{:#x} rewritten={}", c.found, c.rewritten));
    EXPECT_EQ(VerdictMark(c.found, c.rewritten), c.want);
    EXPECT_EQ(VerdictMark(c.found, c.rewritten) & ~kMarkMask, c.found & ~kMarkMask);
  }
}

// An answered packet runs through its table again: before any queue rule, the pass bit sends it
// to a chain that clears the bit, and from there back to the built-in chain after the engine's
// jump, where the user's later rules see it with the mark it came with.
TEST(QueueRules, AnsweredPacketsLeaveTheEnginesChainsFirstAndWithoutTheirBit) {
  auto rules = ChainRules();
  for (const auto& c : EngineChains()) {
    SCOPED_TRACE(c.table + " " + c.name + (c.v6 ? " v6" : " v4"));
    auto first = std::ranges::find_if(rules, [&](const Rule& r) {
      return r.v6 == c.v6 && r.table == c.table && r.chain == c.name;
    });
    ASSERT_NE(first, rules.end());
    if (c.hook.empty()) {
      EXPECT_EQ(first->args,
                (std::vector<std::string>{"-j", "MARK", "--set-xmark", "0x0/0x40000000"}));
      continue;
    }
    ASSERT_TRUE(has(first->args, {"-m", "mark", "--mark", "0x40000000/0x40000000", "-g"}));
    const std::string& to = first->args.back();
    bool sameTable = std::ranges::any_of(EngineChains(), [&](const Chain& p) {
      return p.hook.empty() && p.v6 == c.v6 && p.table == c.table && p.name == to;
    });
    EXPECT_TRUE(sameTable) << to;
  }
}

TEST(QueueRules, RolesTakeDisjointTraffic) {
  struct Case {
    Role role;
    bool v4;
    bool v6;
  };
  constexpr Case kCases[] = {
      {Role::Network, true, false}, {Role::DNS, true, true}, {Role::IPv6Drop, false, true}};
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
    }
  }
  EXPECT_EQ(queues.size(), 3u);
}

}  // namespace
}  // namespace zorv::appproxy::divert
