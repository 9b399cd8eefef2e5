/*
 * Runs the file helpers against real folders, links, FIFOs and threads, checking results as well
 * as exact error texts. MkdirAll and OpenRegularFile are checked for what they accept and what
 * they name as the obstacle. The FIFO and held-read tests use a second party that blocks, so they
 * depend on the order in which it is started, released and waited for.
 */
#include "engine/common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv {
namespace {

namespace fs = std::filesystem;

TEST(MkdirAll, CreatesParentsWithModeAndReportsBlockers) {
  // The process id keeps parallel runs apart, and remove_all clears what an aborted run with the
  // same id left behind.
  fs::path root = fs::path(testing::TempDir()) / ("mkdirall_" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::string deep = (root / "a" / "b").string();
  // The trailing slash must not matter, and the mode must reach the parent as well as the last
  // folder. A umask that clears only group and other bits leaves 0700 unchanged.
  ASSERT_TRUE(MkdirAll(deep + "/", 0700));
  for (const auto& p : {root / "a", root / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing folder is fine";

  // The temporary stream closes at the end of the statement, so the file is complete before
  // MkdirAll meets it.
  std::ofstream(root / "file") << "x";
  auto blocked = MkdirAll((root / "file" / "sub").string(), 0700);
  ASSERT_FALSE(blocked);
  // The parent that is in the way is named.
  EXPECT_EQ(blocked.error().text(), "mkdir " + (root / "file").string() + ": Not a directory");
  // Here the last element itself exists but is no folder, which must not pass as the existing
  // folder above did.
  auto isFile = MkdirAll((root / "file").string(), 0700);
  ASSERT_FALSE(isFile);
  EXPECT_EQ(isFile.error().text(), "mkdir " + (root / "file").string() + ": Not a directory");
  fs::remove_all(root);
}

TEST(OpenRegularFile, KeepsOnlyRegularFilesAndNeverWaits) {
  fs::path root = fs::path(testing::TempDir()) / ("openregular_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "dir");
  std::ofstream(root / "file") << "x";
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "file", root / "link");
  struct Case {
    std::string path;
    int flags;
    std::string error;  // "" when it opens
  };
  // The same link opens or fails depending on O_NOFOLLOW alone. The FIFO is tried for reading and
  // writing, since a plain open in either direction could block with no peer. A folder is reported
  // with "read" instead of "open".
  const std::string r = root.string();
  for (const auto& c : std::vector<Case>{
           {r + "/file", O_RDONLY, ""},
           {r + "/file", O_RDONLY | O_NOFOLLOW, ""},
           {r + "/link", O_RDONLY, ""},
           {r + "/link", O_RDONLY | O_NOFOLLOW, "open " + r + "/link: " + errnoError(ELOOP).text()},
           {r + "/new", O_WRONLY | O_CREAT, ""},
           {r + "/fifo", O_WRONLY, "open " + r + "/fifo: not a regular file"},
           {r + "/fifo", O_RDONLY, "open " + r + "/fifo: not a regular file"},
           {r + "/fifo", O_WRONLY | O_CREAT, "open " + r + "/fifo: not a regular file"},
           {"/dev/null", O_RDONLY, "open /dev/null: not a regular file"},
           {r + "/dir", O_RDONLY, "read " + r + "/dir: Is a directory"},
           {r + "/missing", O_RDONLY, "open " + r + "/missing: No such file or directory"},
       }) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    // The mode matters only for the "/new" case, which creates its file; st must describe the
    // opened file on success.
    auto fd = OpenRegularFile(c.path, c.flags | O_CLOEXEC, 0600, &st);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << fd.error().text();
      EXPECT_TRUE(S_ISREG(st.st_mode));
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().text(), c.error);
    }
  }
  fs::remove_all(root);
}

// A writer opening a FIFO waits until a reader opens it: a look at the FIFO that opened it, even
// for a moment, would let the writer through.
TEST(OpenRegularFile, NeverOpensAFIFO) {
  fs::path root = fs::path(testing::TempDir()) / ("openfifo_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string fifo = (root / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> writerIn{false};
  // The thread uses fifo and writerIn by reference; both are declared earlier and so outlive the
  // jthread, which joins when destroyed.
  std::jthread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    // Reached only once the open has returned, so the flag tells whether some reader appeared on
    // the FIFO.
    writerIn = true;
    if (fd >= 0) ::close(fd);
  });
  // Looked at again and again, so that some looks come once the writer waits.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until && !writerIn) {
    // Opening with O_RDONLY or O_RDWR would count as a reader and release the writer; the third
    // set checks that appending and creating do not bypass the refusal.
    for (int flags : {O_RDONLY, O_RDWR, O_WRONLY | O_APPEND | O_CREAT}) {
      auto fd = OpenRegularFile(fifo, flags | O_CLOEXEC, 0600);
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().text(), "open " + fifo + ": not a regular file");
    }
    ASSERT_FALSE(ReadRegularFile(fifo, 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(writerIn.load()) << "the FIFO was opened";
  // The writer goes once a reader comes.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // With O_NONBLOCK this open does not wait for a writer. The descriptor stays open until after
  // the join, so a writer that reaches its own open late still finds a reader.
  ASSERT_GE(reader, 0);
  writer.join();
  ::close(reader);
  EXPECT_TRUE(writerIn.load());
  fs::remove_all(root);
}

// A read that the system holds (a hung network mount) is given up on after its limit; its path
// is refused at once until that read ends, other paths are read as usual.
TEST(ReadRegularFileWithin, GivesUpOnAHeldReadAndRefusesItsPathUntilItEnds) {
  // The held reader goes on using these locals after the first call has given up, so the test must
  // release it and see the path accepted again before it returns.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> reads{0};
  FileReader held = [&](const std::string& path, size_t) -> Result<std::string> {
    // Counted before blocking, so the total shows how many calls reached the reader, finished or
    // not.
    ++reads;
    std::unique_lock lock(mu);
    // The predicate covers both a spurious wake-up and a release that comes before the wait
    // begins.
    cv.wait(lock, [&] { return release; });
    return "late " + path;
  };
  FileReader quick = [](const std::string& path, size_t) -> Result<std::string> {
    return "read " + path;
  };

  auto first =
      ReadRegularFileWithin("/mnt/hung/proxy.pac", 16, std::chrono::milliseconds(50), held);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "read /mnt/hung/proxy.pac: i/o timeout");
  // The hour-long limit shows that the refusal is immediate and no timeout; the count below stays
  // at 1 because this call never ran its reader.
  auto again = ReadRegularFileWithin("/mnt/hung/proxy.pac", 16, std::chrono::hours(1), held);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "read /mnt/hung/proxy.pac: an earlier read still waits on the system");
  EXPECT_EQ(reads.load(), 1);
  auto other = ReadRegularFileWithin("/etc/proxy.pac", 16, std::chrono::hours(1), quick);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, "read /etc/proxy.pac");

  {
    // Set under the mutex, so the change cannot fall between the reader's check of the flag and
    // its wait, which would lose the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Starts as a failure so that the loop runs. The held read ends at an unknown moment after the
  // release, hence up to 1000 tries with 5 ms pauses, about five seconds.
  Result<std::string> later = fail(Error("not yet"));
  for (int i = 0; i < 1000 && !later; ++i) {
    later = ReadRegularFileWithin("/mnt/hung/proxy.pac", 16, std::chrono::hours(1), quick);
    if (!later) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(later) << later.error().text();
  // The prefix "read" proves that a fresh read ran; the held one would have given "late".
  EXPECT_EQ(*later, "read /mnt/hung/proxy.pac");
}

}  // namespace
}  // namespace zorv
