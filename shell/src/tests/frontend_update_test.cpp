/*
 * Exercises the life of a frontend release: a signed manifest and its package are fetched through
 * a native host, checked, stored on disk, tried out at a later start and then confirmed or rolled
 * back. Some tests call the manifest, state, URL and file functions directly with inputs and
 * wanted results. The fixture tests each get a fresh store folder, one InstalledFrontend and one
 * scripted host, and play several shell starts by building new Frontend objects over them. There,
 * storing a release makes it pending, a restart followed by select_release puts it on trial, and
 * confirm_attempt makes it current. The write tests swap in disk operations that stop or fail at a
 * chosen step and then look at what the store still holds.
 */
#include "shell/src/frontend/frontend_update.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "desktop_common/testing/temp_dir.h"
#include "shell/src/tests/fake_native_host.h"
#include "shell/src/tests/release_package.h"
#include "shell/src/tests/release_signing.h"

namespace shell {
namespace {

using json = nlohmann::json;
using testing::manifest_for;
using testing::ReleaseSigner;
using testing::ScriptedNativeHost;

// One object serves the whole run, so the modulus handed out by trust() belongs to the key that
// signed the test manifests.
const ReleaseSigner& signer() {
  static ReleaseSigner s;
  return s;
}
// A second signer whose signatures must not verify against the key in trust().
const ReleaseSigner& stranger() {
  static ReleaseSigner s;
  return s;
}

// The version range cases are measured against 2.3.4 and the channel cases against "prod", so
// changing either value here changes what those cases prove.
ReleaseTrust trust() { return {signer().modulus(), "prod", "2.3.4"}; }

// The marker is the only thing that differs between packages, which lets served_marker() tell
// which release is being served.
std::string page_package(std::string_view marker) {
  return testing::make_package(testing::release_files({{"marker.txt", std::string(marker)}}));
}

// The sequence is independent of the package content, so a test can offer the same package under
// an older, equal or newer number.
std::string signed_release(std::string_view package, std::uint64_t sequence) {
  return signer().signed_manifest(manifest_for(package, sequence).dump());
}

// Every file of a folder with its content.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  // With the error code, a folder that does not exist yet gives an empty map instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  // The first download of a test can arrive before anything has created the store folder.
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read straight away. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> served_marker(const InstalledFrontend& installed) {
  // The marker is copied into a string inside the callback, so nothing that points into the bundle
  // leaves it. No bundle and a bundle without the marker both give nullopt.
  return installed.with_bundle([](const FrontendBundle* b) -> std::optional<std::string> {
    if (!b) return std::nullopt;
    auto f = b->file("/quenlark/marker.txt");
    return f ? std::optional<std::string>(*f) : std::nullopt;
  });
}

TEST(FrontendManifest, AcceptsOnlyWhatTheReleaseKeySignedForThisShell) {
  const std::string package = page_package("m");
  auto base = [&] { return manifest_for(package, 7); };
  // Changes one key and signs afterwards, so the signature is good and a refusal can only come
  // from the changed value.
  auto with = [&](const char* key, json value) {
    auto m = base();
    m[key] = value;
    return signer().signed_manifest(m.dump());
  };
  auto extra_outer = json::parse(signed_release(package, 7));
  // Added after signing, beside the signature and not under it; the outer object must hold exactly
  // the expected keys.
  extra_outer["note"] = "x";
  auto extra_inner = base();
  extra_inner["note"] = "x";
  auto short_sig = json::parse(signed_release(package, 7));
  // Valid base64 that decodes to 383 bytes, so the length of the signature is at fault and not its
  // encoding.
  short_sig["signature"] = encode_base64(std::string(383, 'a'));
  auto not_base64 = json::parse(signed_release(package, 7));
  not_base64["signature"] = "abc";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: accepted
  };
  // The rows also pin the order of checks: an extra inner key under a stranger's signature reports
  // the signature, so the inner text is judged only once it has verified. Minimum version 2.10.0
  // refuses shell 2.3.4 because 10 is more than 3, although plain text order would put it first.
  // The row over 16 KiB adds only spaces, which JSON allows, so it is the size limit that refuses
  // it.
  const std::vector<Case> cases = {
      {"good", signed_release(package, 7), ""},
      {"signed by another key", stranger().signed_manifest(base().dump()),
       "FRONTEND_SIGNATURE_INVALID"},
      {"signature of 383 bytes", short_sig.dump(), "FRONTEND_SIGNATURE_INVALID"},
      {"signature not base64", not_base64.dump(), "FRONTEND_SIGNATURE_INVALID"},
      {"extra key outside", extra_outer.dump(), "FRONTEND_MANIFEST_INVALID"},
      {"extra key inside", signer().signed_manifest(extra_inner.dump()),
       "FRONTEND_MANIFEST_INVALID"},
      {"extra key inside, bad signature", stranger().signed_manifest(extra_inner.dump()),
       "FRONTEND_SIGNATURE_INVALID"},
      {"schema 3", with("schema", 3), "FRONTEND_INCOMPATIBLE"},
      {"other channel", with("channel", "beta"), "FRONTEND_INCOMPATIBLE"},
      {"protocol 2", with("protocolVersion", 2), "FRONTEND_INCOMPATIBLE"},
      {"shell too old", with("minClientVersion", "2.10.0"), "FRONTEND_INCOMPATIBLE"},
      {"shell too new", with("maxClientVersion", "2.3.3"), "FRONTEND_INCOMPATIBLE"},
      {"exact range", signer().signed_manifest([&] {
         // Minimum and maximum both equal the shell's own version, which shows that both ends of
         // the range are inclusive.
         auto m = base();
         m["minClientVersion"] = "2.3.4";
         m["maxClientVersion"] = "2.3.4";
         return m.dump();
       }()),
       ""},
      {"two-part version", with("minClientVersion", "1.0"), "FRONTEND_MANIFEST_INVALID"},
      {"leading zero", with("maxClientVersion", "9.01.0"), "FRONTEND_MANIFEST_INVALID"},
      {"sequence 2^53-1", with("sequence", 9007199254740991ULL), ""},
      {"sequence 2^53", with("sequence", 9007199254740992ULL), "FRONTEND_MANIFEST_INVALID"},
      {"sequence 0", with("sequence", 0), "FRONTEND_MANIFEST_INVALID"},
      {"bytes 64 MiB", with("bytes", 67108864), ""},
      {"bytes over 64 MiB", with("bytes", 67108865), "FRONTEND_MANIFEST_INVALID"},
      {"bytes negative", with("bytes", -1), "FRONTEND_MANIFEST_INVALID"},
      {"text over 16 KiB", signed_release(package, 7) + std::string(16385, ' '),
       "FRONTEND_MANIFEST_INVALID"},
      {"trailing text", signed_release(package, 7) + "x", "FRONTEND_MANIFEST_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_frontend_manifest(trust(), c.text);
    // An accepted manifest becomes the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
  auto wrong_key = trust();
  // A key that is one short counts as a failed signature and must not crash or pass.
  wrong_key.release_key.pop_back();
  EXPECT_EQ(verify_frontend_manifest(wrong_key, signed_release(package, 7)).error(),
            "FRONTEND_SIGNATURE_INVALID");
  auto odd_version = trust();
  // The manifest is fine here and the shell's own version cannot be parsed, so the answer is
  // incompatible and not an invalid manifest.
  odd_version.shell_version = "2.3";
  EXPECT_EQ(verify_frontend_manifest(odd_version, signed_release(package, 7)).error(),
            "FRONTEND_INCOMPATIBLE");
}

TEST(FrontendManifest, VersionsCompareByNumberPart) {
  // 4294967295 is the largest 32-bit value; the list below has 4294967296, which must be refused
  // and not wrap round to 0.
  EXPECT_EQ(parse_version_triple("0.10.4294967295"), (VersionTriple{0, 10, 4294967295u}));
  for (std::string_view bad :
       {"1.2", "1.2.3.4", "01.2.3", "1..3", "1.2.4294967296", "+1.2.3", "1.2.3 ", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version_triple(bad));
  }
  // Minor version 10 ranks above 9, which text order would reverse, and equal versions still count
  // as inside the range.
  EXPECT_TRUE(version_in_range({1, 9, 0}, {1, 10, 0}, {1, 10, 0}));
  EXPECT_FALSE(version_in_range({1, 10, 0}, {2, 0, 0}, {1, 9, 9}));
}

TEST(FrontendManifest, PackageMustMatchLengthAndDigest) {
  const std::string package = page_package("m");
  Manifest m;
  m.bytes = package.size();
  m.sha512 = testing::sha512_base64(package);
  EXPECT_TRUE(check_package_digest(package, m));
  std::string flipped = package;
  // Flipping one bit keeps the length, so only the digest can catch it. The shortened package
  // below has another length and gets the same error.
  flipped[10] ^= 1;
  EXPECT_EQ(check_package_digest(flipped, m).error(), "FRONTEND_HASH_INVALID");
  EXPECT_EQ(check_package_digest(package.substr(1), m).error(), "FRONTEND_HASH_INVALID");
}

TEST(FrontendState, ReadsLeniently) {
  struct Case {
    std::string_view text;
    FrontendState want;
  };
  // FrontendState lists highest, current, previous, pending and attempting in that order. A
  // missing key takes its default and an unknown key is ignored, but a duplicate key, a negative
  // number, a non-object or empty text discards the whole state, not just the bad part.
  const Case cases[] = {
      {R"({"highest":7,"current":5,"previous":null,"pending":7,"attempting":null})",
       {7, 5, std::nullopt, 7, std::nullopt}},
      {R"({"current":3,"other":true})", {0, 3, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"highest":7,"highest":8})", {}},
      {R"({"highest":-1})", {}},
      {R"([1])", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_frontend_state(c.text), c.want);
  }
  // The writer puts out all five keys, with null for an empty slot, and gives exactly the text
  // that the first case above reads.
  EXPECT_EQ(frontend_state_json({7, 5, std::nullopt, 7, std::nullopt}),
            R"({"highest":7,"current":5,"previous":null,"pending":7,"attempting":null})");
}

TEST(FrontendUrl, AttemptRewritesKeepOtherPairs) {
  struct Case {
    std::string_view url;
    std::optional<std::uint64_t> attempt;
    std::string_view want;
  };
  // The page name becomes index.html, the old attempt number gives way to the new one, and other
  // pairs and the fragment stay as written: "a=b+c" is not re-encoded. With nullopt the pair is
  // dropped, and the question mark goes too when no pair is left.
  const Case cases[] = {
      {"quenlark://localhost/quenlark/x.html?lang=en&frontendAttempt=3#/home", 9,
       "quenlark://localhost/quenlark/index.html?lang=en&frontendAttempt=9#/home"},
      {"quenlark://localhost/quenlark/index.html?frontendAttempt=3#/login", std::nullopt,
       "quenlark://localhost/quenlark/index.html#/login"},
      {"http://127.0.0.1:5187/quenlark/?a=b+c", std::nullopt,
       "http://127.0.0.1:5187/quenlark/index.html?a=b+c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(frontend_attempt_url(c.url, c.attempt), c.want);
  }
  struct From {
    std::string_view url;
    std::optional<std::uint64_t> want;
  };
  // The value is form-decoded before it is read: %2B12 turns into +12 and gives 12, while a
  // literal plus stands for a space and is refused. The first pair decides even when it is empty,
  // so the later 4 is not used. 18446744073709551616 is 2^64, one more than the type can hold.
  const From froms[] = {
      {"quenlark://localhost/quenlark/index.html?frontendAttempt=12#/x", 12},
      {"quenlark://localhost/quenlark/index.html?frontendAttempt=%2B12", 12},
      {"quenlark://localhost/quenlark/index.html?frontendAttempt=+12", std::nullopt},
      {"quenlark://localhost/quenlark/index.html?frontendAttempt=&frontendAttempt=4", std::nullopt},
      {"quenlark://localhost/quenlark/index.html?frontendAttempt=18446744073709551616",
       std::nullopt},
      {"quenlark://localhost/quenlark/index.html", std::nullopt},
  };
  for (const auto& c : froms) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(frontend_attempt_from_url(c.url), c.want);
  }
}

// A native host that offers one signed release: the manifest text and the package it writes
// into the store as a download file.
struct Offer {
  std::string manifest;
  std::string package;
  // 32 hex digits in either case are accepted. The refusal cases use 32 characters ending in "g"
  // and a token of only 31 digits.
  std::string token = "0123456789abcdefABCDEF0123456789";
};

class FrontendUpdateTest : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return dir_.path() / "store"; }

