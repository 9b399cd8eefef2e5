/*
 * Checks the store and its key file against real files in a directory made for each test. The
 * sqlite3 command-line tool acts as the second party: it prepares databases in earlier layouts,
 * alters rows behind the store's back and reads back what the store wrote, so results do not rest
 * on the store's own reading alone. The tests cover schema and migration, saving, filtering and
 * deletion, encrypted passwords, damaged or special files, and the choice and creation of the key.
 */
#include "engine/proxy/store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/pkg/crypt/aesgcm.h"
#include "engine/proxy/store/storekey.h"

namespace zorv::store {
namespace {

namespace fs = std::filesystem;

// The schema as the earlier installations' engine created it, statement for statement.
constexpr std::string_view kEarlierDDL =
    "\n\t\tCREATE TABLE IF NOT EXISTS meta (\n\t\t\tkey TEXT PRIMARY KEY,\n\t\t\tvalue TEXT NOT "
    "NULL\n\t\t);\n\t\n"
    "\n\t\tCREATE TABLE IF NOT EXISTS proxy_mapping (\n\t\t\tid INTEGER PRIMARY KEY "
    "AUTOINCREMENT,\n\t\t\tuser_id TEXT NOT NULL DEFAULT '',\n\t\t\tlocal_port INTEGER NOT NULL "
    "DEFAULT 0,\n\t\t\ttarget_ip TEXT NOT NULL DEFAULT '',\n\t\t\ttarget_port TEXT NOT NULL "
    "DEFAULT '',\n\t\t\tuser_name TEXT NOT NULL DEFAULT '',\n\t\t\tpassword TEXT NOT NULL "
    "DEFAULT '',\n\t\t\tprotocol TEXT NOT NULL\n\t\t);\n\t\tCREATE INDEX IF NOT EXISTS "
    "idx_proxy_user ON proxy_mapping(user_id);\n\t\n";

std::string randomKey() {
  std::string s(32, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), 32), 1);
  return s;
}

// Gives each test an empty directory, a database path in it that does not exist yet, and its own
// key. Nothing is opened here, so a test can first put a file of its choosing at the path.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           fmt::format("store_{}_{}", ::getpid(),
                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "state.db").string();
    key_ = randomKey();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the sqlite3 command-line tool on `db` and answers its output.
  std::string sqlite(const std::string& db, std::string_view script) {
    auto file = dir_ / "script.sql";
    std::ofstream(file) << script;
    // -bail stops at the first failing statement with a non-zero exit, which the pclose check
    // below turns into a test failure.
    std::string cmd = fmt::format("sqlite3 -bail '{}' < '{}'", db, file.string());
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << script;
    return out;
  }

  std::unique_ptr<Store> open(const std::string& key) {
    auto s = Store::Open(path_, key);
    EXPECT_TRUE(s) << s.error().text();
    // The assertion macros that stop a test need a void function, so a failed open is recorded and
    // null returned.
    return s ? std::move(*s) : nullptr;
  }
  std::string encrypt(std::string_view plain) {
    return crypt::EncryptAES256GCM(key_, plain).value();
  }

  fs::path dir_;
  std::string path_;
  std::string key_;
};

Settings withKey(std::string key) {
  Settings s;
  s.storeKey = std::move(key);
  return s;
}

// Puts a FIFO, a bound socket or a symbolic link to a device at `path`.
void makeSpecialFile(const std::string& kind, const fs::path& path) {
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else if (kind == "socket") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Binding is what creates the socket's file, and the file stays after the descriptor is
    // closed.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  } else {
    // Other kinds are themselves the path of the device to link to, such as /dev/zero.
    fs::create_symlink(kind, path);
  }
}

// One text for a whole list, fields parted by spaces and each entry closed by a semicolon. Empty
// fields leave their spaces: no user name and no password give three in a row, as in "2 bob 40002
// [::1]:8080   http;".
std::string render(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += fmt::format("{} {} {} {} {} {} {};", e.ID, e.UserID, e.Port, e.Proxy.Addr,
                       e.Proxy.UserName, e.Proxy.Password, e.Proxy.Protocol);
  }
  return out;
}

