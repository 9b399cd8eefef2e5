/*
 * Checks the address conversions in both directions, reading from a stream, and the mapping from
 * errors to reply codes. The readAddr helper runs the ReadAddr coroutine to its end over a
 * stringReader, so the tests themselves stay synchronous.
 */
#include "engine/proxy/socks/socks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <span>
#include <string>

namespace zorv::socks {
namespace {

using namespace std::string_literals;

// Reads from a fixed string; running out is an error.
struct stringReader {
  std::string data;
  boost::asio::awaitable<Status> read_exactly(std::span<char> buf) {
    // A short read fails as a whole and consumes nothing.
    if (buf.size() > data.size()) co_return fail(Error("unexpected EOF"));
    data.copy(buf.data(), buf.size());
    data.erase(0, buf.size());
    co_return Status{};
  }
};

Result<Addr> readAddr(std::string bytes) {
  boost::asio::io_context ioc;
  stringReader r{std::move(bytes)};
  auto f = boost::asio::co_spawn(ioc, ReadAddr(r), boost::asio::use_future);
  // ReadAddr holds a reference to r; run returns only when the coroutine has finished, so r
  // outlives it.
  ioc.run();
  return f.get();
}

TEST(SocksAddrTest, ParseAndPrintRoundTrip) {
  struct Case {
    std::string in;
    std::string bytes;  // empty: none
    std::string text;
  };
  // "\x03\x0b" stands apart from "example.com" because a hex escape takes every hex digit that
  // follows, and the "e" would become part of it. Port 1080 is 0x0438, hence the bytes 4 and 0x38,
  // the latter for 56.
  const Case cases[] = {
      {"1.2.3.4:80", "\x01\x01\x02\x03\x04\x00\x50"s, "1.2.3.4:80"},
      {"[::1]:1080", "\x04"s + std::string(15, '\0') + "\x01\x04\x38"s, "[::1]:1080"},
      {"example.com:443",
       "\x03\x0b"
       "example.com\x01\xbb"s,
       "example.com:443"},
      {"h:65535", "\x03\x01h\xff\xff"s, "h:65535"},
      {"h:65536", "", ""},
      {"h:-1", "", ""},
      {"h", "", ""},
      {std::string(256, 'a') + ":1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    ASSERT_EQ(a.has_value(), !c.bytes.empty());
    if (!a) continue;
    EXPECT_EQ(a->bytes(), c.bytes);
    EXPECT_EQ(a->String(), c.text);
    // The extra bytes must not end up in the address: its length comes from the first one or two
    // bytes alone.
    auto back = readAddr(c.bytes + "trailing");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes(), c.bytes);
  }
}

TEST(SocksAddrTest, ReadAddrErrors) {
  auto bad = readAddr("\x05\x00"s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), ErrAddressNotSupported));
  EXPECT_EQ(bad.error().text(), "address type not supported");
  EXPECT_EQ(ReplyCode(bad.error()), 8);
  // The length byte promises five name bytes, so seven more are asked for with the port, and only
  // two are there.
  auto shortName = readAddr(
      "\x03\x05"
      "ab"s);
  ASSERT_FALSE(shortName);
  EXPECT_EQ(shortName.error().text(), "unexpected EOF");
}

TEST(SocksAddrTest, ErrorTableFollowsReplyCodes) {
  EXPECT_EQ(Errors.size(), 10u);
  EXPECT_EQ(Errors[2]->text, "connection forbidden");
  EXPECT_EQ(Errors[7]->text, "command not supported");
  EXPECT_EQ(Errors[9]->text, "socks5UDPAssociate");
  // Wrapping an error must not hide its code.
  EXPECT_EQ(ReplyCode(wrap(Error(ErrCommandNotSupported), "handshake")), 7);
  EXPECT_EQ(ReplyCode(Error("anything else")), 1);
}

}  // namespace
}  // namespace zorv::socks