  // Each Frontend gets the same installed_ and native_, so what one installs is visible to the
  // next. The state is passed in and not read from the store, which lets a test start from any
  // combination of slots.
  std::shared_ptr<Frontend> make(FrontendState state = {}, DurableWriteOps* ops = nullptr) {
    FrontendOptions o;
    o.store = store();
    o.trust = trust();
    o.installed = installed_;
    o.native = native_;
    o.write_ops = ops;
    // Pauses between tries are counted and not waited for.
    o.sleep = [this](auto) { ++sleeps_; };
    // Left alone when unset, so that the default period of FrontendOptions applies. A test has to
    // set attempt_watch_ before it calls make().
    if (attempt_watch_) o.attempt_watch = *attempt_watch_;
    return std::make_shared<Frontend>(std::move(o), state);
  }

  // A new start of the shell on the same store.
  std::shared_ptr<Frontend> restart(DurableWriteOps* ops = nullptr) {
    // The installed bundle lives in memory and would not survive a real process exit, but
    // installed_ is shared by the whole test and has to be emptied by hand.
    installed_->replace(std::nullopt);
    return make(Frontend::load_start_state(store()), ops);
  }

  // Runs a whole update in a Frontend of its own, as an earlier shell run would, and leaves n
  // pending on disk. It also replaces offer_, so the token returns to its default. ASSERT_EQ ends
  // only this helper, not the calling test.
  void store_release(std::uint64_t n, std::string_view marker) {
    const std::string package = page_package(marker);
    offer_ = {signed_release(package, n), package};
    auto f = make(Frontend::load_start_state(store()));
    ASSERT_EQ(f->run_update_task().value(), json(n));
  }

