// The login credential store and the user-bound protection under it, with key files made in a
// temporary folder.

#include "desktop_common/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop_common/testing/temp_dir.h"
#include "desktop_common/user_protection.h"

namespace shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, so tests that compare
// two reads also check elsewhere that the file is present.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites in place: an existing file keeps its mode, and a missing parent folder is
// not created. The length comes from the view, so sealed bytes containing NUL are written whole.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Keeps the permission bits plus set-user-ID, set-group-ID and sticky. The failure value 0xFFFF
// lies above the mask's maximum of 07777, so a missing file can never match an expected mode. stat
// follows links, so a link reports its target's mode.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

class KeyFileTest : public ::testing::Test {
 protected:
  // Must stay declared before key, whose initializer reads dir.path(); members are initialized in
  // declaration order.
  TempDir dir;
  // The fixture creates neither the file nor its parent folder, so the first protect_with_key_file
  // call in a test has to make both.
  const fs::path key = dir.path() / "quenlark" / "user-data.key";
};

// The first seal creates the folder and key with private modes. The second must reuse that key,
// because a replaced key would make the first record unreadable.
TEST_F(KeyFileTest, RoundTripCreatesAPrivateKeyFileOnce) {
  const std::string secret = "{\"password\":\"s3cret-value\"}";
  auto sealed = protect_with_key_file(key, secret, "entropy.one");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(sealed->find("s3cret-value"), std::string::npos);

  // The key bytes are kept across the second call, as the later round trip alone would not say
  // which call wrote the file.
  const std::string first_key = read_file(key);
  auto again = protect_with_key_file(key, secret, "entropy.one");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(key), first_key);
  EXPECT_NE(*again, *sealed) << "each record needs its own salt and nonce";

  // Opening both records with the one key file shows that whatever differs between them travels
  // inside the record and needs no state kept elsewhere.
  for (const auto& record : {*sealed, *again}) {
    auto plain = unprotect_with_key_file(key, record, "entropy.one");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, secret);
  }
}

// A record is accepted only whole and unaltered. The loop covers every offset, so a header byte
// that was parsed but left out of the integrity check would show up here with its index.
TEST_F(KeyFileTest, EveryChangedByteIsRefused) {
  auto sealed = protect_with_key_file(key, "a login record", "entropy.one");
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    // Flips the lowest and then the highest bit of the byte, one at a time, on a fresh copy, so
    // two changes never overlap.
    for (unsigned char bit : {0x01, 0x80}) {
      std::string copy = *sealed;
      copy[i] = static_cast<char>(copy[i] ^ bit);
      EXPECT_FALSE(unprotect_with_key_file(key, copy, "entropy.one")) << "byte " << i;
    }
  }
  // Cut records: nothing at all, a single byte, and all but the last byte. The first two are too
  // short to hold the fixed parts, so parsing must check the length before it slices.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, sealed->size() - 1}) {
    EXPECT_FALSE(unprotect_with_key_file(key, sealed->substr(0, n), "entropy.one")) << n;
  }
  // One extra byte at the end has to be refused as well; trailing data may not be ignored.
  EXPECT_FALSE(unprotect_with_key_file(key, *sealed + "x", "entropy.one"));
}

// Opening needs the same entropy and the same key as sealing; either one differing is enough for a
// refusal.
TEST_F(KeyFileTest, OtherEntropyOrOtherKeyIsRefused) {
  auto sealed = protect_with_key_file(key, "a login record", "entropy.one");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(unprotect_with_key_file(key, *sealed, "entropy.two"));
  EXPECT_FALSE(unprotect_with_key_file(key, *sealed, ""));

  const fs::path other = dir.path() / "other" / "user-data.key";
  // Sealing a throwaway value creates a valid second key file. Without it the next refusal could
  // come from a missing file instead of a different key.
  ASSERT_TRUE(protect_with_key_file(other, "x", "entropy.one"));
  EXPECT_FALSE(unprotect_with_key_file(other, *sealed, "entropy.one"));
}

// Only protecting may create a key. If opening did so, a lost key would be silently replaced by
// one that fits no existing record.
TEST_F(KeyFileTest, UnprotectNeverCreatesAKey) {
  EXPECT_FALSE(unprotect_with_key_file(key, std::string(64, 'a'), "entropy.one"));
  EXPECT_FALSE(fs::exists(key));
  // A relative key path is refused even for protecting, so the key's place cannot depend on the
  // working directory.
  EXPECT_FALSE(protect_with_key_file("relative/user-data.key", "x", "e"));
}

