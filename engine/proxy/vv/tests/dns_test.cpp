/*
 * Tests DNS query building, reply parsing and the choice of dial addresses purely on bytes in
 * memory, without sockets. Replies are assembled from a valid default that each case alters in a
 * few fields, then parsed against a query whose ID is patched to match. The outcome is rendered as
 * one string, so a table can hold addresses, truncation and error texts side by side.
 */
#include "engine/proxy/vv/dns.h"

#include <gtest/gtest.h>

namespace zorv::vv {
namespace {

// A reply to `query`: header fields, the question copied, then the given answer records.
struct Reply {
  uint16_t id = 0x1234;
  uint8_t flags2 = 0x81;  // response, recursion desired
  uint8_t flags3 = 0x80;  // recursion available, rcode 0
  // The literal is split because a hex escape would otherwise swallow the following e or c as
  // further digits. The length 17 is 13 bytes of name plus 4 of type and class, and keeps the
  // embedded zeros.
  std::string question = std::string(
      "\x07"
      "example\x03"
      "com\x00\x00\x01\x00\x01",
      17);
  std::vector<std::string> answers;
  int qdcount = 1;

  std::string bytes() const {
    std::string b;
    auto put16 = [&](int v) {
      b.push_back(static_cast<char>(v >> 8));
      b.push_back(static_cast<char>(v & 0xff));
    };
    put16(id);
    b.push_back(static_cast<char>(flags2));
    b.push_back(static_cast<char>(flags3));
    put16(qdcount);
    // Counts list entries and not their bytes, so a record that a case cuts short is still
    // announced as one answer.
    put16(static_cast<int>(answers.size()));
    put16(0);
    put16(0);
    b += question;
    for (const auto& a : answers) b += a;
    return b;
  }
};

// A record whose name is a pointer to the question name.
std::string record(uint16_t type, std::string data) {
  std::string r("\xc0\x0c", 2);
  r.push_back(static_cast<char>(type >> 8));
  r.push_back(static_cast<char>(type & 0xff));
  r += std::string("\x00\x01\x00\x00\x00\x3c", 6);
  // The length is taken from the full data, so cutting the finished record later leaves it
  // promising more than is there.
  r.push_back(static_cast<char>(data.size() >> 8));
  r.push_back(static_cast<char>(data.size() & 0xff));
  return r + data;
}
std::string aRecord(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return record(1, std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                               static_cast<char>(d)});
}

std::string render(const Result<DNSAnswer>& r) {
  if (!r) return "error: " + r.error().text();
  // The marker comes first, so a truncated reply without addresses gives just "TC" and stays
  // distinct from an error.
  std::string s = r->truncated ? "TC" : "";
  for (const auto& a : r->addrs) s += (s.empty() ? "" : " ") + a.to_string();
  return s;
}

TEST(DNSQuery, DropsBlanksAndDotsAtEitherEnd) {
  auto q = buildDNSQuery(" .Example.com. ");
  ASSERT_TRUE(q);
  // The first two bytes are the random ID and are skipped. What remains is 10 header bytes and 17
  // of question, with the capital E preserved.
  EXPECT_EQ(q->substr(2), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                      "\x07"
                                      "Example\x03"
                                      "com\x00"
                                      "\x00\x01\x00\x01",
                                      27));
  EXPECT_FALSE(buildDNSQuery(" . "));
}

TEST(DNSQuery, IdsComeFromTheRandomSource) {
  std::set<std::string> ids;
  // A constant ID would leave one entry in the set; asking for more than 8 of 16 tolerates chance
  // collisions.
  for (int i = 0; i < 16; ++i) ids.insert(buildDNSQuery("a.b")->substr(0, 2));
  EXPECT_GT(ids.size(), 8u);
}