  // Stores release n and lets its page confirm it at the next start.
  std::shared_ptr<Frontend> store_and_confirm(std::uint64_t n, std::string_view marker) {
    store_release(n, marker);
    auto f = restart();
    // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(f->select_release(0, 0).installed);
    EXPECT_TRUE(f->confirm_attempt(n));
    return f;
  }

  TempDir dir_;
  std::shared_ptr<InstalledFrontend> installed_ = std::make_shared<InstalledFrontend>();
  Offer offer_;
  int sleeps_ = 0;
  std::optional<std::chrono::milliseconds> attempt_watch_;
  // The handler reads offer_ at the time of each call, so assigning offer_ changes what the next
  // update sees without building a new host.
  std::shared_ptr<ScriptedNativeHost> native_ = std::make_shared<ScriptedNativeHost>(
      [this](const std::string& channel, const json&) -> CommandResult {
        if (channel == "native:frontendManifest") return json(offer_.manifest);
        if (channel == "native:frontendPackage") {
          // The file has to be in the store before the token is returned, because the token is all
          // the update task gets to find it by.
          put_file(store() / (offer_.token + ".download"), offer_.package);
          return json(offer_.token);
        }
        return refuse("UNKNOWN_CHANNEL");
      });
};

TEST_F(FrontendUpdateTest, GoodReleaseIsStoredThenInstalledAndServedAtNextStart) {
  store_release(5, "five");
  // The task removes the download once it has taken it over.
  EXPECT_EQ(snapshot(store()).count(offer_.token + ".download"), 0u);
  EXPECT_FALSE(installed_->has_bundle());  // the task never installs
  auto f = restart();
  const Selection s = f->select_release(0, 0);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.release, 5u);
  EXPECT_EQ(served_marker(*installed_), "five");
  EXPECT_TRUE(f->confirm_attempt(5));
  // Confirming has moved 5 from pending to current and emptied the attempting slot, on disk as
  // well as in memory.
  EXPECT_EQ(Frontend::load_start_state(store()),
            (FrontendState{5, 5, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(FrontendUpdateTest, RefusedReleasesLeaveTheStoreUnchanged) {
  store_release(5, "five");
  const std::string good = page_package("six");
  auto manifest_with = [&](const char* key, json value) {
    auto m = manifest_for(good, 6);
    m[key] = value;
    return signer().signed_manifest(m.dump());
  };
  std::string wrong_digest = good;
  // One bit in the middle changes while the length stays right, so this case reaches the digest
  // comparison.
  wrong_digest[wrong_digest.size() / 2] ^= 1;
  struct Case {
    std::string name;
    Offer offer;
    bool asks_package;
    // The older and same version cases answer 5, the release already stored, and do not ask for
    // the package.
    json answer = nullptr;  // null for every run that ended in an error
  };
  // In the unreadable package case the manifest describes the bytes "not gzip" truthfully, so
  // length and digest match and the refusal comes from unpacking. The two token cases ask for the
  // package and then refuse the name they are given.
  const std::vector<Case> cases = {
      {"bad signature", {stranger().signed_manifest(manifest_for(good, 6).dump()), good}, false},
      {"wrong digest", {signed_release(good, 6), wrong_digest}, true},
      {"truncated package", {signed_release(good, 6), good.substr(0, good.size() - 9)}, true},
      {"older version", {signed_release(good, 4), good}, false, 5},
      {"same version", {signed_release(good, 5), good}, false, 5},
      {"other channel", {manifest_with("channel", "beta"), good}, false},
      {"unreadable package",
       {signer().signed_manifest(manifest_for("not gzip", 6).dump()), "not gzip"},
       true},
      {"bad token", {signed_release(good, 6), good, "0123456789abcdef0123456789abcdeg"}, true},
      {"short token", {signed_release(good, 6), good, "0123456789abcdef0123456789abcde"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(store());
    offer_ = c.offer;
    // The host's call list grows over all cases, so only the calls made after this point belong to
    // the current run.
    const auto calls_before = native_->calls().size();
    auto f = make(Frontend::load_start_state(store()));
    EXPECT_EQ(f->run_update_task().value(), c.answer);
    auto after = snapshot(store());
    // A download with a bad token is not ours to read or delete.
    std::erase_if(after, [](const auto& kv) { return kv.first.ends_with(".download"); });
    EXPECT_EQ(after, before);
    bool asked = false;
    const auto calls = native_->calls();
    for (auto i = calls_before; i < calls.size(); ++i) {
      asked = asked || calls[i].channel == "native:frontendPackage";
    }
    EXPECT_EQ(asked, c.asks_package);
    // A refused token leaves its download behind. Without this removal it would be in the next
    // case's "before" but filtered out of its "after".
    std::filesystem::remove(store() / (c.offer.token + ".download"));
  }
}

TEST_F(FrontendUpdateTest, DigestMismatchIsRetriedOnceOtherFailuresNot) {
  const std::string good = page_package("six");
  // The extra byte makes the package differ from its manifest on every try, so the retry fails as
  // well.
  offer_ = {signed_release(good, 6), good + "x"};
  auto f = make();
  EXPECT_EQ(f->run_update_task().value(), json(nullptr));
  EXPECT_EQ(sleeps_, 1);
  int manifests = 0;
  for (const auto& c : native_->calls()) manifests += c.channel == "native:frontendManifest";
  // The retry begins again at the manifest and does not just fetch the package a second time.
  EXPECT_EQ(manifests, 2);

  offer_ = {signed_release(good, 6), good, "short"};
  sleeps_ = 0;
  EXPECT_EQ(make()->run_update_task().value(), json(nullptr));
  // A malformed token is not retried, so no pause was taken.
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(FrontendUpdateTest, TamperedReleaseFileIsRefusedAndForgottenAtSelection) {
  auto f = store_and_confirm(5, "five");
  store_release(6, "six");
  // Flip one byte of the stored package.
  auto path = release_file_path(store(), 6);
  auto bytes = snapshot(store())["6.release"];
  bytes[bytes.size() - 20] ^= 1;
  put_file(path, bytes);
  // Loading checks the stored bytes again, so damage that happens after a good download is still
  // found.
  EXPECT_EQ(f->load_release(6).error(), "FRONTEND_HASH_INVALID");

  f = restart();
  const Selection s = f->select_release(0, 0);
  EXPECT_TRUE(s.installed);
  // Selection passes over the damaged pending release 6 and falls back to the confirmed 5 within
  // the same start.
  EXPECT_EQ(s.release, 5u);
  EXPECT_EQ(served_marker(*installed_), "five");
  EXPECT_EQ(Frontend::load_start_state(store()).pending, std::nullopt);
}

TEST_F(FrontendUpdateTest, ConfirmationMovesTheSlots) {
  struct Case {
    std::string name;
    FrontendState before;
    std::optional<std::uint64_t> page;
    std::string want_error;
    FrontendState after;
  };
  const std::optional<std::uint64_t> none;
  // On confirmation the old current becomes previous: {current 5, previous 4} with 6 on trial
  // gives {current 6, previous 5}, and 4 drops out. When the release on trial was itself the
  // previous one, that slot is emptied so that 6 does not stand in both. A report with the wrong
  // number, or none, during an attempt changes nothing.
  const std::vector<Case> cases = {
      {"confirm with current and previous", {6, 5, 4, 6, 6}, 6, "", {6, 6, 5, none, none}},
      {"confirm with no current", {6, none, 6, none, 6}, 6, "", {6, 6, none, none, none}},
      {"page without number during attempt",
       {6, 5, none, 6, 6},
       none,
       "FRONTEND_ATTEMPT_CHANGED",
       {6, 5, none, 6, 6}},
      {"other number during attempt",
       {6, 5, none, 6, 6},
       5,
       "FRONTEND_ATTEMPT_CHANGED",
       {6, 5, none, 6, 6}},
      {"current page reports", {6, 5, none, none, none}, 5, "", {6, 5, none, none, none}},
      {"unknown page reports",
       {6, 5, none, none, none},
       4,
       "FRONTEND_ATTEMPT_CHANGED",
       {6, 5, none, none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store holds no release files here, so confirmation works from the slots alone.
    auto f = make(c.before);
    auto got = f->confirm_attempt(c.page);
    EXPECT_EQ(got ? std::string() : got.error(), c.want_error);
    EXPECT_EQ(f->state(), c.after);
  }
}

class FakeWatchWindow : public WatchWindow {
 public:
  explicit FakeWatchWindow(int sleeps) : sleeps_left(sleeps) {}
  // Takes no real time. With sleeps_left at 1 the first period runs out and the second call
  // returns false, which ends the watch without a further rollback.
  bool sleep(std::chrono::milliseconds d) override {
    slept.push_back(d);
    return sleeps_left-- > 0;
  }
  bool page_ready() override { return ready; }
  std::optional<std::string> current_url() override { return url; }
  bool navigate(const std::string& to) override {
    navigations.push_back(to);
    // Later current_url() calls must see the new address, as they would in a real window.
    url = to;
    return true;
  }
  void show() override { ++shows; }

  int sleeps_left;
  bool ready = false;
  std::string url;
  std::vector<std::chrono::milliseconds> slept;
  std::vector<std::string> navigations;
  int shows = 0;
};

TEST_F(FrontendUpdateTest, UnconfirmedAttemptRollsBackToTheCurrentRelease) {
  auto f = store_and_confirm(5, "five");
  store_release(6, "six");
  ASSERT_EQ(Frontend::load_start_state(store()).pending, 6u);
  f = restart();
  ASSERT_EQ(f->select_release(0, 0).release, 6u);
  EXPECT_EQ(served_marker(*installed_), "six");

  // The page never reports: the watch erases 6 and tries 5, whose page then confirms.
  FakeWatchWindow window(1);
  window.url = "quenlark://localhost/quenlark/index.html?frontendAttempt=6#/home";
  // The attempt number passed in has to match the one on trial for the watch to act on it.
  frontend_watch_loop(f.get(), window, 1, 6, std::nullopt);
  ASSERT_EQ(window.navigations.size(), 1u);
  // The attempt number changes to 5 and the fragment goes from /home to /login.
  EXPECT_EQ(window.navigations[0],
            "quenlark://localhost/quenlark/index.html?frontendAttempt=5#/login");
  EXPECT_EQ(window.slept[0], std::chrono::seconds(10));
  EXPECT_EQ(served_marker(*installed_), "five");
  // Highest stays at 6 although 6 was given up. Release 5 is current and on trial at once until
  // its page reports.
  EXPECT_EQ(f->state(), (FrontendState{6, 5, std::nullopt, std::nullopt, 5}));
  EXPECT_TRUE(f->confirm_attempt(5));
  // A watch of a confirmed attempt stops without touching anything.
  FakeWatchWindow later(5);
  frontend_watch_loop(f.get(), later, 1, 5, std::nullopt);
  EXPECT_TRUE(later.navigations.empty());
}

TEST_F(FrontendUpdateTest, AGivenWatchPeriodDecidesWhenAnAttemptIsRolledBack) {
  // Has to come before restart(), which copies the period into the new Frontend.
  attempt_watch_ = std::chrono::seconds(30);
  store_release(5, "five");
  auto f = restart();
  // Release 5 is the first one and nothing is confirmed yet, so a rollback has only the built-in
  // page to go to.
  ASSERT_TRUE(f->select_release(0, 0).installed);
  FakeWatchWindow window(1);
  window.url = "quenlark://localhost/quenlark/index.html?frontendAttempt=5#/login";
  frontend_watch_loop(f.get(), window, 1, 5, std::nullopt);
  // Rolled back after the given period; the built-in page then gets its usual 5 s.
  EXPECT_EQ(window.slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(30),
                                                                  std::chrono::seconds(5)}));
  EXPECT_EQ(f->state().attempting, std::nullopt);
}

TEST_F(FrontendUpdateTest, AttemptStillRunningAtExitIsErasedAtNextStart) {
  store_release(5, "five");
  auto f = restart();
  ASSERT_TRUE(f->select_release(0, 0).installed);  // attempting 5, never confirmed
  f = restart();
  // Highest keeps 5 while every other slot is empty, so the selection below has nothing left to
  // try.
  EXPECT_EQ(f->state(), (FrontendState{5, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(f->select_release(0, 0).installed);
  EXPECT_FALSE(installed_->has_bundle());
}

TEST_F(FrontendUpdateTest, NothingLoadableShowsTheBuiltInPageAfterFiveSeconds) {
  FakeWatchWindow window(5);
  // Without a Frontend there is no attempt to watch. One period passes, the window is shown and
  // the loop ends, although the fake would have allowed four more sleeps.
  frontend_watch_loop(nullptr, window, 0, 0, std::nullopt);
  EXPECT_EQ(window.slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}));
  EXPECT_EQ(window.shows, 1);
  FakeWatchWindow ready(5);
  ready.ready = true;
  frontend_watch_loop(nullptr, ready, 0, 0, std::nullopt);
  EXPECT_EQ(ready.shows, 0);
}

TEST_F(FrontendUpdateTest, ApplyingNeedsThePendingReleaseAndNoRunningAttempt) {
  store_release(5, "five");
  auto f = restart();
  // Release 4 is not the pending one. The second call for 5 below is refused for another reason:
  // its attempt is already running.
  EXPECT_EQ(f->begin_attempt(4), false);
  EXPECT_EQ(f->begin_attempt(5), true);
  EXPECT_EQ(f->begin_attempt(5), false);
  f->abandon_attempt(5);
  EXPECT_FALSE(installed_->has_bundle());
  EXPECT_EQ(f->state().attempting, std::nullopt);
}

TEST_F(FrontendUpdateTest, StoringPrunesOldReleasesButNotDownloadsOrPartials) {
  store_release(5, "five");
  const std::string six = page_package("six");
  offer_ = {signed_release(six, 6), six};
  // Built before the extra files are put down, because a start clears away .partial and .download
  // files by itself.
  auto f = make(Frontend::load_start_state(store()));
  // Written while this update runs.
  put_file(store() / "3.release", "old");
  put_file(store() / "abc.download", "x");
  put_file(store() / "state.1-1.partial", "x");
  ASSERT_EQ(f->run_update_task().value(), json(6));
  auto files = snapshot(store());
  EXPECT_FALSE(files.contains("3.release"));
  EXPECT_FALSE(files.contains("5.release"));  // neither current, previous nor pending
  EXPECT_TRUE(files.contains("6.release"));
  EXPECT_TRUE(files.contains("abc.download"));
  EXPECT_TRUE(files.contains("state.1-1.partial"));
}

TEST_F(FrontendUpdateTest, StoringANewerReleaseKeepsTheOneBeingTriedOut) {
  store_and_confirm(5, "five");
  store_release(6, "six");
  auto f = restart();
  // Release 6 is now on trial. Storing 7 takes over the pending slot, so only the attempting slot
  // still protects the file of 6 from pruning.
  ASSERT_EQ(f->begin_attempt(6), true);
  const std::string seven = page_package("seven");
  offer_ = {signed_release(seven, 7), seven};
  ASSERT_EQ(f->run_update_task().value(), json(7));
  EXPECT_TRUE(snapshot(store()).contains("6.release"));
  ASSERT_TRUE(f->confirm_attempt(6));
  EXPECT_EQ(f->state().current, 6u);
  // Confirming is of use only if the file is still there to load at the next start.
  EXPECT_TRUE(f->load_release(6));
}

// Has no base class, so a handler for std::exception does not catch it.
struct SimulatedCrash {};

// The system's writes, stopped dead (as by kill -9) or failed at step `at`.
class FaultyWriteOps : public DurableWriteOps {
 public:
  // Steps count from 0 across all operations: at 4 lets four calls through and hits the fifth.
  // With crash the hit step throws; without it the step reports failure and leaves the disk alone.
  FaultyWriteOps(int at, bool crash) : at_(at), crash_(crash) {}
  int create_new(const std::filesystem::path& p) override {
    return step() ? real().create_new(p) : -1;
  }
  bool write(int h, std::string_view b) override { return step() && real().write(h, b); }
  bool flush(int h) override { return step() && real().flush(h); }
  bool close(int h) override {
    // steps_ is compared before step() advances it, so this picks out the very close that is about
    // to throw.
    if (crash_ && steps_ == at_) real().close(h);  // the kernel closes a killed process's files
    return step() && real().close(h);
  }
  bool replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return step() && real().replace(a, b);
  }
  bool flush_folder(const std::filesystem::path& d) override {
    return step() && real().flush_folder(d);
  }
  void remove(const std::filesystem::path& p) override {
    if (step()) real().remove(p);
  }
  int steps() const { return steps_; }

 private:
  static DurableWriteOps& real() { return system_durable_write_ops(); }
  bool step() {
    // The count matches at_ only once, so cleanup calls that follow a failed step work normally
    // again.
    if (steps_++ != at_) return true;
    if (crash_) throw SimulatedCrash{};
    return false;
  }
  int at_;
  bool crash_;
  int steps_ = 0;
};

TEST_F(FrontendUpdateTest, KillAtAnyWriteStepLeavesAServingRelease) {
  store_and_confirm(5, "five");
  const std::string good = page_package("six");
  offer_ = {signed_release(good, 6), good};
  const auto clean = snapshot(store());
  // Has no upper bound: the loop ends at the first step number that a complete run does not reach.
  for (int at = 0;; ++at) {
    SCOPED_TRACE(at);
    // Puts the store back to release 5 alone, first restoring files that were changed or deleted,
    // then removing those the last round added.
    for (auto& [name, bytes] : clean) put_file(store() / name, bytes);
    for (auto& [name, bytes] : snapshot(store())) {
      if (!clean.contains(name)) std::filesystem::remove(store() / name);
    }
    // Declared outside the inner block because the Frontend keeps a plain pointer to it and has to
    // be destroyed first.
    FaultyWriteOps ops(at, /*crash=*/true);
    bool crashed = false;
    {
      auto f = restart(&ops);
      try {
        f->run_update_task();
        // Selecting and confirming write the state too, so their steps are also interrupted in
        // later rounds.
        auto s = f->select_release(0, 0);
        if (s.installed) (void)f->confirm_attempt(s.release);
      } catch (const SimulatedCrash&) {
        crashed = true;
      }
    }
    // The next start uses the system's own writes on whatever the stopped run left.
    auto f = restart();
    const Selection s = f->select_release(0, 0);
    EXPECT_TRUE(s.installed);
    auto marker = served_marker(*installed_);
    EXPECT_TRUE(marker == "five" || marker == "six") << marker.value_or("(built-in)");
    if (!crashed) {
      // With no interruption the update must have gone through, so still serving 5 would be a
      // failure here.
      EXPECT_EQ(marker, "six");
      break;
    }
  }
}

TEST_F(FrontendUpdateTest, FailedWriteAtAnyStepChangesNothing) {
  store_release(5, "five");
  const std::string good = page_package("six");
  offer_ = {signed_release(good, 6), good};
  const auto clean = snapshot(store());
  for (int at = 0; at < 14; ++at) {
    SCOPED_TRACE(at);
    FaultyWriteOps ops(at, /*crash=*/false);
    auto f = restart(&ops);
    const FrontendState before = f->state();
    auto answer = f->run_update_task();
    if (answer.value() == json(6)) break;  // every step passed
    // The state in memory must hold still as well, or it would run ahead of the state file.
    EXPECT_EQ(f->state(), before);
    auto after = snapshot(store());
    // A release file written before the state failed may stay; the state never moved.
    after.erase("6.release");
    // Equality also shows that no partial or download file stays behind after a failed step.
    EXPECT_EQ(after, clean);
  }
}

TEST(FrontendStore, DurableWriteUsesAFreshPartialName) {
  // The extension gives way to the two numbers and .partial, so 7.release with 42 and 3 becomes
  // 7.42-3.partial in the same folder.
  EXPECT_EQ(partial_path("/s/7.release", 42, 3), std::filesystem::path("/s/7.42-3.partial"));
  EXPECT_EQ(partial_path("/s/state.json", 42, 0), std::filesystem::path("/s/state.42-0.partial"));
  TempDir dir;
  const std::string_view slices[] = {"ab", "", "cd"};
  ASSERT_TRUE(write_file_durably(system_durable_write_ops(), dir.path() / "f.bin", slices));
  // The slices are joined in order and the empty one adds nothing. f.bin is the only entry, so the
  // partial file is gone after the write.
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"f.bin", "abcd"}}));
  // The file holds 4 bytes and 3 are given, which is a length error; a missing file has an error
  // of its own.
  EXPECT_EQ(read_frontend_file(dir.path() / "f.bin", 3).error(), "FRONTEND_LENGTH_INVALID");
  EXPECT_EQ(read_frontend_file(dir.path() / "none", 3).error(), "FRONTEND_READ_FAILED");
}

TEST_F(FrontendUpdateTest, AStartReclaimsWhatAKilledWriteLeftBehind) {
  store_and_confirm(5, "five");
  const std::string six = page_package("six");
  offer_ = {signed_release(six, 6), six};
  {
    FaultyWriteOps ops(4, /*crash=*/true);  // killed at the flush, the whole package written
    auto f = restart(&ops);
    EXPECT_THROW(f->run_update_task(), SimulatedCrash);
  }
  put_file(store() / "abc.download", "x");
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : snapshot(store())) {
      if (name.ends_with(".partial") || name.ends_with(".download")) names.push_back(name);
    }
    return names;
  };
  // These are the partial file of release 6 and abc.download. The update's own download was
  // already deleted when the write was stopped.
  ASSERT_EQ(leftovers().size(), 2u);
  auto f = restart();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(f->select_release(0, 0).installed);
  // The cleanup goes by kind of file and leaves the confirmed release in place.
  EXPECT_TRUE(snapshot(store()).contains("5.release"));
}

}  // namespace
}  // namespace shell
