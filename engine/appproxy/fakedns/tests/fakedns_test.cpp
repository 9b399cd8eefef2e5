/*
 * Tests the DNS message helpers, the resolver lists and Map, first as pure functions and then
 * through whole lookups. Most lookups go through FakeNetwork, which answers from a table inside
 * Send and treats an empty inbox as the deadline, so no time passes and hooks can alter or precede
 * an answer. A FakeClock moves the cache's time by hand. The last tests use real UDP sockets on
 * loopback, where only the port given to Map leads its queries to the test's own server. Results
 * are rendered as text, so a failed check shows the whole value.
 */
#include "engine/appproxy/fakedns/fakedns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>
#include <thread>

#include "engine/appproxy/fakedns/tests/fake_network.h"
#include "tests/support/controlpeers.h"

namespace zorv::appproxy::fakedns {
namespace {

using namespace std::chrono_literals;
using testdns::FakeNetwork;
using testdns::header;
using testdns::ip;
using testdns::name;
using testdns::u16;

// Puts all three fields in one string, so a table row can expect either a full question or its
// refusal.
std::string render(const std::optional<Question>& q) {
  if (!q) return "not ok";
  return fmt::format("{} type={} end={}", q->Name, q->Type, q->End);
}

std::string render(const std::optional<uint32_t>& a) { return a ? FormatIP(*a) : "none"; }

// The header is 12 bytes and type and class take 4, so "a.test", 8 bytes as labels, ends at 12 + 8
// + 4 = 24. qd sets only the count in the header; a caller that says 2 appends the second question
// itself.
std::string query(std::string_view qname, uint16_t type, uint16_t qd = 1) {
  return header(0x1234, 0x0100, qd, 0, 0, 0) + name(qname) + u16(type) + u16(1);
}

// An OPT pseudo-record as resolvers add it after the question.
const std::string kEDNS = std::string("\0", 1) + u16(41) + u16(1232) + std::string(6, '\0');

TEST(DnsMessage, ParseQuestionReadsOnlyOneWellFormedQuestion) {
  struct Case {
    const char* what;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"A, mixed case", query("Www.Example.TEST", 1), "www.example.test type=1 end=34"},
      {"AAAA", query("a.test", 28), "a.test type=28 end=24"},
      {"HTTPS", query("a.test", 65), "a.test type=65 end=24"},
      {"EDNS after the question", query("a.test", 1) + kEDNS, "a.test type=1 end=24"},
      {"other type", query("a.test", 15), "a.test type=15 end=24"},
      {"two questions", query("a.test", 1, 2) + name("b.test") + u16(1) + u16(1), "not ok"},
      {"no question", header(1, 0x0100, 0, 0, 0, 0), "not ok"},
      {"short header", header(1, 0x0100, 1, 0, 0, 0).substr(0, 11), "not ok"},
      {"compression pointer",
       header(1, 0x0100, 1, 0, 0, 0) +
           std::string("\x01"
                       "a\xc0\x0c",
                       4) +
           u16(1) + u16(1),
       "not ok"},
      {"label of 64",
       header(1, 0x0100, 1, 0, 0, 0) + std::string(1, '\x40') + std::string(64, 'a') +
           std::string(1, '\0') + u16(1) + u16(1),
       "not ok"},
      {"label of 63",
       header(1, 0x0100, 1, 0, 0, 0) + std::string(1, '\x3f') + std::string(63, 'a') +
           std::string("\x04test\0", 6) + u16(1) + u16(1),
       std::string(63, 'a') + ".test type=1 end=86"},
      {"label past the end",
       header(1, 0x0100, 1, 0, 0, 0) + std::string("\x09"
                                                   "abc",
                                                   4),
       "not ok"},
      {"no end of name",
       header(1, 0x0100, 1, 0, 0, 0) + std::string("\x01"
                                                   "a",
                                                   2),
       "not ok"},
      {"root name", header(1, 0x0100, 1, 0, 0, 0) + std::string(1, '\0') + u16(1) + u16(1),
       "not ok"},
      {"class cut short", query("a.test", 1).substr(0, 23), "not ok"},
      // Joined with dots, it would read as the two labels "a" and "b".
      {"dot inside a label",
       header(1, 0x0100, 1, 0, 0, 0) +
           std::string("\x03"
                       "a.b\x04test\0",
                       10) +
           u16(1) + u16(1),
       "not ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(ParseQuestion(c.msg)), c.want);
  }
}

TEST(DnsMessage, BuildResponseEchoesTheQuestionAndDropsWhatFollows) {
  std::string q = query("a.test", 1) + kEDNS;
  // The reply must reset this count to 0, since it leaves out the record that the count speaks of.
  q[11] = 1;  // ARCOUNT 1 for the OPT record
  auto parsed = ParseQuestion(q);
  ASSERT_TRUE(parsed);

  std::string question = name("a.test") + u16(1) + u16(1);
  // Flags 0x8180 mark a response with recursion desired and available. The record's owner is the
  // pointer 0xc00c, offset 12, where the question's name starts right after the header; the zero
  // TTL keeps programs from holding on to a fake address.
  EXPECT_EQ(BuildResponse(q, parsed->End, true, 0xc6120003),
            header(0x1234, 0x8180, 1, 1, 0, 0) + question + std::string("\xc0\x0c", 2) + u16(1) +
                u16(1) + std::string(4, '\0') + u16(4) + ip(198, 18, 0, 3));
  EXPECT_EQ(BuildResponse(q, parsed->End, false, 0), header(0x1234, 0x8180, 1, 0, 0, 0) + question);
  // An end of 11 would cut into the 12-byte header, and one past the size would read beyond the
  // query; both give an empty string.
  EXPECT_EQ(BuildResponse(q, 11, true, 1), "");
  EXPECT_EQ(BuildResponse(q, q.size() + 1, true, 1), "");

  // Our own answer reads back as what it says.
  EXPECT_EQ(render(firstA(BuildResponse(q, parsed->End, true, 0xc6120003))), "198.18.0.3");
}

// Ties the query builder to the parser: both must agree on the encoding, or a lookup could not
// match the question echoed in its answer. The parser lower-cases the name, so the mixed case does
// not come back.
TEST(DnsMessage, OurQueryReadsBackAsItsQuestion) {
  auto q = dns::BuildQuery("Www.Example.Test", 9);
  ASSERT_TRUE(q);
  EXPECT_EQ(render(ParseQuestion(*q)), "www.example.test type=1 end=34");
}

TEST(DnsMessage, FirstAFindsTheFirstUsableRecord) {
  // The counts are given apart from the body, so that a case can claim more records than it holds.
  auto reply = [](uint16_t qd, uint16_t an, const std::string& body) {
    return header(1, 0x8180, qd, an, 0, 0) + body;
  };
  const std::string q = name("a.test") + u16(1) + u16(1);
  const std::string ptr("\xc0\x0c", 2);
  // One record of class IN with a TTL of 300 seconds (0x012c). The data length is taken from data,
  // so a type A record with 5 bytes is well formed but not usable as an address.
  auto rr = [](const std::string& owner, uint16_t type, const std::string& data) {
    return owner + u16(type) + u16(1) + std::string("\0\0\x01\x2c", 4) +
           u16(static_cast<uint16_t>(data.size())) + data;
  };
  struct Case {
    const char* what;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"one A", reply(1, 1, q + rr(ptr, 1, ip(93, 184, 216, 34))), "93.184.216.34"},
      {"CNAME then A",
       reply(1, 2, q + rr(ptr, 5, name("b.test")) + rr(name("b.test"), 1, ip(10, 1, 2, 3))),
       "10.1.2.3"},
      {"AAAA then A",
       reply(1, 2, q + rr(ptr, 28, std::string(16, '\1')) + rr(ptr, 1, ip(10, 0, 0, 1))),
       "10.0.0.1"},
      {"type A with a wrong length is skipped",
       reply(1, 2, q + rr(ptr, 1, std::string(5, '\1')) + rr(ptr, 1, ip(10, 0, 0, 2))), "10.0.0.2"},
      {"A of 0.0.0.0", reply(1, 2, q + rr(ptr, 1, ip(0, 0, 0, 0)) + rr(ptr, 1, ip(1, 1, 1, 1))),
       "none"},
      {"two questions skipped",
       reply(2, 1, q + name("c.test") + u16(1) + u16(1) + rr(ptr, 1, ip(10, 0, 0, 3))), "10.0.0.3"},
      {"no answers", reply(1, 0, q), "none"},
      {"answer count beyond the records", reply(1, 2, q + rr(ptr, 5, name("b.test"))), "none"},
      {"record data past the end", reply(1, 1, q + rr(ptr, 1, ip(10, 0, 0, 4))).substr(0, 38),
       "none"},
      {"record header cut short", reply(1, 1, q + ptr + u16(1)), "none"},
      {"question cut short", reply(1, 1, name("a.test") + u16(1)), "none"},
      {"bad owner name", reply(1, 1, q + std::string("\x50", 1) + u16(1)), "none"},
      {"short message", std::string(11, '\0'), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(firstA(c.msg)), c.want);
  }
}

TEST(FakeMap, ClaimGivesOneAddressPerNormalisedName) {
  FakeNetwork net;
  Map m(net);
  struct Step {
    std::string name;
    uint16_t type;
    std::string want;  // address/empty/fresh, or "not claimed"
  };
  const Step steps[] = {
      {"Www.Example.TEST..", 1, "198.18.0.1 answer fresh"},
      {"www.example.test", 1, "198.18.0.1 answer"},
      {"b.test", 28, "0.0.0.0 empty fresh"},
      {"B.test.", 1, "198.18.0.3 answer"},
      {"c.test", 65, "0.0.0.0 empty fresh"},
      {"d.test", 64, "0.0.0.0 empty fresh"},
      {"c.test", 1, "198.18.0.4 answer"},
      {"e.test", 1, "198.18.0.6 answer fresh"},
      {"e.test", 15, "not claimed"},
      {"f.test", 15, "not claimed"},
      {"localhost", 1, "not claimed"},
      {"host", 1, "not claimed"},
      {"", 1, "not claimed"},
      {".", 1, "not claimed"},
      {"4.3.2.1.in-addr.arpa", 1, "not claimed"},
      {"b.0.0.0.ip6.arpa", 28, "not claimed"},
      {std::string(250, 'a') + ".com", 1, "not claimed"},
      // The name goes on into log lines, rules and dials: host-name bytes only.
      {"line\nbreak.test", 1, "not claimed"},
      {"a b.test", 1, "not claimed"},
      {std::string("nul\0.test", 9), 1, "not claimed"},
      {"semi;colon.test", 1, "not claimed"},
      {"\xc3\xa9t\xc3\xa9.test", 1, "not claimed"},
      {"a..b.test", 1, "not claimed"},
      {".lead.test", 1, "not claimed"},
      {"Under_Score-1.test", 1, "198.18.0.7 answer fresh"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name.substr(0, 40));
    auto c = m.Claim(s.name, s.type);
    std::string got = c ? fmt::format("{} {}{}", FormatIP(c->Address),
                                      c->Empty ? "empty" : "answer", c->Fresh ? " fresh" : "")
                        : "not claimed";
    EXPECT_EQ(got, s.want);
  }
  EXPECT_EQ(m.Domain(0xc6120001).value_or("none"), "www.example.test");
  EXPECT_EQ(m.Domain(0xc6120005).value_or("none"), "d.test");
  EXPECT_EQ(m.Domain(0xc6120002).value_or("none"), "none");
  // 253 characters is still a name.
  std::string edge = std::string(249, 'a') + ".com";
  EXPECT_TRUE(m.Claim(edge, 1));
}

// The mapping belongs to the name and not to the type asked: one A claim makes the real answers of
// types 1, 28 and 65 unwelcome. Type 15 still passes for a mapped name, and so does an A answer
// for a name without a fake address.
TEST(FakeMap, SinkResponseOnlyForHandledTypesOfMappedNames) {
  FakeNetwork net;
  Map m(net);
  m.Claim("a.test", 1);
  EXPECT_FALSE(m.SinkResponse("a.test", 15));
  EXPECT_TRUE(m.SinkResponse("A.Test.", 65));
  EXPECT_TRUE(m.SinkResponse("a.test", 1));
  EXPECT_TRUE(m.SinkResponse("a.test", 28));
  EXPECT_FALSE(m.SinkResponse("b.test", 1));
}

TEST(FakeMap, PoolSkipsEdgeOctetsAndTheReservedAddress) {
  FakeNetwork net;
  Map m(net);
  std::vector<uint32_t> got;
  for (int i = 0; i < 254; ++i) got.push_back(m.Claim(fmt::format("n{}.test", i), 1)->Address);
  EXPECT_EQ(FormatIP(got[0]), "198.18.0.1");
  EXPECT_EQ(FormatIP(got[1]), "198.18.0.3");
  EXPECT_EQ(FormatIP(got[252]), "198.18.0.254");
  EXPECT_EQ(FormatIP(got[253]), "198.18.1.1");
}

TEST(FakeMap, ExhaustedPoolWrapsAroundAndGivesNoMore) {
  FakeNetwork net;
  Map m(net);
  uint32_t last = 0;
  int n = 0;
  // Runs until the first refusal, so n ends up as the number of addresses the pool can give:
  // 131072 - 1024 - 1 = 130047.
  while (auto c = m.Claim(fmt::format("n{}.test", n), 1)) {
    ASSERT_TRUE(InFakePool(c->Address)) << FormatIP(c->Address);
    ASSERT_NE(c->Address & 0xff, 0u);
    ASSERT_NE(c->Address & 0xff, 255u);
    last = c->Address;
    ++n;
  }
  // Two /16s less the .0 and .255 of every /24 and 198.18.0.2.
  EXPECT_EQ(n, 2 * 65536 - 2 * 256 * 2 - 1);
  EXPECT_EQ(FormatIP(last), "198.19.255.254");
  // Past the end the candidates start again at 198.18.0.1, which is taken.
  EXPECT_FALSE(m.Claim("late.test", 1));
  // A refused name must stay unmapped. Otherwise its real answers would be held back while it has
  // no fake address to offer.
  EXPECT_FALSE(m.SinkResponse("late.test", 1));
  // A full pool stops only new names; a name that has an address keeps it.
  auto old = m.Claim("n0.test", 1);
  ASSERT_TRUE(old);
  EXPECT_EQ(FormatIP(old->Address), "198.18.0.1");
  EXPECT_FALSE(old->Fresh);
}

TEST(FakeMap, FakeRangeAndPool) {
  struct Case {
    uint32_t ip;
    bool range, pool;
  };
  const Case cases[] = {
      {0xc6120000, true, false},  {0xc6120001, true, true},   {0xc613ffff, true, true},
      {0xc6140000, false, false}, {0xc611ffff, false, false}, {0x7f000001, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatIP(c.ip));
    EXPECT_EQ(InFakeRange(c.ip), c.range);
    EXPECT_EQ(InFakePool(c.ip), c.pool);
  }
}

TEST(FakeMap, BypassSetTurnsOnAndOff) {
  FakeNetwork net;
  Map m(net);
  m.Bypass(5353, true);
  EXPECT_TRUE(m.Bypassed(5353));
  EXPECT_FALSE(m.Bypassed(5354));
  m.Bypass(5353, false);
  EXPECT_FALSE(m.Bypassed(5353));
}

TEST(Resolvers, FormatAndResolvConf) {
  EXPECT_EQ(FormatResolvers({}), "");
  EXPECT_EQ(FormatResolvers({0x08080808, 0x0a000001}), "8.8.8.8 10.0.0.1");
  auto got = parseResolvConf(
      "# comment\n"
      "search corp.test\n"
      "nameserver 10.0.0.1\n"
      "nameserver   10.0.0.1\n"
      "nameserver 0.0.0.0\n"
      "nameserver 198.18.0.9\n"
      "nameserver 198.18.0.0\n"
      "nameserver ::1\n"
      "nameserver ::ffff:10.0.0.2\n"
      "nameserver\n"
      "nameserver not-an-address\n"
      "\tnameserver 10.0.0.3 # trailing\n");
  EXPECT_EQ(FormatResolvers(got), "10.0.0.1 198.18.0.0 10.0.0.2 10.0.0.3");
}

TEST(Resolvers, SystemdStubGivesWayToTheServersBehindIt) {
  const std::string stub = "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n";
  // The stub is listed here too, to show that it is removed from this list as well and cannot come
  // back through it.
  const std::string behind = "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 127.0.0.53\n";
  struct Case {
    const char* name;
    std::string resolvConf;
    std::string stubServers;
    std::string want;
  };
  const Case kCases[] = {
      {"stub", stub, behind, "10.0.0.1 10.0.0.2"},
      {"stub and another server", stub + "nameserver 10.0.0.9\nnameserver 10.0.0.2\n", behind,
       "10.0.0.1 10.0.0.2 10.0.0.9"},
      {"stub without its servers file", stub, "", "127.0.0.53"},
      {"no stub", "nameserver 10.0.0.9\n", behind, "10.0.0.9"},
      {"another local server", "nameserver 127.0.0.1\n", behind, "127.0.0.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatResolvers(resolversOf(c.resolvConf, c.stubServers)), c.want);
  }
}

// Runs one lookup to its end on an event loop of its own: run returns once the coroutine and its
// sockets have no work left, so get does not block. The cache lives in the Map and carries over
// from one call to the next.
std::optional<uint32_t> resolve(Map& m, const std::string& n) {
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, m.ResolveReal(n), boost::asio::use_future);
  ctx.run();
  return f.get();
}

constexpr uint32_t kR1 = 0x0a000035;  // 10.0.0.53
constexpr uint32_t kR2 = 0x0a000036;

TEST(ResolveReal, AsksResolversInOrderAndCachesForAMinute) {
  FakeNetwork net;
  net.records[kR1] = {{"real.test", 0xc6120009}};  // a fake answer is not believed
  net.records[kR2] = {{"real.test", 0x5db8d822}};
  FakeClock clock;
  Map m(net, clock);
  m.SetResolvers({kR1, kR2});

  EXPECT_EQ(render(resolve(m, "Real.Test.")), "93.184.216.34");
  ASSERT_EQ(net.asked.size(), 2u);
  // The question holds the normalised name, which is also what lets "real.test" below find the
  // entry made for "Real.Test.".
  EXPECT_EQ(net.asked[0], "10.0.0.53:53 real.test");
  EXPECT_EQ(net.asked[1], "10.0.0.54:53 real.test");

  // The entry is good for less than 60 seconds: at 59 it still answers, and at exactly 60 it is
  // stale.
  clock.advance(59s);
  EXPECT_EQ(render(resolve(m, "real.test")), "93.184.216.34");
  EXPECT_EQ(net.asked.size(), 2u);

  clock.advance(1s);
  net.records[kR2] = {{"real.test", 0x5db8d823}};
  EXPECT_EQ(render(resolve(m, "real.test")), "93.184.216.35");
  // Both resolvers are asked again, so the refused answer of the first left nothing in the cache
  // that would skip it.
  EXPECT_EQ(net.asked.size(), 4u);
}

// A program that connects to ever new names (one wildcard domain will do) must not grow the
// cache of direct lookups without end.
TEST(ResolveReal, ExpiredNamesAreLetGo) {
  constexpr int kNames = 20000;
  FakeNetwork net;
  for (int i = 0; i < kNames; ++i) net.records[kR1]["n" + std::to_string(i) + ".wild.test"] = 1;
  net.records[kR1]["last.test"] = 1;
  FakeClock clock;
  Map m(net, clock);
  m.SetResolvers({kR1});
  // A first lookup before the baseline, so that memory set up once is not counted as growth.
  ASSERT_TRUE(resolve(m, "last.test"));
  // FakeNetwork records each question it gets. Without giving that memory back, the test would
  // measure its own log instead of the cache.
  auto forgetAsked = [&] {
    net.asked.clear();
    net.asked.shrink_to_fit();
  };
  forgetAsked();
  auto before = mallinfo2().uordblks;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kNames; ++i) resolve(m, "n" + std::to_string(i) + ".wild.test");
    // One second beyond the cache time, so each round finds the names of the round before expired
    // and looks them up anew.
    clock.advance(61s);
    forgetAsked();
  }
  clock.advance(10min);
  // last.test has expired as well, so this goes to the resolver and not to the cache; after it the
  // old names must be gone.
  ASSERT_TRUE(resolve(m, "last.test"));
  forgetAsked();
  auto grown = mallinfo2().uordblks - before;
  // 256 KiB over 20000 names is about 13 bytes each, less than a single map entry takes, so
  // keeping even one round of names goes over the limit.
  EXPECT_LT(grown, 256u * 1024) << "the heap kept " << grown << " bytes for expired names";
}

