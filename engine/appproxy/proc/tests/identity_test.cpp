/*
 * Checks how the name a program goes by is held against its signature and version resource. The
 * tests climb layer by layer: comparing one recorded name, choosing between original and internal
 * names, joining that with a file's signature, and at last the Trust object, which caches verdicts
 * and logs refusals. Files are entries in FakeExeTrust, so no real executable is read, and its
 * count of verifications shows when the cache answered.
 */
#include "engine/appproxy/proc/identity.h"

#include <gtest/gtest.h>

#include "engine/appproxy/proc/tests/fake_procsys.h"
#include "engine/appproxy/proc/tests/recording_log.h"

namespace zorv::appproxy::proc {
namespace {

TEST(OriginalName, MatchesLastElementWithoutMuiAndBareNamesAsExe) {
  struct Case {
    std::string_view value, name;
    bool want;
  };
  // The comparison is one-way: a recorded "chrome" also stands for chrome.exe, but a recorded
  // "chrome.exe" does not fit a listed "chrome". Another extension, as in chrome.dll, is never
  // swapped for .exe.
  constexpr Case kCases[] = {
      {"chrome.exe", "chrome.exe", true},
      {" Chrome.EXE ", " chrome.exe", true},
      {"chrome.exe.mui", "chrome.exe", true},
      {"C:/Program Files/Google/chrome.exe", "chrome.exe", true},
      {"tools\\Code.exe", "code.exe", true},
      {"chrome", "chrome.exe", true},
      {"chrome", "chrome", true},
      {"chrome.dll", "chrome.exe", false},
      {"chrome.exe", "chrome", false},
      {"chromium", "chrome.exe", false},
      {"", "chrome.exe", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.value) + " / " + std::string(c.name));
    EXPECT_EQ(originalNameMatches(c.value, c.name), c.want);
  }
}

TEST(SignedNames, OriginalNamesDecideBeforeInternalNames) {
  using V = std::vector<std::string>;
  struct Case {
    V originals, internals;
    bool want;
    std::string_view reason;
  };
  // One fitting original name is enough. Internal names count only when there is no original at
  // all, so setup.exe and x.dll are refused although the internal name "chrome" would fit.
  const Case kCases[] = {
      {{"chrome.exe"}, {}, true, ""},
      {{"other.exe", "CHROME.EXE"}, {}, true, ""},
      {{"setup.exe", "x.dll"}, {"chrome"}, false, "原始文件名是 setup.exe, x.dll"},
      {{}, {"chrome"}, true, ""},
      {{}, {"a", "b"}, false, "没有原始文件名，内部名是 a, b"},
      {{}, {}, false, "没有原始文件名"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    auto v = matchSignedNames(c.originals, c.internals, "chrome.exe");
    EXPECT_EQ(v.trusted, c.want);
    EXPECT_EQ(v.reason, c.reason);
  }
}

TEST(AuthenticName, NeedsASignatureOrCatalogThenTheVersionNames) {
  FakeExeTrust files;
  files.addSigned("c:\\a\\chrome.exe", "chrome.exe");
  files.stamps["c:\\a\\cat.exe"] = {1, 1};
  files.catalogued.insert("c:\\a\\cat.exe");
  files.versions.insert_or_assign("c:\\a\\cat.exe", VersionNames{{"cat.exe"}, {}});
  // Has neither a signature entry nor a catalog, so the fake's ErrNoSignature text ends up in the
  // reason.
  files.stamps["c:\\a\\bare.exe"] = {1, 1};
  files.signatures["c:\\a\\bad.exe"] =
      errorf("The digital signature of the object did not verify.");
  // A catalog vouches only for files without any embedded signature.
  files.catalogued.insert("c:\\a\\bad.exe");
  // Signed, but without a version entry, for which the fake answers empty names and no error. The
  // refusal is therefore about the missing original name, while brokenver.exe below reports the
  // failed read itself.
  files.signatures["c:\\a\\nover.exe"] = std::nullopt;
  files.signatures["c:\\a\\brokenver.exe"] = std::nullopt;
  files.versions.insert_or_assign("c:\\a\\brokenver.exe",
                                  Result<VersionNames>(fail(errorf("resource read failed"))));
  files.signatures["c:\\a\\renamed.exe"] = std::nullopt;
  files.versions.insert_or_assign("c:\\a\\renamed.exe", VersionNames{{"setup.exe"}, {}});

  struct Case {
    std::string path, name;
    bool want;
    std::string reason;
  };
  const Case kCases[] = {
      {"c:\\a\\chrome.exe", "chrome.exe", true, ""},
      {"c:\\a\\cat.exe", "cat.exe", true, ""},
      {"c:\\a\\bare.exe", "bare.exe", false, "签名无效: No signature was present in the subject."},
      {"c:\\a\\bad.exe", "bad.exe", false,
       "签名无效: The digital signature of the object did not verify."},
      {"c:\\a\\nover.exe", "nover.exe", false, "没有原始文件名"},
      {"c:\\a\\brokenver.exe", "brokenver.exe", false, "读版本信息失败: resource read failed"},
      {"c:\\a\\renamed.exe", "renamed.exe", false, "原始文件名是 setup.exe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto v = authenticName(files, c.path, c.name);
    EXPECT_EQ(v.trusted, c.want);
    EXPECT_EQ(v.reason, c.reason);
  }
}

class TrustTest : public testing::Test {
 protected:
  void SetUp() override { logs = RecordingLog::Install(); }
  void TearDown() override { RecordingLog::Uninstall(); }

  std::shared_ptr<RecordingLog> logs;
  FakeExeTrust files;
  // Declared after files, which it goes on reading: entries a test adds or changes later are seen
  // by the next question.
  Trust trust{files};
};

TEST_F(TrustTest, WantsSignOnlyWhatThePredicateNames) {
  // Until a predicate is set, no name needs a signature.
  EXPECT_FALSE(trust.wantsSign("chrome.exe"));
  trust.SetRequireSign([](std::string_view n) { return n == "chrome.exe"; });
  EXPECT_TRUE(trust.wantsSign("chrome.exe"));
  EXPECT_FALSE(trust.wantsSign("code.exe"));
}

TEST_F(TrustTest, VerifiesEachFileVersionOnceAndLogsARefusalOnce) {
  files.addSigned("c:\\a\\chrome.exe", "setup.exe");
  EXPECT_FALSE(trust.trustedExe("c:\\a\\chrome.exe", "chrome.exe"));
  EXPECT_FALSE(trust.trustedExe("c:\\a\\chrome.exe", "chrome.exe"));
  // Two questions, one verification: the second refusal comes from the cache, which is also why it
  // adds no second log line.
  EXPECT_EQ(files.verifications, 1);
  EXPECT_EQ(logs->count("[proc] 拒绝改名应用 c:\\a\\chrome.exe: 原始文件名是 setup.exe"), 1u);

  // The file is replaced by the real one: a new modification time is a new key.
  files.addSigned("c:\\a\\chrome.exe", "chrome.exe");
  // addSigned writes the same stamp as before, so without this change the key would be the old one
  // and the cached refusal would still answer.
  files.stamps["c:\\a\\chrome.exe"].mtime = 2;
  EXPECT_TRUE(trust.trustedExe("c:\\a\\chrome.exe", "chrome.exe"));
  EXPECT_EQ(files.verifications, 2);
}

TEST_F(TrustTest, UnreadableFileIsRefusedUncachedAndLoggedEachTime) {
  // Without a stamp there is no key to store a verdict under, so the refusal comes before any
  // signature check and each question logs again. The empty path is refused too, without adding to
  // the two lines counted for c:\gone.exe.
  EXPECT_FALSE(trust.trustedExe("c:\\gone.exe", "gone.exe"));
  EXPECT_FALSE(trust.trustedExe("c:\\gone.exe", "gone.exe"));
  EXPECT_FALSE(trust.trustedExe("", "gone.exe"));
  EXPECT_EQ(files.verifications, 0);
  EXPECT_EQ(trust.cachedForTest(), 0u);
  EXPECT_EQ(logs->count("[proc] 读应用文件失败 c:\\gone.exe: The system cannot find the file"), 2u);
}

TEST_F(TrustTest, CacheEmptiesWhenOverFullAsAVerdictIsStored) {
  auto add = [&](int i) {
    std::string path = "c:\\apps\\" + std::to_string(i) + ".exe";
    files.addSigned(path, std::to_string(i) + ".exe");
    EXPECT_TRUE(trust.trustedExe(path, std::to_string(i) + ".exe"));
  };
  // The loop stores kMaxCached + 1 verdicts and none is dropped. The next one, 9999, finds the
  // cache over its limit, empties it and is left as the only entry.
  for (int i = 0; i <= static_cast<int>(Trust::kMaxCached); ++i) add(i);
  EXPECT_EQ(trust.cachedForTest(), Trust::kMaxCached + 1);
  add(9999);
  EXPECT_EQ(trust.cachedForTest(), 1u);
}

}  // namespace
}  // namespace zorv::appproxy::proc
