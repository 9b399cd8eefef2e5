/*
 * Checks NewManager against a real database in a scratch directory: what it creates on first
 * start, what it reads back on the next, and how its errors are worded. The store key lives in a
 * file beside the database, so both must stay in the same directory between starts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "engine/common/settings.h"
#include "engine/proxy/proxymanager.h"
#include "engine/proxy/store/storekey.h"

namespace zorv::proxy {
namespace {

namespace fs = std::filesystem;

class NewManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSettings(Settings{});
    // Process id and test name keep parallel runs out of each other's directory.
    dir_ = fs::path(testing::TempDir()) /
           fmt::format("newmanager_{}_{}", ::getpid(),
                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "state.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string db_;
};

TEST_F(NewManagerTest, LoadsActiveUserUnderTheInstallationKey) {
  auto first = NewManager("127.0.0.1:0", db_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->ActiveUser(), "");
  ASSERT_TRUE((*first)->Close());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / store::kStoreKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Resolves the key from the same directory, so this store matches the one the manager opened.
  auto key = store::ResolveStoreKey(Settings{}, dir_.string()).value();
  {
    // The block ends the store's life before the second manager opens the database.
    auto s = store::Store::Open(db_, key).value();
    ASSERT_TRUE(s->SetActiveUser("alice"));
    store::Entry e{0, "alice", 40001, {"h:1", "u", "secret", "http"}};
    ASSERT_TRUE(s->Save(e));
  }
  auto second = NewManager("127.0.0.1:0", db_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->ActiveUser(), "alice");
}

TEST_F(NewManagerTest, Failures) {
  // Needs the sqlite3 command; the table lacks the value column, so reading the active user fails.
  ASSERT_EQ(std::system(fmt::format("sqlite3 '{}' 'CREATE TABLE meta (key TEXT);'", db_).c_str()),
            0);
  auto noValue = NewManager("127.0.0.1:0", db_);
  ASSERT_FALSE(noValue);
  EXPECT_EQ(noValue.error().text(), "load active user: no such column: value");

  // The parent directory does not exist, so creating the key file fails first.
  auto missing = NewManager("127.0.0.1:0", (dir_ / "none" / "state.db").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("store key: create ")) << missing.error().text();
}

}  // namespace
}  // namespace zorv::proxy