TEST(ResolveReal, BypassesItsOwnPortOnlyDuringTheExchange) {
  FakeNetwork net;
  net.records[kR1] = {{"a.test", 0x0a010101}};
  Map m(net);
  m.SetResolvers({kR1});
  // Both flags start at the value that fails the test, so a hook that is never called shows up as
  // well.
  bool bypassedDuring = false;
  bool bypassedAtClose = true;
  net.onExchange = [&](uint16_t localPort) { bypassedDuring = m.Bypassed(localPort); };
  // The hook runs in the socket's destructor, so the bypass must be switched off before the socket
  // is destroyed. In the other order a program could be given the freed port and have its DNS
  // traffic left alone.
  net.onClose = [&](uint16_t localPort) { bypassedAtClose = m.Bypassed(localPort); };
  EXPECT_EQ(render(resolve(m, "a.test")), "10.1.1.1");
  EXPECT_TRUE(bypassedDuring);
  EXPECT_FALSE(bypassedAtClose) << "a closed port may be reused while still bypassed";
  EXPECT_FALSE(m.Bypassed(net.lastPort));
  EXPECT_EQ(net.open, 0);
}

TEST(ResolveReal, DistrustsAnswersThatDoNotFitTheQuery) {
  struct Case {
    const char* what;
    std::function<void(Datagram&)> spoil;
  };
  // The altered datagram is the only one to arrive, so each lookup ends without an address. The
  // offsets are those of the DNS header: byte 1 is the low half of the ID, the low bits of byte 3
  // the response code, byte 7 the low half of the answer count. Byte 12 is the first label's
  // length, so byte 13 is the "a" of the name.
  const Case cases[] = {
      {"another source address", [](Datagram& d) { d.FromIP = 0x0a000099; }},
      {"another source port", [](Datagram& d) { d.FromPort = 5353; }},
      {"another ID", [](Datagram& d) { d.Data[1] = static_cast<char>(d.Data[1] ^ 1); }},
      {"an error code", [](Datagram& d) { d.Data[3] = static_cast<char>(d.Data[3] | 3); }},
      {"too short", [](Datagram& d) { d.Data.resize(11); }},
      {"another question", [](Datagram& d) { d.Data[13] = 'b'; }},  // "a.test" → "b.test"
      {"no A record", [](Datagram& d) { d.Data[7] = 0; }},
      {"no reply", [](Datagram& d) { d.Data.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetwork net;
    net.records[kR1] = {{"a.test", 0x0a010101}};
    net.spoil = c.spoil;
    Map m(net);
    m.SetResolvers({kR1});
    EXPECT_EQ(render(resolve(m, "a.test")), "none");
    // Failures are not cached: the next call asks again.
    net.spoil = nullptr;
    EXPECT_EQ(render(resolve(m, "a.test")), "10.1.1.1");
    // One question for each call: a failed lookup does not ask the same resolver twice.
    EXPECT_EQ(net.asked.size(), 2u);
  }
}

// Anyone can send to the lookup's port; the answer that comes after such a datagram counts.
TEST(ResolveReal, WaitsPastDatagramsThatAreNotTheAnswer) {
  // Works on a copy, so the true answer that follows in the inbox stays as it was.
  auto changed = [](const Datagram& d, auto change) {
    Datagram s = d;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    std::function<void(Datagram&)> stray;
  };
  // In the answer for "a.test" the question's type and class sit at 20 and 22, the address at 36.
  const Case cases[] = {
      {"another source address", [](Datagram& d) { d.FromIP = 0x0a000099; }},
      {"another source port", [](Datagram& d) { d.FromPort = 5353; }},
      {"another ID", [](Datagram& d) { d.Data[1] = static_cast<char>(d.Data[1] ^ 1); }},
      {"not a response", [](Datagram& d) { d.Data[2] = static_cast<char>(d.Data[2] & 0x7f); }},
      {"another name", [](Datagram& d) { d.Data[13] = 'b'; }},
      {"another type", [](Datagram& d) { d.Data[21] = 28; }},
      {"another class", [](Datagram& d) { d.Data[23] = 3; }},
      {"two questions", [](Datagram& d) { d.Data[5] = 2; }},
      {"too short", [](Datagram& d) { d.Data.resize(11); }},
      {"question cut short", [](Datagram& d) { d.Data.resize(20); }},
      {"empty", [](Datagram& d) { d.Data.clear(); }},
      {"NXDOMAIN with another ID",
       [](Datagram& d) {
         d.Data[1] = static_cast<char>(d.Data[1] ^ 1);
         // An error code may end a lookup only when it comes with the right ID, so the ID has to
         // be checked before the code is acted on.
         d.Data[3] = static_cast<char>(d.Data[3] | 3);
       }},
      {"another address with another ID",
       [](Datagram& d) {
         d.Data[0] = static_cast<char>(d.Data[0] ^ 0x40);
         d.Data[36] = 6;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetwork net;
    net.records[kR1] = {{"a.test", 0x0a010101}};
    net.strays = [&](const Datagram& answer) {
      // Two copies, so that passing over a single stray datagram is not enough.
      return std::vector<Datagram>{changed(answer, c.stray), changed(answer, c.stray)};
    };
    Map m(net);
    m.SetResolvers({kR1});
    EXPECT_EQ(render(resolve(m, "a.test")), "10.1.1.1");
    // Waiting goes on with the same socket and the same question; a stray datagram must not cause
    // a second query.
    EXPECT_EQ(net.asked.size(), 1u);
    EXPECT_EQ(net.open, 0);
  }
}

TEST(ResolveReal, FailsWithoutResolversOrSockets) {
  FakeNetwork net;
  net.records[kR1] = {{"a.test", 0x0a010101}};
  Map m(net);
  EXPECT_EQ(render(resolve(m, "a.test")), "none");
  EXPECT_TRUE(net.asked.empty());

  m.SetResolvers({kR2, kR1});
  net.failOpens = 1;  // the first resolver's socket cannot be opened; the second is asked
  EXPECT_EQ(render(resolve(m, "a.test")), "10.1.1.1");
  // The only question is the second resolver's: without a socket the first was never asked, and
  // its failure did not end the lookup.
  EXPECT_EQ(net.asked.size(), 1u);
  EXPECT_EQ(render(resolve(m, "")), "none");
  // A label of 64 bytes is one more than DNS can carry, so such a name ends as a failed lookup.
  EXPECT_EQ(render(resolve(m, std::string(64, 'x') + ".test")), "none");
}

// dnsmasq is a real resolver on loopback; the map talks to it over real UDP sockets.
TEST(ResolveReal, LooksUpThroughARealResolver) {
  // The address of fake.test lies in the fake pool, to check that a real server's answer is
  // refused there too.
  testsupport::Dnsmasq dns({{"real.test", "127.0.0.5"}, {"fake.test", "198.18.0.9"}});
  Map m(udpNetwork(), systemClock(), static_cast<uint16_t>(dns.port()));
  m.SetResolvers({0x7f000001});

  EXPECT_EQ(render(resolve(m, "Real.Test")), "127.0.0.5");
  EXPECT_EQ(render(resolve(m, "real.test")), "127.0.0.5");
  // Two lookups but one query: the second was answered from the cache, although the first spelled
  // the name differently.
  EXPECT_EQ(dns.queriesFor("real.test"), 1);
  EXPECT_EQ(render(resolve(m, "fake.test")), "none");
  EXPECT_EQ(dns.queriesFor("fake.test"), 1);
  EXPECT_EQ(render(resolve(m, "unknown.test")), "none");
  EXPECT_FALSE(m.Bypassed(0));
}

// Leaves the port at 0, so that the system picks a free one, which portOf then reads. The caller
// closes the descriptor.
int loopbackUDP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Over real sockets: a forged answer from another port and a reply with another ID reach the
// lookup's port before the resolver's answer.
TEST(ResolveReal, RealSocketTakesTheResolversAnswerAfterForgedOnes) {
  int server = loopbackUDP();
  int forger = loopbackUDP();
  std::jthread peer([&] {
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The shutdown at the end of the test wakes a recvfrom that never got a query, so a failed
    // lookup does not leave join waiting.
    if (n <= 0) return;
    std::string q(buf, static_cast<size_t>(n));
    auto parsed = ParseQuestion(q);
    if (!parsed) return;
    auto send = [&](int fd, const std::string& msg) {
      ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    };
    send(forger, BuildResponse(q, parsed->End, true, 0x06060606));
    std::string otherID = BuildResponse(q, parsed->End, true, 0x06060607);
    // Flipping a bit of the ID makes it differ from the query's whatever value that had.
    otherID[0] = static_cast<char>(otherID[0] ^ 0x40);
    send(server, otherID);
    send(server, BuildResponse(q, parsed->End, true, 0x7f000009));
  });
  Map m(udpNetwork(), systemClock(), static_cast<uint16_t>(portOf(server)));
  m.SetResolvers({0x7f000001});
  EXPECT_EQ(render(resolve(m, "a.test")), "127.0.0.9");
  ::shutdown(server, SHUT_RDWR);
  // The thread uses both descriptors, so they are closed only after it has ended.
  peer.join();
  ::close(server);
  ::close(forger);
}

// A server that never answers costs the deadline, not a hang.
TEST(ResolveReal, GivesUpOnASilentResolver) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is bound but never read. The query is taken in by the system without an error
  // coming back, so only the deadline can end the wait.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Map m(udpNetwork(), systemClock(), ntohs(a.sin_port));
  m.SetResolvers({0x7f000001});
  // This waits in real time, for the 1.5 seconds of kQueryTimeout with the one resolver set.
  EXPECT_EQ(render(resolve(m, "silent.test")), "none");
  ::close(fd);
}

}  // namespace
}  // namespace zorv::appproxy::fakedns
