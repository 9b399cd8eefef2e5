#include <gtest/gtest.h>
#include <linux/sock_diag.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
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

class RecordedOwners : public SocketOwners {
 public:
  std::map<uint64_t, uint32_t> byCookie;
  RecordedOwner Owner(uint64_t cookie) override {
    auto it = byCookie.find(cookie);
    return {it == byCookie.end() ? 0 : it->second, 0};
  }
};

// What the socket hooks recorded is the answer while its process runs; /proc is searched only
// for the rest, all of them at once, and not at all when nothing is left.
TEST(SockDiag, RecordedOwnersSpareTheWalk) {
  struct Case {
    const char* what;
    bool hooks;
    std::map<uint64_t, uint32_t> recorded;  // cookie -> process
    std::set<uint32_t> ended;
    std::vector<uint64_t> walked;       // inodes asked of the walk, in order; empty: not asked
    std::map<uint64_t, uint32_t> want;  // inode -> owner
  };
  // Three sockets: cookies 1, 2 and 3 with inodes 101, 102 and 0 (no process's).
  const std::vector<OwnedSocket> socks = {{1, 101}, {2, 102}, {3, 0}};
  const Case cases[] = {
      {"all recorded", true, {{1, 11}, {2, 12}, {3, 13}}, {}, {}, {{101, 11}, {102, 12}}},
      {"no hooks", false, {{1, 11}}, {}, {101, 102}, {{101, 901}, {102, 902}}},
      {"one from before the hooks", true, {{1, 11}}, {}, {102}, {{101, 11}, {102, 902}}},
      {"a recorded process ended", true, {{1, 11}, {2, 12}}, {12}, {102}, {{101, 11}, {102, 902}}},
      {"a socket the walk cannot place", true, {{2, 12}}, {}, {101}, {{102, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedOwners rec;
    rec.byCookie = c.recorded;
    std::vector<uint64_t> walked;
    int walks = 0;
    auto got = pickOwners(
        socks, c.hooks ? &rec : nullptr,
        [&](const RecordedOwner& o) { return !c.ended.contains(o.pid); },
        [&](std::span<const OwnedSocket> rest) {
          ++walks;
          std::unordered_map<uint64_t, uint32_t> found;
          for (const auto& s : rest) {
            walked.push_back(s.inode);
            // The walk finds sockets 101 and 102 in processes 901 and 902.
            if (std::string_view(c.what) != "a socket the walk cannot place") {
              found.emplace(s.inode, 800 + static_cast<uint32_t>(s.inode));
            }
          }
          return found;
        });
    EXPECT_EQ(walked, c.walked);
    EXPECT_EQ(walks, c.walked.empty() ? 0 : 1);
    std::map<uint64_t, uint32_t> owners(got.begin(), got.end());
    EXPECT_EQ(owners, c.want);
  }
}

// A record names a running process only while that very process runs: a zombie, or a process
// started after the record and given the same id, is not it.
TEST(SockDiag, ARecordNamesOnlyTheProcessThatWasRecorded) {
  constexpr uint64_t kTick = 10'000'000;
  // /proc/<pid>/stat with the given name, state, thread count and start (in ticks).
  auto stat = [](std::string_view name, std::string_view state, int threads, uint64_t start) {
    return "4242 (" + std::string(name) + ") " + std::string(state) +
           " 1 4242 4242 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 " + std::to_string(threads) + " 0 " +
           std::to_string(start) + " 3133440 415";
  };
  struct Case {
    const char* what;
    std::string stat;
    uint64_t recordedAt;  // ns
    bool want;
  };
  const Case cases[] = {
      {"running", stat("app", "S", 1, 29141), 29141 * kTick + 9'999'999, true},
      {"a zombie", stat("app", "Z", 1, 29141), 29141 * kTick, false},
      {"a dead one", stat("app", "X", 0, 29141), 29141 * kTick, false},
      {"a zombie first thread, the others running", stat("app", "Z", 3, 29141), 29141 * kTick,
       true},
      {"the id given to a later process", stat("app", "R", 1, 29142), 29141 * kTick, false},
      {"started long before the record", stat("app", "R", 1, 120), 29141 * kTick, true},
      {"a name with blanks and parentheses", stat("a) Z (b", "S", 1, 77), 77 * kTick, true},
      {"cut short", "4242 (app) S 1 4242", 0, false},
      {"no name", "4242 app S 1", 0, false},
      {"a field that is no number", stat("app", "S", 1, 29141) + "x", 29141 * kTick, true},
      {"a start that is no number",
       "4242 (app) S 1 4242 4242 0 -1 4194560 100 0 0 0 3 1 0 0 20 "
       "0 1 0 2914x 3133440",
       29141 * kTick, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(statShowsRunning(c.stat, c.recordedAt, kTick), c.want);
  }
}

}  // namespace
}  // namespace zorv::appproxy::proc
