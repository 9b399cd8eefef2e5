/*
 * Checks how the binding turns the library's raw answers into results and errors, with a fake
 * procedure table in place of the driver. A test sets the answers in the global lib, calls the
 * binding, then reads back what the fakes recorded there. The common rule is that a failed call
 * reports the system's text for the last error, or a fixed message naming the procedure when that
 * error is zero. The last test covers a library that does not load and one that lacks an export.
 */
#include "engine/appproxy/divert/binding.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::appproxy::divert {
namespace {

// What the fake library answers and what it was called with; reset by each test.
struct FakeLib {
  Handle openResult = 0;
  int ok = 1;
  uint32_t lastError = 0;
  int calls = 0;
  std::string filter;
  bool packetNull = false;
  bool recvLenNull = false;
  uint32_t addrLenSeen = 0;
  uint32_t received = 0;
  Handle closed = 0;
  uint32_t shutdownHow = 0;
} lib;

// The fakes capture nothing and share the global lib. setParam and overlappedResult stay unset, so
// a test that needs either must add it here first.
Procs fakeProcs() {
  Procs p;
  p.open = [](const char* f, uint32_t, int16_t, uint64_t) {
    ++lib.calls;
    lib.filter = f;
    return lib.openResult;
  };
  p.recvEx = [](Handle, void* packet, uint32_t, uint32_t* got, uint64_t, void* addr,
                uint32_t* addrLen, void*) {
    ++lib.calls;
    lib.packetNull = packet == nullptr;
    lib.recvLenNull = got == nullptr;
    lib.addrLenSeen = *addrLen;
    // Plays the driver filling in the caller's address; process 77 is what the empty-buffer test
    // looks for.
    static_cast<Address*>(addr)->SetSocket(77, 6, 0, 1, 0, 2);
    if (got != nullptr) *got = lib.received;
    return lib.ok;
  };
  p.send = [](Handle, const void*, uint32_t, uint32_t*, const void*) {
    ++lib.calls;
    return lib.ok;
  };
  p.shutdown = [](Handle, uint32_t how) {
    lib.shutdownHow = how;
    return 1;
  };
  p.close = [](Handle h) {
    ++lib.calls;
    lib.closed = h;
    return 1;
  };
  p.lastError = [] { return lib.lastError; };
  p.describe = [](uint32_t code) { return "error text " + std::to_string(code); };
  return p;
}

class BindingTest : public ::testing::Test {
 protected:
  // lib is shared by all the tests, so without this reset the call counts and recorded values of
  // one would leak into the next.
  void SetUp() override { lib = FakeLib{}; }
  Binding b{[] { return Result<Procs>(fakeProcs()); }};
};

// Zero and the invalid handle both count as failure, whatever the last error says: {0, 433} gives
// the text for 433, while {0, 0} has no code to explain and gives the fixed message.
TEST_F(BindingTest, OpenAcceptsOnlyARealHandle) {
  struct Case {
    Handle result;
    uint32_t lastError;
    std::string want;  // empty: success
    uint32_t code;
  };
  const Case kCases[] = {
      {0x40, 0, "", 0},
      {0, 0, "WinDivertOpen 失败", 0},
      {kInvalidHandle, 0, "WinDivertOpen 失败", 0},
      {kInvalidHandle, 5, "error text 5", 5},
      {0, 433, "error text 433", 433},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    lib.openResult = c.result;
    lib.lastError = c.lastError;
    auto h = b.Open("tcp", 0, 1000, 0);
    if (c.want.empty()) {
      ASSERT_TRUE(h);
      EXPECT_EQ(*h, c.result);
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), c.want);
    EXPECT_EQ(systemCode(h.error()), c.code);
  }
  EXPECT_EQ(lib.filter, "tcp");
}