TEST_F(StoreTest, FreshFileGetsTheEarlierInstallationsSchema) {
  std::string earlier = (dir_ / "earlier.db").string();
  sqlite(earlier, kEarlierDDL);
  ASSERT_TRUE(open(key_)->Close());
  // SQLite keeps the text of each CREATE statement, so this comparison catches even a changed tab
  // or line break in the store's statements.
  EXPECT_EQ(sqlite(path_, ".schema"), sqlite(earlier, ".schema"));
  EXPECT_NE(sqlite(path_, ".schema").find("idx_proxy_user"), std::string::npos);
  // Opening again changes nothing.
  auto s = open(key_);
  ASSERT_TRUE(s->SetActiveUser("alice"));
  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(open(key_)->Close());
  EXPECT_EQ(sqlite(path_, ".schema"), sqlite(earlier, ".schema"));
  EXPECT_EQ(sqlite(path_, "SELECT key, value FROM meta;"), "active_user_id|alice\n");
}

TEST_F(StoreTest, ReadsDatabaseOfEarlierInstallation) {
  // Two passwords are encrypted under the key the store is opened with; bob's is the empty text as
  // it stands in the column, and it must read back as empty.
  sqlite(path_, fmt::format("{}\n"
                            "INSERT INTO meta VALUES ('active_user_id', 'alice');\n"
                            "INSERT INTO proxy_mapping (user_id, local_port, target_ip, "
                            "target_port, user_name, password, protocol) VALUES\n"
                            " ('alice', 40001, '1.2.3.4', '1080', 'u1', '{}', 'socks5'),\n"
                            " ('bob', 40002, '::1', '8080', '', '', 'http'),\n"
                            " ('alice', 40003, '::1', '3128', 'u3', '{}', 'http');\n",
                            kEarlierDDL, encrypt("pw one"), encrypt("pw three")));
  auto s = open(key_);
  EXPECT_EQ(s->GetActiveUser().value(), "alice");
  // The IPv6 host is stored bare and gets its brackets back with the port: '::1' and '8080' give
  // [::1]:8080.
  EXPECT_EQ(render(s->List("", "").value()),
            "1 alice 40001 1.2.3.4:1080 u1 pw one socks5;"
            "2 bob 40002 [::1]:8080   http;"
            "3 alice 40003 [::1]:3128 u3 pw three http;");
  EXPECT_EQ(render(s->List("alice", "").value()),
            "1 alice 40001 1.2.3.4:1080 u1 pw one socks5;"
            "3 alice 40003 [::1]:3128 u3 pw three http;");
  // The host filter takes the bare form too; it excludes alice's first entry by host and bob's by
  // user.
  EXPECT_EQ(render(s->List("alice", "::1").value()), "3 alice 40003 [::1]:3128 u3 pw three http;");
  EXPECT_EQ(render(s->List("carol", "").value()), "");
}

