/*
 * Tests the logger mostly through its real queue and writer thread, with a fake clock that makes
 * time texts and file names predictable. The fixtures start two seconds before midnight and give
 * the run logger either a recording writer or a fresh folder. A test moves the clock, ticks the
 * shared time texts, logs, and flushes before it looks at the result. Logger, level and clock
 * belong to the whole process, so the fixtures set them anew for their tests.
 */
#include "engine/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/log/clockvalues.h"
#include "engine/log/logwriter.h"
#include "engine/log/rlog.h"

namespace zorv::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-10 23:59:58 UTC; the tests run with TZ=UTC.
constexpr int64_t kStart = 1773187198;

// Never destroyed, because the detached clock thread goes on reading it until the process ends.
FakeClock& testClock() {
  static FakeClock* c = new FakeClock(Clock::time_point{std::chrono::seconds{kStart}});
  return *c;
}

// Keeps the lines in memory and can hold the writer thread inside Write: after close() a write
// waits until open(). The wait gives up the mutex, so lines() can still be called meanwhile.
class RecordingWriter : public LogWriter {
 public:
  bool NeedPrefix() const override { return true; }
  void Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    gate_.wait(lock, [&] { return open_; });
    lines_.emplace_back(line);
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    gate_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable gate_;
  bool open_ = true;
  std::vector<std::string> lines_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r is not required to look at TZ again, so the change is applied here.
    tzset();
    testClock().set(Clock::time_point{std::chrono::seconds{kStart}});
    Init(testClock());
    SetLevel(LogLevel::Info);
    writer_ = std::make_shared<RecordingWriter>();
    detail::runLogger().setWriter(writer_);
  }
  void TearDown() override {
    // Opened first: behind a closed gate the flush would wait for ever.
    writer_->open();
    FlushForTest();
  }
  std::shared_ptr<RecordingWriter> writer_;
};

TEST_F(LoggerTest, LineIsTimeLevelAndMessage) {
  Infof("[main] zorvnet started");
  Errorf("[mixed] init manager: {}", wrap(errorf("bad"), "init schema"));
  Debugf("hidden {}", 1);
  FlushForTest();
  EXPECT_EQ(writer_->lines(), (std::vector<std::string>{
                                  "2026-03-10 23:59:58|INFO|[main] zorvnet started\n",
                                  "2026-03-10 23:59:58|ERROR|[mixed] init manager: init schema: bad\n",
                              }));
}

TEST_F(LoggerTest, DebugThresholdAddsCallerField) {
  SetLevel(LogLevel::Debug);
  // The log call records the line it stands on, which is the one after this.
  int line = __LINE__ + 1;
  Infof("x");
  SetLevel(LogLevel::Info);
  FlushForTest();
  ASSERT_EQ(writer_->lines().size(), 1u);
  EXPECT_EQ(writer_->lines()[0],
            fmt::format("2026-03-10 23:59:58|logger_test.cpp:{}|INFO|x\n", line));
}

TEST_F(LoggerTest, TimeTextChangesOnlyWithClockTick) {
  testClock().advance(1s);
  Infof("a");
  TickClockForTest();
  Infof("b");
  FlushForTest();
  auto lines = writer_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("2026-03-10 23:59:58|")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("2026-03-10 23:59:59|")) << lines[1];
}

TEST_F(LoggerTest, LevelNames) {
  EXPECT_EQ(String(LogLevel::Warn), "WARN");
  EXPECT_EQ(String(static_cast<LogLevel>(4)), "UNKNOWN");
}

TEST_F(LoggerTest, FullQueueBlocksTheCaller) {
  writer_->close();
  std::atomic<int> done{0};
  // One line sits in the writer, 10000 fill the queue, the next caller must wait.
  std::thread producer([&] {
    for (int i = 0; i < 10002; ++i) {
      Infof("line {}", i);
      done++;
    }
  });
  while (QueuedLinesForTest() < 10000) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  // The last call is still waiting inside Infof, so it has not been counted.
  EXPECT_EQ(done.load(), 10001);
  writer_->open();
  producer.join();
  FlushForTest();
  EXPECT_EQ(writer_->lines().size(), 10002u);
}

