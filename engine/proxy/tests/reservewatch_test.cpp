#include "engine/proxy/reservewatch.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/proxy/fdreserve.h"
#include "engine/proxy/tests/testutil.h"
#include "engine/proxy/tunnelmanager.h"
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

// Counts that each wait for the test's answer, so that the test knows what happens during one.
class HeldCounts {
 public:
  bool count() {
    counts_.note();
    std::unique_lock lock(mu_);
    given_.wait(lock, [&] { return !answers_.empty() || released_; });
    if (answers_.empty()) return false;
    bool freed = answers_.front();
    answers_.pop_front();
    return freed;
  }
  void answer(bool freed) {
    std::lock_guard lock(mu_);
    answers_.push_back(freed);
    given_.notify_all();
  }
  // Every count from here finds too little free: the watch can end.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    given_.notify_all();
  }
  int calls() const { return counts_.calls; }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(counts_.mu);
    return counts_.threads;
  }

 private:
  Counts counts_;
  std::mutex mu_;
  std::condition_variable given_;
  std::deque<bool> answers_;
  bool released_ = false;
};

// Declared after the watch, so that its thread is let go before the watch joins it.
struct Release {
  HeldCounts& held;
  ~Release() { held.release(); }
};

class ReserveWatchTest : public DataPathTest {};

TEST_F(ReserveWatchTest, OneCountOnItsOwnThreadServesEveryWaitingPort) {
  Lines lines;
  HeldCounts held;
  ReserveWatch watch([&] { return held.count(); }, std::chrono::milliseconds(1));
  Release release{held};
  std::atomic<int> woken{0};
  watch.Wait([&] { ++woken; });
  ASSERT_TRUE(eventually([&] { return held.calls() == 1; }));
  watch.Wait([&] { ++woken; });
  watch.Wait([&] { ++woken; });
  held.answer(false);
  // The next count begins once all three wait: its answer is theirs.
  ASSERT_TRUE(eventually([&] { return held.calls() == 2; }));
  EXPECT_EQ(woken, 0);
  held.answer(true);
  ASSERT_TRUE(eventually([&] { return woken == 3; }));
  EXPECT_EQ(held.calls(), 2);
  auto threads = held.threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(lines.count(kStopped), 1);
  EXPECT_EQ(lines.count(kResumed), 1);
}

// A port that stops while a count runs found itself in the reserve after that count began: woken
// by it, the port would take one client, find itself still in the reserve and drop it at once.
TEST_F(ReserveWatchTest, CountBegunBeforeAPortStoppedDoesNotWakeIt) {
  Lines lines;
  HeldCounts held;
  ReserveWatch watch([&] { return held.count(); }, std::chrono::milliseconds(1));
  Release release{held};
  std::atomic<int> before{0}, during{0};
  watch.Wait([&] { ++before; });
  ASSERT_TRUE(eventually([&] { return held.calls() == 1; }));
  watch.Wait([&] { ++during; });
  held.answer(true);
  ASSERT_TRUE(eventually([&] { return before == 1; }));
  // The port that stopped during the count waits for one of its own.
  ASSERT_TRUE(eventually([&] { return held.calls() == 2; }));
  EXPECT_EQ(during, 0);
  held.answer(true);
  ASSERT_TRUE(eventually([&] { return during == 1; }));
  EXPECT_EQ(before, 1);
  // Each stop is told with the line that ends it.
  EXPECT_EQ(lines.count(kStopped), 2);
  EXPECT_EQ(lines.count(kResumed), 2);
}

// Once every waiting port has left (deleted, the user switched), nothing waits for a count: the
// descriptor table is not listed again until a port stops, however long the shortage lasts.
TEST_F(ReserveWatchTest, NoCountsOnceTheLastWaitingPortLeft) {
  Lines lines;
  HeldCounts held;
  ReserveWatch watch([&] { return held.count(); }, std::chrono::milliseconds(1));
  Release release{held};
  auto leaving = watch.Wait([] {});
  ASSERT_TRUE(eventually([&] { return held.calls() == 1; }));
  watch.Leave(leaving);
  held.answer(false);
  // A hundred pauses between counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(held.calls(), 1);

  // A port that stops later is counted for again, in the shortage that was told.
  std::atomic<int> woken{0};
  watch.Wait([&] { ++woken; });
  ASSERT_TRUE(eventually([&] { return held.calls() == 2; }));
  held.answer(true);
  ASSERT_TRUE(eventually([&] { return woken == 1; }));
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

// For the life of a test: a descriptor limit `room` above what the process holds now, and
// descriptors closed at its end.
class LowLimit {
 public:
  explicit LowLimit(size_t room) {
    lowered_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit low = saved_;
    low.rlim_cur = openDescriptors() + room;
    lowered_ = lowered_ && low.rlim_cur < saved_.rlim_cur && setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowLimit() {
    for (int fd : fds) close(fd);
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool lowered() const { return lowered_; }
  std::vector<int> fds;

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// A local port stopped while it waits for descriptors frees none: the ports that still wait do
// so until the clients that hold them leave, and only then is it said that they accept again.
TEST_F(ReserveWatchTest, PortStoppedWhileWaitingForDescriptorsLeavesTheOthersWaiting) {
  Lines lines;
  auto first = startPort(record("socks5", "127.0.0.1:1"));
  auto second = startPort(record("socks5", "127.0.0.1:1"));
  // Room for some idle clients (two descriptors each here: both ends are in this process).
  LowLimit limit(200);
  ASSERT_TRUE(limit.lowered());
  std::vector<int>& idle = limit.fds;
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

// The descriptors a port keeps free for everything else: the first one it would take finds
// itself in the reserve.
size_t reserveNow() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  for (size_t fd = 0; fd < lim.rlim_cur; ++fd) {
    if (inDescriptorReserve(static_cast<int>(fd))) return lim.rlim_cur - fd;
  }
  return 0;
}

// Clients that relay hold two descriptors each, their own and their upstream's: a port started
// while they do takes neither as the engine's own, or each start would shrink the reserve.
TEST(DescriptorReserve, AClientsConnectionAndItsUpstreamAreNotTheEnginesOwn) {
  // Small enough that what the engine holds sizes the reserve, rather than the limit's eighth.
  LowLimit limit(150);
  ASSERT_TRUE(limit.lowered());
  measureOwnDescriptors();
  size_t idle = reserveNow();
  ASSERT_GT(idle, 30u);

  std::vector<ClientHold> clients;
  std::vector<Tunnel> upstreams;
  for (int i = 0; i < 40; ++i) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    limit.fds.insert(limit.fds.end(), {p[0], p[1]});
    clients.emplace_back();
    upstreams.push_back(Tunnel{nullptr, "upstream"});
  }
  measureOwnDescriptors();
  // A descriptor or two that other threads of the test opened meanwhile.
  EXPECT_NEAR(reserveNow(), idle, 2);
}

}  // namespace
}  // namespace zorv::proxy::testing
