#include <gtest/gtest.h>
#include <linux/sock_diag.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/appproxy/proc/sockdiag_linux.h"

namespace zorv::appproxy::proc {
namespace {

// One message of `type` and `flags` whose payload starts with `code`, `payload` bytes long.
std::vector<char> message(uint16_t type, uint16_t flags, int code, size_t payload) {
  std::vector<char> buf(NLMSG_SPACE(payload));
  auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
  h->nlmsg_len = NLMSG_LENGTH(payload);
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
  if (payload >= sizeof(code)) std::memcpy(NLMSG_DATA(h), &code, sizeof(code));
  return buf;
}

TEST(SockDiag, AnswerEndsOnlyCleanlyWhenTheKernelSaysSo) {
  struct Case {
    const char* what;
    std::vector<char> msg;
    const char* want;  // "" a clean end, "-" no end yet, else the error
    int kernelErr;
  };
  const Case cases[] = {
      {"row", message(SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, 0, 72), "-", 0},
      {"done", message(NLMSG_DONE, NLM_F_MULTI, 0, sizeof(int)), "", 0},
      {"done without a payload", message(NLMSG_DONE, NLM_F_MULTI, 0, 0), "", 0},
      {"done with an error", message(NLMSG_DONE, NLM_F_MULTI, -ENOBUFS, sizeof(int)),
       std::strerror(ENOBUFS), ENOBUFS},
      {"interrupted row", message(SOCK_DIAG_BY_FAMILY, NLM_F_MULTI | NLM_F_DUMP_INTR, 0, 72),
       "sock_diag: dump interrupted", 0},
      {"interrupted done", message(NLMSG_DONE, NLM_F_MULTI | NLM_F_DUMP_INTR, 0, sizeof(int)),
       "sock_diag: dump interrupted", 0},
      {"acknowledgement", message(NLMSG_ERROR, 0, 0, sizeof(nlmsgerr)), "", 0},
      {"refusal", message(NLMSG_ERROR, 0, -EPERM, sizeof(nlmsgerr)), std::strerror(EPERM), EPERM},
      {"short error", message(NLMSG_ERROR, 0, -EPERM, sizeof(int)), "sock_diag: short error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto end = diagEnd(reinterpret_cast<const nlmsghdr*>(c.msg.data()));
    if (std::string_view(c.want) == "-") {
      EXPECT_FALSE(end);
      continue;
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status ? "" : end->status.error().text(), c.want);
    EXPECT_EQ(end->kernelErr, c.kernelErr);
  }
}

// Ids are handed out in a circle: a program started a moment ago has the id after the last, which
// after a wrap is a small one, and is looked at before the older processes that hold high ids.
TEST(SockDiag, ProcessesAreOrderedNewestFirstAcrossTheWrapOfIds) {
  struct Case {
    uint32_t last;
    std::vector<uint32_t> pids;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {100, {5, 99, 100, 32767, 50, 101}, {100, 99, 50, 5, 32767, 101}},
      {32767, {1, 32767, 300, 32766}, {32767, 32766, 300, 1}},
      {0, {7, 3, 4000}, {4000, 7, 3}},  // unknown: the highest first
  };
  for (const auto& c : cases) {
    auto pids = c.pids;
    newestFirst(pids, c.last);
    EXPECT_EQ(pids, c.want) << "last " << c.last;
  }
}

}  // namespace
}  // namespace zorv::appproxy::proc
