/*
 * Checks how the configuration folder is chosen and how the data folder is made from it.
 * Environments are plain maps turned into lookups, so the process's own variables play no part,
 * while folders are really created under the test temporary folder.
 */
#include "engine/app/appdatadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/app/userconfigdir.h"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

// The map is captured by value, so the lookup outlives the argument. A name not in the map gives
// nullopt, which differs from a variable set to "".
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppDataDir, ConfigFolderFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}}, "/x/conf"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}},
       "error: path in $XDG_CONFIG_HOME is relative"},
      {{}, "error: neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  // Results and errors are compared as one string, errors with an "error: " prefix, so one table
  // covers both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = userConfigDir(envOf(c.env));
    EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want);
  }
}

TEST(AppDataDir, CreatesPrivateFolderOrSaysWhy) {
  fs::path root = fs::path(testing::TempDir()) / ("appdata_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto dir = appDataDir(envOf({{"XDG_CONFIG_HOME", (root / "conf").string()}}));
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, (root / "conf" / "QuenlarkEngineData").string());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call finds the folder in place and must succeed with the same path.
  EXPECT_EQ(appDataDir(envOf({{"XDG_CONFIG_HOME", (root / "conf").string()}})).value(), *dir);

  // A regular file where the configuration folder should be makes creation fail even for root,
  // unlike a permission test.
  std::ofstream(root / "file") << "x";
  auto blocked = appDataDir(envOf({{"XDG_CONFIG_HOME", (root / "file").string()}}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            "create app data dir: mkdir " + (root / "file").string() + ": Not a directory");
  auto unknown = appDataDir(envOf({}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "resolve config dir: neither $XDG_CONFIG_HOME nor $HOME are defined");
  fs::remove_all(root);
}

}  // namespace
}  // namespace zorv::app
