#include "engine/common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace zorv