TEST_F(StoreTest, OlderMappingLayoutIsRecreatedAndMetaKept) {
  struct Case {
    std::string_view name, mapping;
    bool recreated;
  };
  // The first two tables each lack one of the columns the store looks for, and hold a row so that
  // a recreation shows. The last has the current layout and must keep its row.
  constexpr Case cases[] = {
      {"no user_id",
       "CREATE TABLE proxy_mapping (id INTEGER PRIMARY KEY AUTOINCREMENT, local_port INTEGER, "
       "target_ip TEXT, target_port TEXT, user_name TEXT, password TEXT, protocol TEXT NOT NULL);"
       "INSERT INTO proxy_mapping (local_port, target_ip, target_port, user_name, password, "
       "protocol) VALUES (1, 'h', '1', '', '', 'http');",
       true},
      {"no id",
       "CREATE TABLE proxy_mapping (user_id TEXT, local_port INTEGER, protocol TEXT NOT NULL);"
       "INSERT INTO proxy_mapping VALUES ('alice', 1, 'http');",
       true},
      {"current",
       "CREATE TABLE proxy_mapping (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL "
       "DEFAULT '', local_port INTEGER NOT NULL DEFAULT 0, target_ip TEXT NOT NULL DEFAULT '', "
       "target_port TEXT NOT NULL DEFAULT '', user_name TEXT NOT NULL DEFAULT '', password TEXT "
       "NOT NULL DEFAULT '', protocol TEXT NOT NULL);"
       "INSERT INTO proxy_mapping (user_id, local_port, target_ip, target_port, protocol) "
       "VALUES ('alice', 1, 'h', '1', 'http');",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    sqlite(path_, fmt::format("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                              "INSERT INTO meta VALUES ('active_user_id', 'alice');{}",
                              c.mapping));
    auto s = open(key_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetActiveUser().value(), "alice");
    EXPECT_EQ(s->List("", "").value().size(), c.recreated ? 0u : 1u);
    ASSERT_TRUE(s->Close());
    EXPECT_EQ(sqlite(path_,
                     "SELECT count(*) FROM pragma_table_info('proxy_mapping') "
                     "WHERE name IN ('id', 'user_id');"),
              "2\n");
    EXPECT_NE(sqlite(path_, ".indexes proxy_mapping").find("idx_proxy_user"), std::string::npos);
  }
}

TEST_F(StoreTest, SaveInsertsThenUpdatesAndEncryptsPasswords) {
  auto s = open(key_);
  Entry e{0, "alice", 40001, {"[::1]:1080", "u", "secret", "socks5"}};
  ASSERT_TRUE(s->Save(e));
  // Save writes the new id into the entry, which is what makes the second Save an update of the
  // same row.
  EXPECT_EQ(e.ID, 1);
  e.Port = 40005;
  ASSERT_TRUE(s->Save(e));
  EXPECT_EQ(e.ID, 1);
  Entry empty{0, "alice", 40002, {"h:80", "", "", "http"}};
  ASSERT_TRUE(s->Save(empty));
  EXPECT_EQ(empty.ID, 2);
  EXPECT_EQ(render(s->List("alice", "").value()),
            "1 alice 40005 [::1]:1080 u secret socks5;2 alice 40002 h:80   http;");

  std::string raw = sqlite(path_, "SELECT password FROM proxy_mapping ORDER BY id;");
  // The output has one line per row, so all that follows the first password should be its line end
  // and the blank line of the empty one.
  auto nl = raw.find('\n');
  std::string stored = raw.substr(0, nl);
  EXPECT_EQ(raw.substr(nl), "\n\n") << "an empty password is stored as the empty text";
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_EQ(crypt::DecryptAES256GCM(key_, stored).value(), "secret");
  EXPECT_EQ(sqlite(path_, "SELECT target_ip, target_port FROM proxy_mapping WHERE id = 1;"),
            "::1|1080\n");
}

TEST_F(StoreTest, SaveFailures) {
  auto s = open(key_);
  Entry noPort{0, "alice", 1, {"1.2.3.4", "", "", "http"}};
  EXPECT_EQ(s->Save(noPort).error().text(), "split addr: address 1.2.3.4: missing port in address");
  // Opening does not look at the key, so one of the wrong length shows up only when a password is
  // encrypted.
  auto badKey = Store::Open(path_, "short").value();
  Entry e{0, "alice", 1, {"h:1", "u", "p", "http"}};
  EXPECT_EQ(badKey->Save(e).error().text(), "encrypt password: aes-256-gcm: key must be 32 bytes");
  // Both stores use the same file, so this shows that neither failed Save left a row.
  EXPECT_EQ(render(s->List("", "").value()), "");
}

TEST_F(StoreTest, DeleteScopes) {
  auto s = open(key_);
  // The rows get ids 1 to 4 in this order; bob shares port 1 with alice so that a deletion
  // ignoring the user would show.
  for (auto [user, port] : {std::pair{"alice", 1}, {"alice", 2}, {"bob", 1}, {"alice", 3}}) {
    Entry e{0, user, port, {"h:1", "", "", "http"}};
    ASSERT_TRUE(s->Save(e));
  }
  ASSERT_TRUE(s->Delete("alice", 2));
  EXPECT_EQ(render(s->List("", "").value()),
            "1 alice 1 h:1   http;3 bob 1 h:1   http;4 alice 3 h:1   http;");
  ASSERT_TRUE(s->DeleteByID(4));
  // Port 0 stands for all of the user's ports; after the two deletions above only id 1 is left for
  // it to remove.
  ASSERT_TRUE(s->Delete("alice", 0));
  EXPECT_EQ(render(s->List("", "").value()), "3 bob 1 h:1   http;");
}

TEST_F(StoreTest, UndecryptablePasswordFailsTheWholeList) {
  auto s = open(key_);
  for (auto pw : {"one", "two"}) {
    Entry e{0, "alice", 1, {"h:1", "u", pw, "http"}};
    ASSERT_TRUE(s->Save(e));
  }
  // Swaps character 21 of the stored text for another valid base64 character, 'B' for an 'A' and
  // 'A' for the rest. The text still decodes, so it is the authentication that fails. Row 1 stays
  // intact, and the list must fail all the same.
  sqlite(path_,
         "UPDATE proxy_mapping SET password = substr(password, 1, 20) || "
         "CASE substr(password, 21, 1) WHEN 'A' THEN 'B' ELSE 'A' END || substr(password, 22) "
         "WHERE id = 2;");
  auto got = s->List("alice", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "decrypt password id=2: aes-256-gcm open: message authentication failed");
  sqlite(path_, "UPDATE proxy_mapping SET password = 'not base64!' WHERE id = 2;");
  EXPECT_TRUE(s->List("alice", "")
                  .error()
                  .text()
                  .starts_with("decrypt password id=2: aes-256-gcm decode: illegal base64 data"));
  // Another installation's key reads none of the rows; the rows stay.
  auto other = Store::Open(path_, randomKey()).value();
  // Row 1 is still intact under key_, so only the foreign key can be the cause; rows are read in
  // ascending id, so it is the one named.
  EXPECT_EQ(other->List("", "").error().text(),
            "decrypt password id=1: aes-256-gcm open: message authentication failed");
  EXPECT_EQ(sqlite(path_, "SELECT count(*) FROM proxy_mapping;"), "2\n");
}

TEST_F(StoreTest, ActiveUser) {
  auto s = open(key_);
  EXPECT_EQ(s->GetActiveUser().value(), "");
  ASSERT_TRUE(s->SetActiveUser("alice"));
  ASSERT_TRUE(s->SetActiveUser("bob"));
  EXPECT_EQ(s->GetActiveUser().value(), "bob");
  // Setting the empty user keeps the row with an empty value, which reads the same as a user never
  // set.
  ASSERT_TRUE(s->SetActiveUser(""));
  EXPECT_EQ(s->GetActiveUser().value(), "");
  EXPECT_EQ(sqlite(path_, "SELECT count(*) FROM meta;"), "1\n");
}

TEST_F(StoreTest, OpenFailures) {
  // SQLite reads the header only when a statement needs it, so the open itself succeeds and the
  // first schema statement reports the garbage.
  std::ofstream(path_) << std::string(2048, 'x');
  auto garbage = Store::Open(path_, key_);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text(), "init schema: file is not a database");
  auto missing = Store::Open((dir_ / "no" / "state.db").string(), key_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open sqlite: unable to open database file");
}

// A FIFO would block the open for ever; a socket or device is no database either.
TEST_F(StoreTest, DatabaseOrJournalThatIsNoFileIsRefused) {
  for (std::string suffix : {"", "-journal", "-wal"}) {
    for (std::string kind : {"fifo", "socket", "/dev/zero"}) {
      SCOPED_TRACE(kind + " as state.db" + suffix);
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      // With a journal name under test, state.db is a real database, so the refusal can only come
      // from the special file beside it.
      if (!suffix.empty()) sqlite(path_, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);");
      makeSpecialFile(kind, path_ + suffix);
      auto s = Store::Open(path_, key_);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "open sqlite: " + path_ + suffix + ": not a regular file");
      EXPECT_FALSE(is(s.error(), ErrDamaged));
    }
  }
}

