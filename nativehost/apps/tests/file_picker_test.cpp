/*
 * Exercises picked_application directly, without a chooser or a display.
 */
#include "nativehost/apps/file_picker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/peers.h"

namespace nativehost {
namespace {

TEST(FilePicker, AcceptsOnlyExecutableFiles) {
  zorv::testsupport::TempDir dir;
  const std::filesystem::path program = dir.file("Cursor-1.2.AppImage");
  const std::filesystem::path text = dir.file("notes.txt");
  std::ofstream(program) << "x";
  std::ofstream(text) << "x";
  ::chmod(program.c_str(), 0755);
  ::chmod(text.c_str(), 0644);

  auto picked = picked_application(program);
  ASSERT_TRUE(picked);
  // Only the final ".AppImage" is cut, so the dot inside the version stays.
  EXPECT_EQ((*picked)["name"], "Cursor-1.2");
  EXPECT_EQ((*picked)["executable"], "Cursor-1.2.AppImage");
  EXPECT_EQ((*picked)["executablePath"], program.string());
  EXPECT_EQ((*picked)["icon"], "custom");

  // The text file fails on its missing execute bit, the folder on not being a regular file, and
  // the last path because its parent is a file, which gives a plain refusal and no exception.
  for (const auto& bad : {text, std::filesystem::path(dir.path()), program / "missing"}) {
    SCOPED_TRACE(bad.string());
    auto refused = picked_application(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "APPLICATION_NOT_EXECUTABLE");
  }
}

}  // namespace
}  // namespace nativehost