// A program that never starts the writer (a test program) must not hang on its 10,001st line:
// the oldest lines are written in place, in order. The death-test child is a fresh process, where
// nothing started the writer.
TEST(LoggerWithoutWriter, FullQueueWritesTheOldestLinesInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        auto writer = std::make_shared<RecordingWriter>();
        detail::runLogger().setWriter(writer);
        for (int i = 0; i < 10003; ++i) Infof("line {}", i);
        auto lines = writer->lines();
        bool inOrder = lines.size() == 3 && lines[0].ends_with("line 0\n") &&
                       lines[2].ends_with("line 2\n");
        std::exit(inOrder && QueuedLinesForTest() == 10000 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Puts the run logger on real files, in a folder named after the process and the test so that runs
// do not share one. The flush and the console writer come before the folder is removed, so no late
// line goes looking for it.
class DateWriterTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    dir_ = fs::path(testing::TempDir()) / ("logs_" + std::to_string(::getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ASSERT_TRUE(GetLogger("run").SetDayRoller(dir_.string(), 3).has_value());
  }
  void TearDown() override {
    FlushForTest();
    detail::runLogger().setWriter(std::make_shared<ConsoleWriter>());
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(DateWriterTest, DayChangeKeepsRevealingLineAndPrunesOldFiles) {
  // Files 1..40 days back of the day after the change.
  for (int d = 1; d <= 40; ++d) {
    // kStart + 2 is midnight of 03-11, so d = 1 names 20260310, the file that the first line is
    // then appended to.
    std::ofstream(dir_ / ("run_" + dayText(kStart + 2 - d * 86400) + ".log")) << "old\n";
  }
  Infof("before midnight");
  FlushForTest();
  testClock().advance(2s);  // 2026-03-11 00:00:00
  TickClockForTest();
  Infof("reveals the day");
  Infof("new day");
  FlushForTest();

  EXPECT_EQ(readFile(dir_ / "run_20260310.log"),
            "old\n2026-03-10 23:59:58|INFO|before midnight\n"
            "2026-03-11 00:00:00|INFO|reveals the day\n");
  EXPECT_EQ(readFile(dir_ / "run_20260311.log"), "2026-03-11 00:00:00|INFO|new day\n");
  // Counted back from 03-11, the first pruning takes d = 5 to 34 and the second d = 4 to 33.
  // Together 4 to 34 go, which leaves 1 to 3 and 35 to 40.
  for (int d = 1; d <= 40; ++d) {
    SCOPED_TRACE(d);
    // The first open pruned 4..33 days before 03-10, the day change 4..33 before 03-11.
    bool kept = d <= 3 || d > 34;
    EXPECT_EQ(fs::exists(dir_ / ("run_" + dayText(kStart + 2 - d * 86400) + ".log")), kept);
  }
}

TEST_F(DateWriterTest, ReopensRemovedFileAfterTenSeconds) {
  testClock().set(Clock::time_point{std::chrono::seconds{kStart - 12 * 3600}});
  TickClockForTest();
  Infof("first");
  FlushForTest();
  fs::remove(dir_ / "run_20260310.log");
  // The file was opened at 11:59:58 and is reopened only when more than ten seconds have passed;
  // this step lands on 12:00:08 exactly. The next line therefore goes to the removed file, which
  // the writer still holds open.
  testClock().advance(10s);
  TickClockForTest();
  Infof("lost: ten seconds are not more than ten");
  FlushForTest();
  EXPECT_FALSE(fs::exists(dir_ / "run_20260310.log"));
  testClock().advance(1s);
  TickClockForTest();
  Infof("back");
  FlushForTest();
  EXPECT_EQ(readFile(dir_ / "run_20260310.log"), "2026-03-10 12:00:09|INFO|back\n");
}

TEST_F(DateWriterTest, FifoInTheFilesPlaceIsPassedOver) {
  // Both cases count: a plain open for writing waits on a FIFO without a reader, but succeeds when
  // there is one.
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    testClock().set(Clock::time_point{std::chrono::seconds{kStart - 12 * 3600}});
    TickClockForTest();
    fs::create_directories(dir_);
    // A fresh writer, which opens its file on its first line.
    ASSERT_TRUE(GetLogger("run").SetDayRoller(dir_.string(), 3).has_value());
    auto path = dir_ / "run_20260310.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int r = reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // Before, the open blocked the log's writer for ever here.
    Infof("lost: no file to take it");
    FlushForTest();
    if (r >= 0) {
      char buf[64];
      // End of file (0) or an error (-1) will do; a positive count would mean the log line went
      // into the FIFO.
      EXPECT_LT(::read(r, buf, sizeof buf), 1);
      ::close(r);
    }
    fs::remove(path);
    testClock().advance(11s);
    TickClockForTest();
    // The writer was left without an open file, so this line makes it try again and create a
    // regular one.
    Infof("back");
    FlushForTest();
    EXPECT_EQ(readFile(path), "2026-03-10 12:00:09|INFO|back\n");
    // The path must be free again, since mkfifo fails on an existing file in the next round.
    fs::remove(path);
  }
}

}  // namespace
}  // namespace zorv::log
