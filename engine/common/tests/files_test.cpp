#include "engine/common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace zorv {
namespace {

namespace fs = std::filesystem;

TEST(MkdirAll, CreatesParentsWithModeAndReportsBlockers) {
  fs::path root = fs::path(testing::TempDir()) / ("mkdirall_" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::string deep = (root / "a" / "b").string();
  ASSERT_TRUE(MkdirAll(deep + "/", 0700));
  for (const auto& p : {root / "a", root / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing folder is fine";

  std::ofstream(root / "file") << "x";
  auto blocked = MkdirAll((root / "file" / "sub").string(), 0700);
  ASSERT_FALSE(blocked);
  // The parent that is in the way is named.
  EXPECT_EQ(blocked.error().text(), "mkdir " + (root / "file").string() + ": Not a directory");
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
  struct Case {
    std::string path;
    int flags;
    std::string error;  // "" when it opens
  };
  const std::string r = root.string();
  for (const auto& c : std::vector<Case>{
           {r + "/file", O_RDONLY, ""},
           {r + "/new", O_WRONLY | O_CREAT, ""},
           // A FIFO with no reader cannot be opened for writing without waiting.
           {r + "/fifo", O_WRONLY, "open " + r + "/fifo: No such device or address"},
           {r + "/fifo", O_RDONLY, "open " + r + "/fifo: not a regular file"},
           {"/dev/null", O_RDONLY, "open /dev/null: not a regular file"},
           {r + "/dir", O_RDONLY, "read " + r + "/dir: Is a directory"},
           {r + "/missing", O_RDONLY, "open " + r + "/missing: No such file or directory"},
       }) {
    SCOPED_TRACE(c.path);
    struct stat st {};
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

}  // namespace
}  // namespace zorv
