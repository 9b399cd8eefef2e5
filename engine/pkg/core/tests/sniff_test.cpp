/*
 * Checks how the first bytes of a connection are searched for a host name, in a TLS ClientHello by
 * SniffTLS and in an HTTP request by SniffHTTP. Each result goes through show, which turns it into
 * "name ...", "more" or "not", so that a table of inputs can state the expected outcome as text.
 * The line between the last two matters most: "more" means that further bytes could still bring a
 * name, "not" that waiting is pointless.
 */
#include "engine/pkg/core/sniff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace zorv::core {
namespace {

using Bytes = std::vector<uint8_t>;

// ClientHellos captured from `openssl s_client` on loopback.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(ZORV_SOURCE_DIR) + "/engine/pkg/core/tests/testdata/" + name);
  std::string hex, line;
  while (std::getline(in, line)) hex += line;
  Bytes out;
  // Line breaks were dropped above, so the hex may be wrapped anywhere; an odd last digit is
  // ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string show(const SniffResult& r) {
  switch (r.status) {
    case SniffStatus::Found:
      return "name " + r.name;
    case SniffStatus::NeedMore:
      return "more";
    case SniffStatus::NotProtocol:
      return "not";
  }
  return "?";
}

TEST(SniffTLS, RealClientHellos) {
  struct Case {
    const char* file;
    const char* want;
  };
  // A complete hello without a server name gives "not", the same answer as for bytes that are not
  // TLS.
  constexpr Case kCases[] = {
      {"clienthello_tls13.hex", "name chat.example.com"},
      {"clienthello_tls12.hex", "name api.example.org"},
      {"clienthello_nosni.hex", "not"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    Bytes hello = fixture(c.file);
    // A fixture that cannot be read comes back empty, and the prefix loop below would then pass
    // without checking anything.
    ASSERT_GT(hello.size(), 200u);
    EXPECT_EQ(show(SniffTLS(hello)), c.want);
    // Every shorter prefix asks for more; extra bytes after the hello change nothing.
    for (size_t n = 0; n < hello.size(); ++n) {
      ASSERT_EQ(show(SniffTLS(std::span(hello).first(n))), "more") << n;
    }
    Bytes longer = hello;
    // A complete ChangeCipherSpec record, with a one-byte body.
    longer.insert(longer.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
    EXPECT_EQ(show(SniffTLS(longer)), c.want);
  }
}

TEST(SniffTLS, HelloSplitAcrossRecords) {
  Bytes hello = fixture("clienthello_tls13.hex");
  Bytes body(hello.begin() + 5, hello.end());
  size_t half = body.size() / 2;
  Bytes split;
  for (auto [from, to] : {std::pair{size_t{0}, half}, std::pair{half, body.size()}}) {
    size_t len = to - from;
    // Each half gets its own handshake record header, with the length high byte first: 300 would
    // be 0x01, 0x2c.
    split.insert(split.end(), {0x16, 0x03, 0x01, uint8_t(len >> 8), uint8_t(len)});
    split.insert(split.end(), body.begin() + from, body.begin() + to);
  }
  EXPECT_EQ(show(SniffTLS(split)), "name chat.example.com");
  // Stops three bytes into the second record's five-byte header.
  EXPECT_EQ(show(SniffTLS(std::span(split).first(5 + half + 3))), "more");
}

TEST(SniffTLS, NotTLS) {
  Bytes hello = fixture("clienthello_tls13.hex");
  Bytes serverHello = hello;
  // Byte 5, the first after the record header, is the handshake type: 1 for a ClientHello, 2 for a
  // ServerHello.
  serverHello[5] = 0x02;
  Bytes truncatedInside = hello;  // record claims less than the hello's own lengths need
  // The record now claims 60 bytes and the handshake message 56, which with its 4-byte header
  // makes 60. The two agree, so the contradiction shows only in the fields inside the hello.
  truncatedInside[3] = 0;
  truncatedInside[4] = 60;
  truncatedInside[6] = 0;
  truncatedInside[7] = 0;
  truncatedInside[8] = 56;
  // A literal passed without a length ends at its first zero byte, hence the explicit 5 for the
  // record header.
  for (const Bytes& b : {bytes("GET / HTTP/1.1\r\n"), bytes("\x05\x01\x00"), serverHello,
                         bytes(std::string("\x16\x02\x01\x00\x10", 5)), truncatedInside}) {
    EXPECT_EQ(show(SniffTLS(b)), "not");
  }
}

TEST(SniffHTTP, Requests) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  // Names come out in lower case, without port or IPv6 brackets, and the Host header wins over a
  // host in the request target. An unfinished method or Host line is "more", since "GE" may become
  // GET and "partial.exa" may go on. Once the blank line has come without a usable Host, the
  // answer is "not".
  constexpr Case kCases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", "name example.com"},
      {"post /x HTTP/1.1\r\nUser-Agent: t\r\nhost:api.example.com:8443\r\n",
       "name api.example.com"},
      {"GET http://a/ HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "name 2001:db8::1"},
      {"GET / HTTP/1.1\nHost: lf.example\n\n", "name lf.example"},
      {"GE", "more"},
      {"CONNECT", "more"},
      {"GET / HTTP/1.1\r\nHost: partial.exa", "more"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", "more"},
      {"GET / HTTP/1.0\r\nAccept: */*\r\n\r\n", "not"},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", "not"},
      {"SSH-2.0-OpenSSH_9.2\r\n", "not"},
      {"\x16\x03\x01", "not"},
      {"GETX / HTTP/1.1\r\n", "not"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(SniffHTTP(bytes(c.in))), c.want);
  }
}

}  // namespace
}  // namespace zorv::core