TEST_F(BindingTest, FilterWithZeroByteFailsBeforeTheLibrary) {
  // The view holds 7 bytes, but a C string would end after "tcp", and the library would open a
  // wider filter than the one asked for. The binding must refuse it itself, hence zero calls.
  auto h = b.Open(std::string_view("tcp\0udp", 7), 0, 0, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(systemCode(h.error()), kErrInvalidParameter);
  EXPECT_EQ(lib.calls, 0);
}

// A pending receive (997) comes back as an error like any other; it is for the caller to tell it
// apart by its code.
TEST_F(BindingTest, ReceiveSendAndWaitFollowTheErrorRule) {
  Address a;
  std::vector<uint8_t> buf(64);
  PendingLengths lens;
  struct Case {
    const char* op;
    int ok;
    uint32_t lastError;
    std::string want;  // empty: success
  };
  const Case kCases[] = {
      {"recv", 0, 0, "WinDivertRecv 失败"},
      {"recv", 0, 6, "error text 6"},
      {"send", 0, 0, "WinDivertSend 失败"},
      {"send", 0, 1232, "error text 1232"},
      {"wait", 0, 0, "WinDivertRecvEx 失败"},
      {"wait", 0, kErrIOPending, "error text 997"},
      {"wait", 1, 0, ""},
      {"send", 1, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.want);
    lib.ok = c.ok;
    lib.lastError = c.lastError;
    Status st;
    if (std::string_view(c.op) == "recv") {
      auto n = b.Recv(1, buf, &a);
      if (!n) st = fail(n.error());
    } else if (std::string_view(c.op) == "send") {
      st = b.Send(1, buf, &a);
    } else {
      // The fake never looks at the overlapped argument, so the lengths object stands in for it.
      st = b.WaitRecv(1, buf, &a, &lens, &lens);
    }
    if (c.want.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(systemCode(st.error()), c.lastError);
  }
}

TEST_F(BindingTest, EmptyBufferReceivesOnlyTheAddress) {
  Address a;
  // The fake would report 99 bytes, but with an empty buffer it gets no place to write a length,
  // so the answer must be 0.
  lib.received = 99;
  auto n = b.Recv(1, {}, &a);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(lib.packetNull);
  EXPECT_TRUE(lib.recvLenNull);
  // The address length goes in as the full record size, 80 bytes.
  EXPECT_EQ(lib.addrLenSeen, 80u);
  EXPECT_EQ(a.ProcessID(), 77u);

  std::vector<uint8_t> buf(128);
  lib.received = 60;
  n = b.Recv(1, buf, &a);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 60u);
  EXPECT_FALSE(lib.packetNull);
}

TEST_F(BindingTest, CloseOfZeroCallsNothingAndShutdownStopsReceiving) {
  b.Close(0);
  EXPECT_EQ(lib.calls, 0);
  b.Close(9);
  EXPECT_EQ(lib.closed, 9u);
  b.Shutdown(9);
  // 1 stops the receiving side only.
  EXPECT_EQ(lib.shutdownHow, 1u);
}

TEST(Binding, LibraryThatFailsToLoadFailsEveryCall) {
  int loads = 0;
  Binding b([&]() -> Result<Procs> {
    ++loads;
    return fail(errorf("load WinDivert.dll: not found"));
  });
  Address a;
  EXPECT_EQ(b.Open("tcp", 0, 0, 0).error().text(), "load WinDivert.dll: not found");
  EXPECT_FALSE(b.Recv(1, {}, &a));
  // Neither call returns a status to check: with no procedures loaded they must simply do nothing.
  b.Shutdown(1);
  b.Close(1);
  // Four calls, one load: the failure is remembered and not tried again.
  EXPECT_EQ(loads, 1);

  // Here the load succeeds with an empty table, so the error names the missing export instead.
  Binding partial([] { return Result<Procs>(Procs{}); });
  EXPECT_EQ(partial.Open("tcp", 0, 0, 0).error().text(),
            "WinDivert.dll does not export WinDivertOpen");
}

}  // namespace
}  // namespace zorv::appproxy::divert
