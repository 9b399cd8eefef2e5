/*
 * Checks the port table's rules for which decision replaces which, and what survives a
 * replacement. The main test is a table of rows: each seeds one slot, runs one writer on it, then
 * compares the writer's answer and the whole slot, rendered as text. The remaining tests cover the
 * first and last ports, the bulk operations, the copy Lookup returns and the reuse of a table that
 * was given back.
 */
#include "engine/appproxy/flow/flow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zorv::appproxy::flow {
namespace {

// The one port used by the row helpers below and by the main test, so seeding, writing and looking
// up hit the same slot.
constexpr uint16_t kPort = 50123;
constexpr uint32_t kA = 0x0a000002;   // 10.0.0.2
constexpr uint32_t kB = 0x0a000003;   // 10.0.0.3
constexpr uint32_t kT1 = 0xc6120003;  // 198.18.0.3
constexpr uint32_t kT2 = 0x5db8d822;  // 93.184.216.34

// Takes the address in host order, highest byte first: 0xc6120003 splits into 0xc6, 0x12, 0x00 and
// 0x03, which gives 198.18.0.3.
std::string dotted(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

// Every field goes into the text, so comparing two strings compares whole slots, and a failed
// expectation prints both in readable form. An absent slot gives "none", which differs from the
// "None ..." text of a Flow whose decision is None.
std::string render(const std::optional<Flow>& f) {
  if (!f) return "none";
  // Indexed by the enum's number, so the order has to follow Decision from 0 to 4.
  constexpr const char* kNames[] = {"None", "Direct", "Proxy", "RelayDirect", "Drop"};
  return fmt::format("{} client={} target={}:{} pid={} name={} domain={} if={}",
                     kNames[static_cast<int>(f->Decision)], dotted(f->ClientIP),
                     dotted(f->TargetIP), f->TargetPort, f->PID, f->Name, f->Domain, f->IfIdx);
}

// Puts `f` into the slot through the public writers, as the loops would have.
void seed(Table& t, uint16_t port, const Flow& f) {
  // An empty slot needs no writer. Returning here also skips the final comparison, where Lookup's
  // "none" would not equal the rendered "None" flow.
  switch (f.Decision) {
    case Decision::None:
      return;
    case Decision::Direct:
      t.SetDirect(port, f.ClientIP);
      break;
    case Decision::Drop:
      t.SetDrop(port, f.ClientIP);
      break;
    case Decision::Proxy:
      // Forced, though on a fresh table the slot is empty and an unforced call would write it too.
      t.SetProxy(port, f.ClientIP, f.TargetIP, f.TargetPort, f.PID, f.Name, true, f.Domain);
      break;
    case Decision::RelayDirect:
      t.SetRelayDirect(port, f.ClientIP, f.TargetIP, f.TargetPort, f.Domain, f.PID, f.Name);
      break;
  }
  // The writers above take no interface, so this call is what brings IfIdx into the slot; an IfIdx
  // of 0 changes nothing.
  t.NoteClient(port, f.ClientIP, f.IfIdx);
  t.Remember(port, f.PID, f.Name);
  // Proves the starting state before the row's own call runs. A failed ASSERT leaves only this
  // function, so the caller still goes on with its row.
  ASSERT_EQ(render(t.Lookup(port)), render(f)) << "seeding";
}

// Takes the flow by value, so the shared constant passed in stays as it is and each row gets its
// own altered copy.
Flow with(Flow f, const std::function<void(Flow&)>& change) {
  change(f);
  return f;
}

const Flow kEmpty{};
const Flow kDirectA{.Decision = Decision::Direct, .ClientIP = kA};
// Carries an interface so that rows can show who keeps it: a new Direct resets 5 to 0, while Proxy
// and RelayDirect carry the 5 over.
const Flow kDirectAIf{.Decision = Decision::Direct, .ClientIP = kA, .IfIdx = 5};
const Flow kDropA{.Decision = Decision::Drop, .ClientIP = kA};
const Flow kDrop0{.Decision = Decision::Drop};
const Flow kProxyA{.Decision = Decision::Proxy,
                   .ClientIP = kA,
                   .TargetIP = kT1,
                   .TargetPort = 443,
                   .PID = 9,
                   .Name = "app.exe",
                   .Domain = "a.test",
                   .IfIdx = 5};
// Client, owner and domain are left unknown, which lets rows tell filling a gap apart from
// overwriting a known value.
const Flow kProxyBare{.Decision = Decision::Proxy, .TargetIP = kT1, .TargetPort = 443, .IfIdx = 5};
// Built at start-up from kProxyA, which must stay defined above it: within one source file such
// constants are initialised in order of definition.
const Flow kRelayA = with(kProxyA, [](Flow& f) { f.Decision = Decision::RelayDirect; });
const Flow kRelayBare = with(kProxyBare, [](Flow& f) { f.Decision = Decision::RelayDirect; });

// One row of the main test: the slot before, the call to make, the answer it should give and the
// slot afterwards. `what` names the row in failure output.
struct Case {
  const char* what;
  Flow before;
  std::function<bool(Table&)> op;  // void writers answer false
  bool want;
  std::optional<Flow> after;  // nothing: the slot is empty
};

// The comma operator runs the void writer and then yields false, giving it the same bool result as
// the writers that report news.
bool direct(Table& t, uint32_t c) { return t.SetDirect(kPort, c), false; }
bool release(Table& t, uint32_t c) { return t.ReleaseOwn(kPort, c), false; }
bool drop(Table& t, uint32_t c) { return t.SetDrop(kPort, c); }
// The defaults differ from kProxyA's owner and domain (9, "app.exe", "a.test"), so a row shows
// whether the old or the new values ended up in the slot. The target port stays 443, leaving the
// address as the only part of the target that varies.
bool proxy(Table& t, uint32_t c, uint32_t ip, bool forced, uint32_t pid = 7,
           const std::string& name = "new.exe", const std::string& domain = "b.test") {
  return t.SetProxy(kPort, c, ip, 443, pid, name, forced, domain);
}
bool relay(Table& t, uint32_t c, uint32_t ip, uint32_t pid = 7, const std::string& name = "new.exe",
           const std::string& domain = "b.test") {
  return t.SetRelayDirect(kPort, c, ip, 443, domain, pid, name);
}

// The slot after a default proxy call for kB and kT1 over a seed with interface 5. That 5 comes
// from the seed, since the call itself passes no interface.
const Flow kProxyNewB{.Decision = Decision::Proxy,
                      .ClientIP = kB,
                      .TargetIP = kT1,
                      .TargetPort = 443,
                      .PID = 7,
                      .Name = "new.exe",
                      .Domain = "b.test",
                      .IfIdx = 5};

// The rows run by writer: direct and release, drop, proxy, relay, then the calls that fill or
// clear a slot. A change to the precedence between decisions should show up here as a row whose
// answer or resulting slot differs.
TEST(FlowTable, WritersFollowTheWhoWinsRules) {
  const Case cases[] = {
      {"direct over empty", kEmpty, [](Table& t) { return direct(t, kB); }, false,
       Flow{.Decision = Decision::Direct, .ClientIP = kB}},
      {"direct rewrites direct with the new client and clears the rest", kDirectAIf,
       [](Table& t) { return direct(t, kB); }, false,
       Flow{.Decision = Decision::Direct, .ClientIP = kB}},
      {"direct leaves proxy", kProxyA, [](Table& t) { return direct(t, kB); }, false, kProxyA},
      {"direct leaves relay", kRelayA, [](Table& t) { return direct(t, kB); }, false, kRelayA},
      {"direct leaves drop", kDropA, [](Table& t) { return direct(t, kB); }, false, kDropA},
      {"release lifts drop", kDropA, [](Table& t) { return release(t, kB); }, false,
       Flow{.Decision = Decision::Direct, .ClientIP = kB}},
      {"release leaves proxy", kProxyA, [](Table& t) { return release(t, kB); }, false, kProxyA},
      {"release leaves relay", kRelayA, [](Table& t) { return release(t, kB); }, false, kRelayA},

      {"drop over empty is news", kEmpty, [](Table& t) { return drop(t, kA); }, true, kDropA},
      {"drop again for the same client is not", kDropA, [](Table& t) { return drop(t, kA); }, false,
       kDropA},
      {"drop for a client over a drop without one is not", kDrop0,
       [](Table& t) { return drop(t, kB); }, false,
       Flow{.Decision = Decision::Drop, .ClientIP = kB}},
      {"drop for another client is", kDropA, [](Table& t) { return drop(t, kB); }, true,
       Flow{.Decision = Decision::Drop, .ClientIP = kB}},
      {"drop leaves direct", kDirectA, [](Table& t) { return drop(t, kB); }, false, kDirectA},
      {"drop leaves proxy", kProxyA, [](Table& t) { return drop(t, kB); }, false, kProxyA},
      {"drop leaves relay", kRelayA, [](Table& t) { return drop(t, kB); }, false, kRelayA},

      {"unforced proxy leaves direct", kDirectAIf,
       [](Table& t) { return proxy(t, kB, kT1, false); }, false, kDirectAIf},
      {"forced proxy replaces direct and keeps the interface", kDirectAIf,
       [](Table& t) { return proxy(t, kB, kT1, true); }, true, kProxyNewB},
      {"repeated proxy fills only empty fields", kProxyBare,
       [](Table& t) { return proxy(t, kB, kT1, false); }, false, kProxyNewB},
      {"repeated proxy keeps what is known", kProxyA,
       [](Table& t) { return proxy(t, kA, kT1, false); }, false, kProxyA},
      {"repeated proxy from an unknown client matches", kProxyA,
       [](Table& t) { return proxy(t, 0, kT1, false); }, false, kProxyA},
      {"repeated proxy may fill with empty values", kProxyBare,
       [](Table& t) { return proxy(t, 0, kT1, false, 0, "", ""); }, false, kProxyBare},
      {"proxy from another client replaces", kProxyA,
       [](Table& t) { return proxy(t, kB, kT1, false); }, true, kProxyNewB},
      {"proxy to another target replaces all but the interface", kProxyA,
       [](Table& t) { return proxy(t, kB, kT2, false); }, true,
       with(kProxyNewB, [](Flow& f) { f.TargetIP = kT2; })},
      {"proxy replaces relay for the same target", kRelayA,
       [](Table& t) { return proxy(t, kB, kT1, false); }, true, kProxyNewB},
      {"proxy replaces drop", kDropA, [](Table& t) { return proxy(t, kB, kT1, false); }, true,
       with(kProxyNewB, [](Flow& f) { f.IfIdx = 0; })},

      {"relay over proxy for the same target fills owner only", kProxyBare,
       [](Table& t) { return relay(t, kB, kT1); }, false,
       with(kProxyBare,
            [](Flow& f) {
              // Only the owner arrives. The call also passed kB and "b.test", yet client and
              // domain stay empty because the Proxy entry remains in charge.
              f.PID = 7;
              f.Name = "new.exe";
            })},
      {"relay over proxy for the same target keeps a known owner", kProxyA,
       [](Table& t) { return relay(t, kB, kT1, 0, ""); }, false, kProxyA},
      {"relay over proxy for another target replaces", kProxyA,
       [](Table& t) { return relay(t, kB, kT2); }, true,
       with(kProxyNewB,
            [](Flow& f) {
              // A different target makes this a new connection, so the Proxy entry gives way and
              // the passed owner 7 replaces 9. Only the interface 5 is inherited.
              f.Decision = Decision::RelayDirect;
              f.TargetIP = kT2;
            })},
      {"relay without owner takes the old slot's owner", kProxyA,
       [](Table& t) { return relay(t, kA, kT2, 0, ""); }, true,
       with(kRelayA,
            [](Flow& f) {
              // With pid 0 and no name passed, 9 and "app.exe" survive from the old slot. The
              // domain has no such fallback and becomes the passed "b.test".
              f.TargetIP = kT2;
              f.Domain = "b.test";
            })},
      {"repeated relay fills empty fields", kRelayBare, [](Table& t) { return relay(t, kB, kT1); },
       false, with(kProxyNewB, [](Flow& f) { f.Decision = Decision::RelayDirect; })},
      {"repeated relay keeps what is known", kRelayA, [](Table& t) { return relay(t, 0, kT1); },
       false, kRelayA},
      {"relay from another client replaces", kRelayA, [](Table& t) { return relay(t, kB, kT1); },
       true, with(kProxyNewB, [](Flow& f) { f.Decision = Decision::RelayDirect; })},
      {"relay replaces direct", kDirectAIf, [](Table& t) { return relay(t, kB, kT1); }, true,
       with(kProxyNewB, [](Flow& f) { f.Decision = Decision::RelayDirect; })},
      {"relay replaces drop", kDropA, [](Table& t) { return relay(t, kB, kT1); }, true,
       with(kProxyNewB,
            [](Flow& f) {
              f.Decision = Decision::RelayDirect;
              // kDropA never learnt an interface, so the value carried over is 0 and not the 5 of
              // the other rows.
              f.IfIdx = 0;
            })},

      {"note fills the client and interface", kProxyBare,
       [](Table& t) { return t.NoteClient(kPort, kB, 8), false; }, false,
       with(kProxyBare,
            [](Flow& f) {
              f.ClientIP = kB;
              // The client was unknown and is filled; the interface was already 5 and is still
              // replaced by 8.
              f.IfIdx = 8;
            })},
      {"note keeps a known client and an interface for 0", kProxyA,
       [](Table& t) { return t.NoteClient(kPort, kB, 0), false; }, false, kProxyA},
      {"note leaves an empty slot empty", kEmpty,
       [](Table& t) { return t.NoteClient(kPort, kB, 8), false; }, false, std::nullopt},
      {"remember fills the owner of a drop", kDropA,
       [](Table& t) { return t.Remember(kPort, 7, "丢弃 x"), false; }, false,
       with(kDropA,
            [](Flow& f) {
              // SetDrop takes no owner, so a dropped port gets one only through Remember. The
              // non-ASCII name has to come back unchanged.
              f.PID = 7;
              f.Name = "丢弃 x";
            })},
      {"remember keeps a known owner", kProxyA,
       [](Table& t) { return t.Remember(kPort, 7, "new.exe"), false; }, false, kProxyA},
      {"remember leaves an empty slot empty", kEmpty,
       [](Table& t) { return t.Remember(kPort, 7, "x"), false; }, false, std::nullopt},

      {"clear for any process empties", kProxyA, [](Table& t) { return t.Clear(kPort, 0), false; },
       false, std::nullopt},
      {"clear for the owner empties", kProxyA, [](Table& t) { return t.Clear(kPort, 9), false; },
       false, std::nullopt},
      {"clear for another process leaves", kProxyA,
       [](Table& t) { return t.Clear(kPort, 7), false; }, false, kProxyA},
      {"clear of a slot without owner empties", kDirectA,
       [](Table& t) { return t.Clear(kPort, 7), false; }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table for each row, so no slot state passes from one row to the next.
    Table t;
    seed(t, kPort, c.before);
    // The call must run before the lookup below, which reads the slot it leaves behind.
    EXPECT_EQ(c.op(t), c.want);
    EXPECT_EQ(render(t.Lookup(kPort)), render(c.after));
  }
}

TEST(FlowTable, NeverUsedPortsAreEmptyAtBothEnds) {
  Table t;
  // 0 and 65535 are the first and last indexes of the 65536 slots. The explicit uint16_t gives the
  // list's elements a single type, which the loop needs to deduce it.
  for (uint16_t port : {uint16_t{0}, uint16_t{1}, uint16_t{65535}}) {
    EXPECT_FALSE(t.Lookup(port).has_value()) << port;
  }
  EXPECT_EQ(t.ProxyCount(), 0);
}

// Writes to the two highest ports side by side, so an index that is off by one or wraps round
// would overwrite a neighbour or show up in port 1.
TEST(FlowTable, PortsAreIndependentSlotsUpToTheLastPort) {
  Table t;
  t.SetProxy(0, kA, kT1, 443, 1, "a", false, "");
  t.SetProxy(65535, kB, kT2, 80, 2, "b", false, "");
  t.SetDrop(65534, kA);
  EXPECT_EQ(t.Lookup(0)->Name, "a");
  EXPECT_EQ(t.Lookup(65535)->TargetIP, kT2);
  EXPECT_EQ(t.Lookup(65534)->Decision, Decision::Drop);
  EXPECT_FALSE(t.Lookup(1).has_value());
}

// Places entries at both ends of the array, Drop on port 0 and Proxy on port 65535, so a loop that
// misses the first or last slot fails.
TEST(FlowTable, ClearDropEmptiesOnlyDropAndProxyCountCountsOnlyProxy) {
  Table t;
  t.SetProxy(1, kA, kT1, 443, 1, "a", false, "");
  t.SetProxy(65535, kA, kT1, 443, 1, "a", false, "");
  t.SetRelayDirect(2, kA, kT1, 443, "a.test", 1, "a");
  t.SetDirect(3, kA);
  t.SetDrop(4, kA);
  t.SetDrop(0, kA);
  // Ports 1 and 65535 are Proxy. The RelayDirect on port 2 also goes through the relay but is not
  // counted.
  EXPECT_EQ(t.ProxyCount(), 2);

  t.ClearDrop();
  EXPECT_FALSE(t.Lookup(4).has_value());
  EXPECT_FALSE(t.Lookup(0).has_value());
  EXPECT_EQ(t.Lookup(1)->Decision, Decision::Proxy);
  EXPECT_EQ(t.Lookup(2)->Decision, Decision::RelayDirect);
  EXPECT_EQ(t.Lookup(3)->Decision, Decision::Direct);
  // Still 2: clearing the drops on ports 0 and 4 leaves the proxied ports alone.
  EXPECT_EQ(t.ProxyCount(), 2);
}

TEST(FlowTable, LookupAnswersACopy) {
  Table t;
  t.SetProxy(kPort, kA, kT1, 443, 9, "app.exe", false, "a.test");
  auto copy = t.Lookup(kPort);
  // Edits the returned value only. If Lookup exposed the slot itself, the next lookup would see
  // "changed", and callers could alter the table without its lock.
  copy->Name = "changed";
  EXPECT_EQ(t.Lookup(kPort)->Name, "app.exe");
}

}  // namespace
}  // namespace zorv::appproxy::flow

namespace zorv::appproxy::flow {
namespace {

// Works whether or not an earlier test left a spare: the first Take empties the spare place, so
// this table is the one parked when its last owner goes.
TEST(FlowTable, ATableGivenBackIsHandedOutAgainEmpty) {
  Table* first = nullptr;
  {
    auto t = Table::Take();
    // Kept only to compare addresses later; it does not own the table.
    first = t.get();
    // Makes sure there is something to wipe. Without a written entry, the later check that port
    // 1000 is empty would prove nothing.
    ASSERT_TRUE(t->SetProxy(1000, 1, 2, 443, 7, "app", true, "kept.example"));
  }
  auto again = Table::Take();
  // The same address shows reuse, and the empty lookup that follows shows that the deleter cleared
  // the slots before parking the table.
  EXPECT_EQ(again.get(), first);
  EXPECT_FALSE(again->Lookup(1000));
  // While one is in use, another start gets a table of its own.
  auto other = Table::Take();
  // `again` still holds the recycled table, so the spare place is empty and Take has to build a
  // second one.
  EXPECT_NE(other.get(), again.get());
  EXPECT_EQ(other->ProxyCount(), 0);
}

}  // namespace
}  // namespace zorv::appproxy::flow