// Each case spoils one property of a working key file. Both directions must then refuse it, and
// neither may repair, replace or delete what it found.
TEST_F(KeyFileTest, UnsafeKeyFilesAreRefusedAndLeftAlone) {
  auto sealed = protect_with_key_file(key, "a login record", "entropy.one");
  ASSERT_TRUE(sealed);
  const std::string good = read_file(key);
  // A copy outside the key's folder, used to restore the key before each case and as the target of
  // the symbolic link case.
  const fs::path saved = dir.path() / "saved.key";
  fs::copy_file(key, saved);

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and receive both paths
    // as arguments.
    void (*spoil)(const fs::path& key, const fs::path& saved);
  };
  const Case cases[] = {
      {"group readable", [](const fs::path& k, const fs::path&) { ::chmod(k.c_str(), 0640); }},
      {"other readable", [](const fs::path& k, const fs::path&) { ::chmod(k.c_str(), 0604); }},
      {"group writable", [](const fs::path& k, const fs::path&) { ::chmod(k.c_str(), 0620); }},
      {"short", [](const fs::path& k, const fs::path&) { fs::resize_file(k, 31); }},
      {"long", [](const fs::path& k, const fs::path&) { fs::resize_file(k, 33); }},
      {"symbolic link",
       [](const fs::path& k, const fs::path& s) {
         // The link leads to a valid 32-byte key, so a check that followed it would find nothing
         // wrong with the content.
         fs::remove(k);
         fs::create_symlink(s, k);
       }},
      {"folder",
       [](const fs::path& k, const fs::path&) {
         fs::remove(k);
         fs::create_directory(k);
       }},
      // Opening it waiting for a writer would hang every credential request.
      {"named pipe",
       [](const fs::path& k, const fs::path&) {
         // The pipe gets mode 0600, which leaves its file type as the only thing to object to.
         fs::remove(k);
         ::mkfifo(k.c_str(), 0600);
       }},
      {"folder writable by the group",
       [](const fs::path& k, const fs::path&) { ::chmod(k.parent_path().c_str(), 0770); }},
  };
  // The folder mode is reset first, then the key is rebuilt from the saved copy, so no case
  // inherits the damage of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(key.parent_path().c_str(), 0700);
    // The last case may have left a folder, a link or a pipe here. remove_all handles all of them
    // and removes a link itself, not its target, so the saved key survives.
    fs::remove_all(key);
    fs::copy_file(saved, key);
    ::chmod(key.c_str(), 0600);
    // Proves the restored key opens the record before it is spoiled; otherwise the refusals below
    // could have another cause.
    ASSERT_TRUE(unprotect_with_key_file(key, *sealed, "entropy.one"));
    c.spoil(key, saved);
    // symlink_status looks at the link itself. Plain status would report the target and miss a
    // link that had been swapped for a regular file.
    const auto before = fs::symlink_status(key);
    EXPECT_FALSE(unprotect_with_key_file(key, *sealed, "entropy.one"));
    EXPECT_FALSE(protect_with_key_file(key, "new", "entropy.one"));
    EXPECT_EQ(fs::symlink_status(key).type(), before.type());
    EXPECT_EQ(fs::symlink_status(key).permissions(), before.permissions());
  }
  // A write through the symbolic link would have changed this copy.
  EXPECT_EQ(read_file(saved), good);
}

