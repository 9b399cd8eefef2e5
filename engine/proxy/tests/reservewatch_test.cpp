#include "engine/proxy/reservewatch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/proxy/tests/testutil.h"
#include "tests/support/peers.h"

namespace zorv::proxy::testing {
namespace {

namespace ts = zorv::testsupport;
using namespace std::string_literals;

constexpr std::string_view kStopped = "descriptors running low, local ports stop accepting";
constexpr std::string_view kResumed = "descriptors freed, local ports accept again";

// The run logger's lines for the life of a test.
class Lines {
 public:
  Lines() { log::detail::runLogger().setWriter(writer_); }
  ~Lines() { log::detail::runLogger().setWriter(std::make_shared<log::ConsoleWriter>()); }
  int count(std::string_view text) {
    int n = 0;
    for (const auto& l : writer_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
};

// What the watch's counts saw: how many there were, and on which threads.
struct Counts {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> calls{0};
  void note() {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++calls;
  }
};

class ReserveWatchTest : public DataPathTest {};

TEST_F(ReserveWatchTest, OneCountOnItsOwnThreadServesEveryWaitingPort) {
  Lines lines;
  Counts counts;
  std::promise<bool> answer;
  auto freed = answer.get_future().share();
  ReserveWatch watch(
      [&] {
        counts.note();
        return freed.get();
      },
      std::chrono::milliseconds(1));
  // Answered however the test ends, before the watch joins its thread.
  struct Answer {
    std::promise<bool>& p;
    bool given = false;
    void give() { p.set_value(!std::exchange(given, true)); }
    ~Answer() {
      if (!given) give();
    }
  } answerOnce{answer};
  std::atomic<int> woken{0};
  for (int port = 0; port < 3; ++port) watch.Wait([&] { ++woken; });
  // The first count is held until the test answers it: the ports wait on that one.
  ASSERT_TRUE(eventually([&] { return counts.calls == 1; }));
  EXPECT_EQ(woken, 0);
  answerOnce.give();
  ASSERT_TRUE(eventually([&] { return woken == 3; }));
  EXPECT_EQ(counts.calls, 1);
  {
    std::lock_guard lock(counts.mu);
    ASSERT_EQ(counts.threads.size(), 1u);
    EXPECT_NE(*counts.threads.begin(), std::this_thread::get_id());
  }
  EXPECT_EQ(lines.count(kStopped), 1);
  EXPECT_EQ(lines.count(kResumed), 1);
}

TEST_F(ReserveWatchTest, PortThatLeavesFreesNothingAndIsNotWoken) {
  Lines lines;
  Counts counts;
  std::atomic<bool> free{false};
  ReserveWatch watch(
      [&] {
        counts.note();
        return free.load();
      },
      std::chrono::milliseconds(1));
  std::atomic<int> left{0}, stays{0};
  auto leaving = watch.Wait([&] { ++left; });
  watch.Wait([&] { ++stays; });
  watch.Leave(leaving);
  // Counts that find too little free go on after the port left, and say nothing.
  int before = counts.calls;
  ASSERT_TRUE(eventually([&] { return counts.calls >= before + 3; }));
  EXPECT_EQ(lines.count(kResumed), 0);
  free = true;
  ASSERT_TRUE(eventually([&] { return stays == 1; }));
  EXPECT_EQ(left, 0);
  EXPECT_EQ(lines.count(kResumed), 1);
  // Running low again is told again.
  free = false;
  watch.Wait([] {});
  EXPECT_TRUE(eventually([&] { return lines.count(kStopped) == 2; }));
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A local port stopped while it waits for descriptors frees none: the ports that still wait do
// so until the clients that hold them leave, and only then is it said that they accept again.
TEST_F(ReserveWatchTest, PortStoppedWhileWaitingForDescriptorsLeavesTheOthersWaiting) {
  Lines lines;
  auto first = startPort(record("socks5", "127.0.0.1:1"));
  auto second = startPort(record("socks5", "127.0.0.1:1"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit was;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &was); }
  } restore{saved};
  // Room for some idle clients (two descriptors each here: both ends are in this process).
  rlimit low = saved;
  low.rlim_cur = openDescriptors() + 200;
  ASSERT_LT(low.rlim_cur, saved.rlim_cur);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  std::vector<int> idle;
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) close(fd);
    }
  } closeIdle{idle};
  // More than the port takes before it stops; the rest wait unaccepted.
  while (lines.count(kStopped) == 0 && idle.size() < 100) {
    int fd = ts::connectTo(first->Port());
    ASSERT_GE(fd, 0) << idle.size() << " idle clients";
    idle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return lines.count(kStopped) == 1; }));
  // The other port takes one client, finds itself in the reserve too, and lets it go.
  int fd = ts::connectTo(second->Port());
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(ts::readAll(fd), "");
  close(fd);

  first->Stop();
  EXPECT_EQ(lines.count(kResumed), 0) << "a stopped port freed nothing";

  for (int c : idle) close(c);
  idle.clear();
  ASSERT_TRUE(eventually([&] { return lines.count(kResumed) == 1; }));
  fd = ts::connectTo(second->Port());
  ts::writeAll(fd, "\x05\x01\x00"s);
  EXPECT_EQ(ts::readN(fd, 2), "\x05\x00"s);
  close(fd);
  EXPECT_EQ(lines.count(kStopped), 1);
}

}  // namespace
}  // namespace zorv::proxy::testing