TEST(DNSReply, ParsesAnswersAndReportsFaults) {
  std::string query = *buildDNSQuery("example.com");
  // Replaces the random ID with 0x1234, the default in the replies, so that only the cases meant
  // to mismatch do.
  query[0] = 0x12;
  query[1] = 0x34;
  auto with = [](auto f) {
    Reply r;
    f(r);
    return r.bytes();
  };
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // The cuts fall at chosen places. A question of 15 bytes loses its class; a record of 8 bytes
  // ends inside the TTL, before its 12-byte head is complete; one of 14 has the whole head but
  // only 2 of the 4 data bytes it declares.
  std::vector<Case> cases = {
      {"cname then two A", with([](Reply& r) {
         r.answers = {record(5, std::string("\x03www\xc0\x0c", 6)), aRecord(203, 0, 113, 7),
                      aRecord(203, 0, 113, 8)};
       }),
       "203.0.113.7 203.0.113.8"},
      {"only 0.0.0.0", with([](Reply& r) { r.answers = {aRecord(0, 0, 0, 0)}; }),
       "error: DNS 没有 A 记录"},
      {"no answers", with([](Reply&) {}), "error: DNS 没有 A 记录"},
      {"truncated without answers", with([](Reply& r) { r.flags2 |= 0x02; }), "TC"},
      {"other id", with([](Reply& r) { r.id = 0x4321; }), "error: DNS 应答不匹配"},
      {"short reply", std::string("\x12\x34\x81", 3), "error: DNS 应答不匹配"},
      {"server failure", with([](Reply& r) { r.flags3 = 0x82; }), "error: DNS 应答失败"},
      {"question cut short", with([](Reply& r) { r.question.resize(15); }),
       "error: DNS 问题区损坏"},
      {"answer head cut short",
       with([](Reply& r) { r.answers = {aRecord(1, 2, 3, 4).substr(0, 8)}; }),
       "error: DNS 应答区损坏"},
      {"record data past the end",
       with([](Reply& r) { r.answers = {aRecord(1, 2, 3, 4).substr(0, 14)}; }),
       "error: DNS 记录超界"},
      {"a query, not a reply", with([](Reply& r) {
         // Clears the response bit and keeps recursion desired. ID, question and record are all
         // valid, so that bit alone must cause the rejection.
         r.flags2 = 0x01;
         r.answers = {aRecord(10, 0, 0, 1)};
       }),
       "error: DNS 应答不匹配"},
      {"answer to another question", with([](Reply& r) {
         // A well-formed question with the right ID, so only comparing the name with the query can
         // expose it.
         r.question = std::string(
             "\x04"
             "evil"
             "\x04"
             "test"
             "\x00\x00\x01\x00\x01",
             15);
         r.answers = {aRecord(203, 0, 113, 9)};
       }),
       "error: DNS 应答不匹配"},
      {"the name in another case", with([](Reply& r) {
         // Index 0 is the label length, so index 1 is the first letter. DNS names compare without
         // regard to case.
         r.question[1] = 'E';
         r.answers = {aRecord(10, 0, 0, 2)};
       }),
       "10.0.0.2"},
      {"AAAA skipped", with([](Reply& r) {
         // Type 28 carries 16 data bytes, which the parser must step over by the declared length
         // to reach the A record behind.
         r.answers = {record(28, std::string(16, '\x01')), aRecord(10, 0, 0, 1)};
       }),
       "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parseDNSA(c.reply, query)), c.want);
  }
}

TEST(DialIPs, PreferRealAddressesOverTheFakeRange) {
  auto ips = [](std::vector<const char*> texts) {
    std::vector<IP> v;
    for (auto t : texts) v.push_back(boost::asio::ip::make_address(t));
    return v;
  };
  EXPECT_EQ(chooseDialIPs(ips({"198.18.0.5", "203.0.113.7"})), ips({"203.0.113.7"}));
  // When every candidate is fake, the whole list comes back in its order and not an empty one.
  EXPECT_EQ(chooseDialIPs(ips({"198.18.0.5", "198.19.1.1"})), ips({"198.18.0.5", "198.19.1.1"}));
  EXPECT_TRUE(isFakeDNSIP(boost::asio::ip::make_address("::ffff:198.19.0.1")));
  EXPECT_FALSE(isFakeDNSIP(boost::asio::ip::make_address("198.20.0.1")));
  EXPECT_FALSE(isFakeDNSIP(boost::asio::ip::make_address("2001:db8::1")));
}

}  // namespace
}  // namespace zorv::vv