// Mode bits alone do not make a key acceptable: the key file and its folder must also belong to
// the right user.
TEST_F(KeyFileTest, KeyFileOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  auto sealed = protect_with_key_file(key, "a login record", "entropy.one");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(unprotect_with_key_file(key, *sealed, "entropy.one"));
  EXPECT_FALSE(protect_with_key_file(key, "new", "entropy.one"));
  // Ownership goes back to root and the record must open again, so the next refusal can come only
  // from the folder's owner.
  ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
  ASSERT_TRUE(unprotect_with_key_file(key, *sealed, "entropy.one"));
  ASSERT_EQ(::chown(key.parent_path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(unprotect_with_key_file(key, *sealed, "entropy.one"));
}

// The store reaches its key file through the user's configuration folder.
class CredentialStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Moves the configuration folder into the temporary directory, so the tests create and spoil a
  // key there and not in the real user's folder. It has to be in place before the first save or
  // load.
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  // Two levels that do not exist yet: the first save has to create both, and a load before it must
  // cope with their absence.
  CredentialStore store{dir.path() / "store" / "nested"};
  const fs::path record = store.dir / "login.dpapi";
};

// The second argument picks the direction, true for sealing and false for opening, and the same
// size limits apply to the input of both.
TEST_F(CredentialStoreTest, ProtectionTakesOneToSixtyFourKibibytes) {
  EXPECT_EQ(protect_credential_bytes("", true).error(), "INVALID_CREDENTIAL_SIZE");
  EXPECT_EQ(protect_credential_bytes(std::string(65'537, 'a'), true).error(),
            "INVALID_CREDENTIAL_SIZE");
  EXPECT_EQ(protect_credential_bytes("", false).error(), "INVALID_CREDENTIAL_SIZE");
  // The protected form is longer than its input, so the largest input cannot come back.
  auto sealed = protect_credential_bytes(std::string(65'536, 'a'), true);
  ASSERT_TRUE(sealed);
  // The sealed form of 65,536 bytes exceeds 65,536, so it is turned away for its size before any
  // attempt to open it.
  EXPECT_EQ(protect_credential_bytes(*sealed, false).error(), "INVALID_CREDENTIAL_SIZE");
  // Sealing adds 45 bytes: 65,491 + 45 = 65,536, exactly the limit, which makes this the longest
  // input that can be opened again. A change to the record layout moves this number.
  const std::string big(65'536 - 45, 'a');
  sealed = protect_credential_bytes(big, true);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 65'536u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 64 KiB.
  EXPECT_TRUE(unprotect_optional(*sealed) == big);
  EXPECT_EQ(protect_credential_bytes("not protected", false).error(),
            "CREDENTIAL_PROTECTION_FAILED");
  // unprotect_optional folds a missing value and a failed opening into the same nullopt, so its
  // callers cannot tell them apart.
  EXPECT_EQ(unprotect_optional(std::nullopt), std::nullopt);
  EXPECT_EQ(unprotect_optional(std::string("not protected")), std::nullopt);
  // The store's entropy is part of the binding.
  auto other = protect_for_user("x", "some.other.purpose");
  ASSERT_TRUE(other);
  EXPECT_EQ(unprotect_optional(*other), std::nullopt);
}

TEST(LoginCredentials, NormalizeFollowsTheRules) {
  // Four bytes in UTF-8, yet it counts as two towards the length limits, which is what the cases
  // ending in this character measure.
  const std::string astral = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    json in;
    const char* want;  // compact JSON, or nullptr when refused
  };
  // Shows that the email is trimmed of Unicode spaces too, the method defaults to email, and otp
  // is dropped. A phone number has eleven digits, with 12800138000 and 23800138000 both refused.
  // Lengths count UTF-16 units, up to 320 for the email and 256 for the password: 318 + 2 = 320
  // passes, 319 + 2 = 321 does not.
  const Case cases[] = {
      {{{"email", " a@b.cn "}, {"password", "pw"}},
       R"({"email":"a@b.cn","method":"email","password":"pw","phone":""})"},
      {{{"email", "\u3000\u00a0a@b.cn\t\n\u2028"}, {"password", "pw"}, {"method", "email"}},
       R"({"email":"a@b.cn","method":"email","password":"pw","phone":""})"},
      {{{"email", ""},
        {"password", ""},
        {"method", "phone"},
        {"phone", "13800138000"},
        {"otp", "123456"}},
       R"({"email":"","method":"phone","password":"","phone":"13800138000"})"},
      {{{"email", "a@b.cn"}, {"password", "pw"}, {"phone", "19912345678"}},
       R"({"email":"a@b.cn","method":"email","password":"pw","phone":"19912345678"})"},
      {{{"email", ""}, {"password", "pw"}, {"method", "phone"}, {"phone", "13800138000"}}, nullptr},
      {{{"email", ""}, {"password", ""}, {"method", "phone"}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", "pw"}, {"phone", "12800138000"}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", "pw"}, {"phone", "1380013800"}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", "pw"}, {"phone", "138001380001"}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", "pw"}, {"phone", "1380013800x"}}, nullptr},
      {{{"email", ""}, {"password", ""}, {"method", "phone"}, {"phone", "23800138000"}}, nullptr},
      {{{"email", " \t "}, {"password", "pw"}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", ""}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", "pw"}, {"method", "sms"}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", "pw"}, {"method", 1}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", "pw"}, {"phone", 13800138000}}, nullptr},
      {{{"email", "a@b.cn"}}, nullptr},
      {{{"password", "pw"}}, nullptr},
      {{{"email", 5}, {"password", "pw"}}, nullptr},
      {json::array({"a@b.cn", "pw"}), nullptr},
      {{{"email", std::string(320, 'e')}, {"password", std::string(256, 'p')}}, ""},
      {{{"email", std::string(321, 'e')}, {"password", "pw"}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", std::string(257, 'p')}}, nullptr},
      {{{"email", std::string(318, 'e') + astral}, {"password", std::string(254, 'p') + astral}},
       ""},
      {{{"email", std::string(319, 'e') + astral}, {"password", "pw"}}, nullptr},
      {{{"email", "a@b.cn"}, {"password", std::string(255, 'p') + astral}}, nullptr},
      // The limit counts the text before trimming.
      {{{"email", std::string(319, 'e') + "  "}, {"password", "pw"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump().substr(0, 120));
    auto got = normalize_login_credentials(c.in);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "INVALID_CREDENTIALS");
    } else {
      ASSERT_TRUE(got) << got.error();
      // A want with no characters means the input must be accepted but its output is not compared;
      // the length-limit cases use this.
      if (*c.want) {
        // The JSON library keeps object keys sorted, so comparing the dumped text does not depend
        // on the order in which to_json fills them.
        EXPECT_EQ(got->to_json().dump(), c.want);
      }
    }
  }
}

TEST_F(CredentialStoreTest, SavedRecordLoadsNormalizedAndPrivate) {
  // Loading gives two layers: the outer one tells whether reading worked, the inner one whether
  // there is a record. Before any save the folder is missing, which counts as success with nothing
  // inside.
  auto empty = load_login_credentials(store);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  ASSERT_TRUE(save_login_credentials(
      store, {{"email", " user@example.org "}, {"password", "pass word"}, {"otp", "999999"}}));
  EXPECT_EQ(mode_of(record), 0600u);
  // The pending file is only a step on the way to the record and must be gone once a save
  // succeeds.
  EXPECT_FALSE(fs::exists(store.dir / "login.pending"));
  const std::string bytes = read_file(record);
  EXPECT_EQ(bytes.find("pass word"), std::string::npos);
  EXPECT_EQ(bytes.find("user@example.org"), std::string::npos);
  // Opens the stored bytes directly, past the loader, to show that normalizing happens before
  // sealing: the email is already trimmed and the one-time code was never stored.
  EXPECT_EQ(unprotect_optional(bytes),
            R"({"email":"user@example.org","method":"email","password":"pass word","phone":""})");

  auto loaded = load_login_credentials(store);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, (LoginCredentials{"user@example.org", "email", "pass word", ""}));

  // A second save replaces the record as a whole; nothing of the earlier email login may remain in
  // the loaded fields.
  ASSERT_TRUE(save_login_credentials(store, {{"email", "p@example.org"},
                                             {"password", ""},
                                             {"method", "phone"},
                                             {"phone", "15912345678"},
                                             {"otp", "123456"}}));
  loaded = load_login_credentials(store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (LoginCredentials{"p@example.org", "phone", "", "15912345678"}));
}

TEST_F(CredentialStoreTest, LeftoverPendingFileDoesNotLendItsModeToTheRecord) {
  fs::create_directories(store.dir);
  { std::ofstream(store.dir / "login.pending") << "left from a crash"; }
  // If the save merely truncated this file and renamed it, the record would end up with mode 0644.
  fs::permissions(store.dir / "login.pending", fs::perms(0644));
  ASSERT_TRUE(save_login_credentials(store, {{"email", "a@b.cn"}, {"password", "pw"}}));
  EXPECT_EQ(mode_of(record), 0600u);
}

TEST_F(CredentialStoreTest, RefusedSaveKeepsThePreviousRecord) {
  ASSERT_TRUE(save_login_credentials(store, {{"email", "a@b.cn"}, {"password", "pw"}}));
  const std::string before = read_file(record);
  auto refused = save_login_credentials(
      store, {{"email", ""}, {"password", "pw"}, {"method", "phone"}, {"phone", "13800138000"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "INVALID_CREDENTIALS");
  // Sealing uses a fresh salt and nonce each time, so identical bytes prove the record was not
  // rewritten, even with equal content.
  EXPECT_EQ(read_file(record), before);
  auto loaded = load_login_credentials(store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->email, "a@b.cn");
}

TEST_F(CredentialStoreTest, UnusableRecordsLoadAsNothing) {
  ASSERT_TRUE(save_login_credentials(store, {{"email", "a@b.cn"}, {"password", "pw"}}));
  const std::string good = read_file(record);
  // Seals arbitrary text with the store's own protection, so a case gets past opening and fails in
  // the later step it is meant for.
  auto sealed = [](std::string_view plain) { return *protect_credential_bytes(plain, true); };
  struct Case {
    const char* name;
    std::string content;
  };
  std::string first_flipped = good;
  first_flipped[0] = static_cast<char>(first_flipped[0] ^ 1);
  // The cases fail at successive steps: size, opening, entropy, JSON parsing and the login rules.
  // All of them must end as success without a record, not as an error.
  const Case cases[] = {
      {"empty", ""},
      {"first byte changed", first_flipped},
      {"too large", std::string(65'537, 'x')},
      {"another entropy", *protect_for_user(R"({"email":"a@b.cn","password":"pw"})", "x.y")},
      {"not JSON", sealed("not json")},
      {"against the rules", sealed(R"({"email":"a@b.cn","password":""})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(record, c.content);
    auto loaded = load_login_credentials(store);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(*loaded);
  }
  // A record stored by an older writer in any key order still loads.
  write_file(record, sealed(R"({"phone":"","password":"pw","method":"email","email":" a@b.cn"})"));
  // The stored email has a leading space, so the match below shows that loading normalizes again
  // instead of trusting what was saved.
  auto loaded = load_login_credentials(store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->email, "a@b.cn");
}

TEST_F(CredentialStoreTest, FolderFailuresAreReported) {
  // A folder in the record's place exists but cannot be read as a file, which must be an error,
  // unlike a missing record. The file put inside keeps it from being removed as an empty folder.
  fs::create_directories(record);
  write_file(record / "inside", "x");
  auto load = load_login_credentials(store);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(), "CREDENTIAL_READ_FAILED");
  auto save = save_login_credentials(store, {{"email", "a@b.cn"}, {"password", "pw"}});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), "CREDENTIAL_WRITE_FAILED");
  // The leftover pending file shows how far the save got: the new bytes were written, and only
  // putting them in the record's place failed.
  EXPECT_TRUE(fs::exists(store.dir / "login.pending"));
  EXPECT_TRUE(fs::is_directory(record));

  // A regular file sits where a parent folder is needed, so this save fails already at creating
  // the store's folder.
  CredentialStore under_a_file(dir.path() / "plain-file" / "store");
  write_file(dir.path() / "plain-file", "x");
  save = save_login_credentials(under_a_file, {{"email", "a@b.cn"}, {"password", "pw"}});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), "CREDENTIAL_WRITE_FAILED");
}

TEST_F(CredentialStoreTest, UnsafeKeyFileFailsTheSaveWithoutWriting) {
  ASSERT_TRUE(save_login_credentials(store, {{"email", "a@b.cn"}, {"password", "pw"}}));
  // The first save has also created the key file, so the mode change that follows hits a key which
  // was good until then.
  const std::string before = read_file(record);
  ::chmod(default_user_key_file().c_str(), 0644);
  auto save = save_login_credentials(store, {{"email", "c@d.cn"}, {"password", "pw2"}});
  ASSERT_FALSE(save);
  // Sealing comes before any write, so the failure leaves the old record byte for byte as it was.
  EXPECT_EQ(save.error(), "CREDENTIAL_PROTECTION_FAILED");
  EXPECT_EQ(read_file(record), before);
  // The same bad key is an error when saving but only an absent record when loading, because a
  // record that cannot be opened loads as nothing.
  auto loaded = load_login_credentials(store);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

}  // namespace
}  // namespace shell