TEST_F(StoreTest, DamagedFileIsNamedAndSetAside) {
  std::ofstream(path_) << std::string(2048, 'x');
  auto garbage = Store::Open(path_, key_);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(is(garbage.error(), ErrDamaged));
  // A journal beside it that must not be replayed into the next store.
  std::ofstream(path_ + "-journal") << "stale";
  auto missing = Store::Open((dir_ / "no" / "state.db").string(), key_);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is(missing.error(), ErrDamaged));

  // 2023-11-14 22:13:20 UTC, shown in local time.
  FakeClock clock;
  // The expected stamp is built with the same local-time conversion, so the test holds in any time
  // zone.
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  auto aside = SetAsideDamaged(path_, clock);
  ASSERT_TRUE(aside) << aside.error().text();
  EXPECT_EQ(*aside, path_ + ".damaged-" + stamp);
  EXPECT_TRUE(fs::exists(*aside));
  EXPECT_TRUE(fs::exists(*aside + "-journal"));
  EXPECT_FALSE(fs::exists(path_ + "-journal"));
  auto fresh = open(key_);
  ASSERT_TRUE(fresh);
  // The fallback "?" tells a failed read from the empty user of a new store.
  EXPECT_EQ(fresh->GetActiveUser().value_or("?"), "");
}

class StoreKeyTest : public StoreTest {};

TEST_F(StoreKeyTest, ConfiguredKeyWins) {
  // This file holds a well-formed key, so a result equal to key_ can only have come from the
  // setting.
  std::ofstream(dir_ / kStoreKeyFile) << std::string(64, 'a') << "\n";
  std::string hex;
  for (unsigned char c : key_) hex += fmt::format("{:02X}", c);
  EXPECT_EQ(ResolveStoreKey(withKey(hex), dir_.string()).value(), key_);
  // A setting of exactly 32 raw bytes is taken as it stands, without hex.
  auto raw = randomKey();
  EXPECT_EQ(ResolveStoreKey(withKey(raw), dir_.string()).value(), raw);
}

TEST_F(StoreKeyTest, CreatesOnePrivateKeyPerInstallation) {
  auto first = ResolveStoreKey(Settings{}, dir_.string());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / kStoreKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(dir_ / kStoreKeyFile), 65u);
  // The second call must find the file and read it; a new random key would differ.
  EXPECT_EQ(ResolveStoreKey(Settings{}, dir_.string()).value(), *first);
  // Permissions loosened from outside are tightened again.
  fs::permissions(dir_ / kStoreKeyFile, fs::perms(0644));
  EXPECT_EQ(ResolveStoreKey(Settings{}, dir_.string()).value(), *first);
  ASSERT_EQ(::stat((dir_ / kStoreKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only store.key remains: the temporary file it was linked from is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreKeyTest, Failures) {
  auto bad = ResolveStoreKey(withKey("too short"), dir_.string());
  ASSERT_FALSE(bad);
  // The rejected setting may be a mistyped key, so its value must not show up in the message.
  EXPECT_EQ(bad.error().text().find("too short"), std::string::npos);
  std::ofstream(dir_ / kStoreKeyFile) << "damaged\n";
  EXPECT_FALSE(ResolveStoreKey(Settings{}, dir_.string()));
  fs::remove(dir_ / kStoreKeyFile);
  // The name exists, so no key is created, and the error comes from reading the directory.
  fs::create_directory(dir_ / kStoreKeyFile);
  auto folder = ResolveStoreKey(Settings{}, dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + (dir_ / kStoreKeyFile).string() + ": Is a directory");
  // The message names store.key, the file asked for, not the temporary file whose creation failed.
  auto noFolder = ResolveStoreKey(Settings{}, (dir_ / "missing").string());
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().text(),
            "create " + (dir_ / "missing" / "store.key").string() + ": No such file or directory");
}

// A FIFO in the key's place would block the open for ever; a device would be read as the key.
TEST_F(StoreKeyTest, KeyThatIsNoFileIsRefused) {
  for (std::string kind : {"fifo", "/dev/zero", "/dev/null"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(dir_ / kStoreKeyFile);
    makeSpecialFile(kind, dir_ / kStoreKeyFile);
    auto key = ResolveStoreKey(Settings{}, dir_.string());
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(),
              "open " + (dir_ / kStoreKeyFile).string() + ": not a regular file");
  }
}

}  // namespace
}  // namespace zorv::store
