/*
 * Tests how a release package is read, how its files are served and what headers they get, in
 * three layers. The first builds gzip packages, good and broken, and compares the reader's result
 * code. The second checks asset lookup and the rewriting of headers and script policy on their
 * own. The third starts the whole shell on a FakeHost and requests pages through it. Releases are
 * swapped through the shared InstalledFrontend slot, so a replaced release shows in later requests
 * without a restart.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop_common/testing/temp_dir.h"
#include "shell/src/bridge/commands.h"
#include "shell/src/frontend/frontend_assets.h"
#include "shell/src/frontend/frontend_package.h"
#include "shell/src/tests/fake_host.h"
#include "shell/src/tests/release_package.h"
#include "shell/src/window/app.h"
#include "shell/src/window/flavour.h"
#include "shell/src/window/setup.h"
#include "shell/src/window/startup.h"

namespace shell {
namespace {

using testing::content_of;
using testing::gzip;
using testing::le32;
using testing::make_package;
using testing::package_content;
using testing::PackageFile;
using testing::release_files;

std::string code_of(const std::expected<FrontendBundle, ErrorCode>& r) {
  return r ? "ok" : r.error();
}

// A gzip stream with one byte changed at `pos` from its end.
std::string altered(std::string gz, std::size_t from_end) {
  // from_end is 1 for the last byte and must not exceed the size. A gzip stream ends in four
  // checksum bytes and four length bytes, so 8 hits the checksum and 4 the length; XOR with a
  // non-zero value always changes the byte.
  gz[gz.size() - from_end] = static_cast<char>(gz[gz.size() - from_end] ^ 0x5A);
  return gz;
}

// A release whose index has the two required pages followed by `extra` (raw JSON text of
// further entries) and whose files are exactly those pages and `payload`.
std::string with_entries(std::string_view extra, std::string_view payload) {
  // extra must start with a comma when it isn't empty, since it is pasted between the second entry
  // and the closing bracket. Writing raw text allows JSON that a serializer wouldn't give, such as
  // a repeated key. The index holds no offsets: the files' bytes follow one another in entry
  // order.
  const auto base = release_files();
  std::string index = R"([{"path":"index.html","bytes":)" + std::to_string(base[0].bytes.size()) +
                      R"(},{"path":"diagnostics.html","bytes":)" +
                      std::to_string(base[1].bytes.size()) + "}" + std::string(extra) + "]";
  return gzip(package_content(index, base[0].bytes + base[1].bytes + std::string(payload)));
}

TEST(ReleasePackage, GoodPackageIsIndexedInPlace) {
  // Covers an empty file, a non-ASCII name and bytes with a zero; the length 3 is given because a
  // plain literal would end at its first zero. LOGO.MAP passes because the source-map rule looks
  // at lower case only.
  auto files = release_files({{"assets/app.js", "console.log(1)"},
                              {"empty.txt", ""},
                              {"fonts/Ünï.woff2", std::string("\0\1\2", 3)},
                              {"LOGO.MAP", "not a source map"}});
  const std::string content = content_of(files);
  auto bundle = read_release_package(gzip(content));
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->content(), content);
  EXPECT_EQ(bundle->file_count(), files.size());
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto bytes = bundle->file("/quenlark/" + f.path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, f.bytes);
    // Files are ranges of the one buffer, never copies.
    EXPECT_GE(bytes->data(), bundle->content().data());
    EXPECT_LE(bytes->data() + bytes->size(), bundle->content().data() + content.size());
  }
  // Lookup is by exact case and needs the full path with its prefix; a folder doesn't stand for
  // its index page at this level.
  EXPECT_FALSE(bundle->file("/quenlark/INDEX.html"));
  EXPECT_FALSE(bundle->file("index.html"));
  EXPECT_FALSE(bundle->file("/quenlark/"));
}

TEST(ReleasePackage, MalformedPackagesAreRefused) {
  const std::string good = make_package(release_files());
  const std::string raw_deflate = [&] {
    // A zlib stream of the same content: not gzip.
    uLongf n = compressBound(static_cast<uLong>(content_of(release_files()).size()));
    std::string out(n, '\0');
    const std::string c = content_of(release_files());
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(c.data()),
             static_cast<uLong>(c.size()));
    // compress sets n to the size it really wrote; the buffer had the worst-case size from
    // compressBound.
    out.resize(n);
    return out;
  }();
  // One byte over the limit. The expected length error, rather than an index error, shows that the
  // size is judged before the text is parsed.
  const std::string big_index = std::string(kMaxPackageIndexBytes + 1, ' ');
  struct Case {
    std::string name;
    std::string package;
    std::string want;
  };
  // Rows go from the outside in: the gzip stream, the index length, the index text, its entries,
  // then ranges and names. Cutting 6 bytes leaves 2 of the 8 trailer bytes. The row claiming 10
  // index bytes has only 2. The overflow row uses 18446744073709551615, the largest 64-bit value:
  // added to an offset it would wrap around to one less than that offset and look in range, so the
  // sum can't be trusted unchecked.
  const std::vector<Case> cases = {
      {"empty", "", "FRONTEND_READ_FAILED"},
      {"not gzip", "<!doctype html>", "FRONTEND_READ_FAILED"},
      {"zlib instead of gzip", raw_deflate, "FRONTEND_READ_FAILED"},
      {"cut short", good.substr(0, good.size() - 6), "FRONTEND_READ_FAILED"},
      {"checksum altered", altered(good, 8), "FRONTEND_READ_FAILED"},
      {"length altered", altered(good, 4), "FRONTEND_READ_FAILED"},
      {"deflate data altered", altered(good, good.size() / 2), "FRONTEND_READ_FAILED"},
      {"bytes after the stream", good + "x", "FRONTEND_READ_FAILED"},
      {"two streams", good + good, "FRONTEND_READ_FAILED"},
      {"three bytes", gzip("abc"), "FRONTEND_LENGTH_INVALID"},
      {"index longer than content", gzip(le32(10) + "[]"), "FRONTEND_LENGTH_INVALID"},
      {"index over 1 MiB", gzip(package_content(big_index, "")), "FRONTEND_LENGTH_INVALID"},
      {"index length 0xFFFFFFFF", gzip(le32(0xFFFFFFFF) + "[]"), "FRONTEND_LENGTH_INVALID"},
      {"empty index", gzip(package_content("", "")), "FRONTEND_INDEX_INVALID"},
      {"index an object", gzip(package_content("{}", "")), "FRONTEND_INDEX_INVALID"},
      {"index null", gzip(package_content("null", "")), "FRONTEND_INDEX_INVALID"},
      {"trailing text", gzip(package_content("[] x", "")), "FRONTEND_INDEX_INVALID"},
      {"byte-order mark", gzip(package_content("\xEF\xBB\xBF[]", "")), "FRONTEND_INDEX_INVALID"},
      {"deep nesting", gzip(package_content(std::string(200000, '['), "")),
       "FRONTEND_INDEX_INVALID"},
      {"entry not an object", with_entries(R"(,["a",1])", ""), "FRONTEND_INDEX_INVALID"},
      {"path missing", with_entries(R"(,{"bytes":0})", ""), "FRONTEND_INDEX_INVALID"},
      {"bytes missing", with_entries(R"(,{"path":"a"})", ""), "FRONTEND_INDEX_INVALID"},
      {"path a number", with_entries(R"(,{"path":1,"bytes":0})", ""), "FRONTEND_INDEX_INVALID"},
      {"bytes a string", with_entries(R"(,{"path":"a","bytes":"1"})", "x"),
       "FRONTEND_INDEX_INVALID"},
      {"bytes negative", with_entries(R"(,{"path":"a","bytes":-1})", ""), "FRONTEND_INDEX_INVALID"},
      {"bytes fractional", with_entries(R"(,{"path":"a","bytes":1.5})", "x"),
       "FRONTEND_INDEX_INVALID"},
      {"bytes in exponent form", with_entries(R"(,{"path":"a","bytes":1e0})", "x"),
       "FRONTEND_INDEX_INVALID"},
      {"repeated key", with_entries(R"(,{"path":"a","path":"b","bytes":0})", ""),
       "FRONTEND_INDEX_INVALID"},
      {"repeated key in an ignored value",
       with_entries(R"(,{"path":"a","bytes":0,"x":{"k":1,"k":2}})", ""), "FRONTEND_INDEX_INVALID"},
      {"range beyond content", with_entries(R"(,{"path":"a","bytes":2})", "x"),
       "FRONTEND_INDEX_INVALID"},
      {"range overflowing", with_entries(R"(,{"path":"a","bytes":18446744073709551615})", "x"),
       "FRONTEND_INDEX_INVALID"},
      {"bytes above 64 bits", with_entries(R"(,{"path":"a","bytes":18446744073709551616})", "x"),
       "FRONTEND_INDEX_INVALID"},
      {"same path twice", with_entries(R"(,{"path":"index.html","bytes":0})", ""),
       "FRONTEND_INDEX_INVALID"},
      {"stray byte after the last file", with_entries("", "x"), "FRONTEND_INDEX_INVALID"},
      {"no diagnostics.html", make_package({{"index.html", "i"}, {"Diagnostics.html", "d"}}),
       "FRONTEND_INDEX_INVALID"},
      {"no index.html", make_package({{"diagnostics.html", "d"}, {"app/index.html", "i"}}),
       "FRONTEND_INDEX_INVALID"},
      // Entries are checked in order: an earlier range or duplicate error wins over a later
      // path, the path comes first within one entry, and the index's shape before any entry.
      {"duplicate before a bad path",
       with_entries(R"(,{"path":"index.html","bytes":0},{"path":"../a","bytes":0})", ""),
       "FRONTEND_INDEX_INVALID"},
      {"bad path with a bad range", with_entries(R"(,{"path":"../a","bytes":9})", ""),
       "FRONTEND_PATH_INVALID"},
      {"bad path before a bad entry", with_entries(R"(,{"path":"../a","bytes":0},{})", ""),
       "FRONTEND_INDEX_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(read_release_package(c.package)), c.want);
  }
}

TEST(ReleasePackage, PathRules) {
  struct Case {
    std::string path;
    bool valid;
  };
  // Dots are refused only as a whole segment, so a..b and .well-known/x pass while a/../b doesn't.
  // The .map ending is matched in lower case only. The rows with %, ?, #, a colon, a backslash or
  // a control character are all refused. The embedded zero needs an explicit length of 3 to reach
  // the checker.
  const std::vector<Case> cases = {
      {"about.html", true},
      {"assets/app.js", true},
      {"a.MAP", true},
      {"café/crème.css", true},
      {"日本/語.js", true},
      {"a..b", true},
      {".well-known/x", true},
      {std::string(kMaxPackagePathBytes, 'a'), true},
      {std::string(kMaxPackagePathBytes + 1, 'a'), false},
      {"", false},
      {"app.js.map", false},
      {".map", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"../a", false},
      {"a/..", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a%2e", false},
      {"a%", false},
      {"a?b", false},
      {"a#b", false},
      {"c:x", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7F", false},
      {"a\xC2\x85", false},  // U+0085, a C1 control
      {"a\xC2\x9F", false},
      {"a\xC2\xA0", true},  // U+00A0, the first character after them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_valid_release_path(c.path), c.valid);
    // The same path in a package: refused as a path, or read.
    auto files = release_files({{c.path, "x"}});
    // A rejected path must give the path error from the reader too, so the two checks can't drift
    // apart.
    EXPECT_EQ(code_of(read_release_package(make_package(files))),
              c.valid ? "ok" : "FRONTEND_PATH_INVALID");
  }
}

TEST(ReleasePackage, IndexLimits) {
  // An index of exactly 1 MiB (padded with whitespace, which the JSON allows around the array).
  std::string index = testing::index_of(release_files());
  index.resize(kMaxPackageIndexBytes, ' ');
  const auto base = release_files();
  EXPECT_EQ(
      code_of(read_release_package(gzip(package_content(index, base[0].bytes + base[1].bytes)))),
      "ok");

  // 8,192 entries pass, 8,193 do not.
  auto many = release_files();
  while (many.size() < kMaxPackageEntries) many.push_back({"f" + std::to_string(many.size()), ""});
  // The limit includes the two required pages: the loop starts at two files, adds f2, f3 and so
  // on, and stops at the limit. Empty files keep the content small.
  EXPECT_EQ(code_of(read_release_package(make_package(many))), "ok");
  many.push_back({"one-more", ""});
  EXPECT_EQ(code_of(read_release_package(make_package(many))), "FRONTEND_INDEX_INVALID");

  // An entry's other keys are ignored.
  EXPECT_EQ(code_of(read_release_package(
                with_entries(R"(,{"path":"a","bytes":1,"sha":"x","n":[1,{}]})", "x"))),
            "ok");
}

TEST(ReleasePackage, ContentLimitIsExact) {
  // A release filling the content limit to the byte: the required pages, then one file of
  // zeros to the end.
  auto sized = [](std::size_t total) {
    auto files = release_files({{"big.bin", ""}});
    const std::size_t small = content_of(files).size();
    // The index grows by the digits of the big file's length.
    std::size_t big = total - small;
    // The real length takes more digits than the 0 it replaces, and each extra digit costs one
    // byte of the file. With small 200 and total 5,000,200, big starts at 5,000,000, loses 6 and
    // becomes 4,999,994; the index grows by 6, so 206 + 4,999,994 is 5,000,200 again.
    big -= std::to_string(big).size() - 1;
    files.back().bytes = std::string();
    std::string index = testing::index_of(files);
    // big.bin is the last entry, so the last match is its own; 9 is the length of the text being
    // replaced.
    index.replace(index.rfind("\"bytes\":0"), 9, "\"bytes\":" + std::to_string(big));
    const std::string prefix = package_content(index, files[0].bytes + files[1].bytes);
    // Would catch a total for which taking off the digits makes the number one digit shorter, such
    // as 1,000,000 falling to 999,994.
    EXPECT_EQ(prefix.size() + big, total);
    return testing::gzip_with_zeros(prefix, big);
  };
  EXPECT_EQ(code_of(read_release_package(sized(kMaxPackageContentBytes))), "ok");
  EXPECT_EQ(code_of(read_release_package(sized(kMaxPackageContentBytes + 1))),
            "FRONTEND_LENGTH_INVALID");
  // So is a package larger than any download may be.
  EXPECT_EQ(code_of(read_release_package(std::string(kMaxPackageBytes + 1, '\x1f'))),
            "FRONTEND_LENGTH_INVALID");
}

// --- serving ------------------------------------------------------------------------------

constexpr Asset kBuiltIn[] = {
    {"/quenlark/index.html", "text/html", "built-in index"},
    {"/quenlark/only-built-in.js", "text/javascript", "built-in script"},
    {"/quenlark", "text/plain", "no slash"},
    {"/icon.png", "image/png", "icon"},
};

// Throws because ASSERT macros need a function returning void. The files given must form a valid
// package, as a refusal here is a mistake in the test.
FrontendBundle bundle_of(std::vector<PackageFile> files) {
  auto b = read_release_package(make_package(files));
  if (!b) throw std::runtime_error(b.error());
  return std::move(*b);
}

TEST(FrontendAssets, PagePathsComeFromTheInstalledRelease) {
  auto installed = std::make_shared<InstalledFrontend>();
  FrontendAssets assets(std::make_shared<EmbeddedAssets>(kBuiltIn), installed);
  auto answer = [&](std::string_view key) -> std::string {
    auto f = assets.get(key);
    // Joins type and bytes, so an empty file ("text/css ") differs from a missing one ("none").
    return f ? f->mime_type + " " + f->bytes : "none";
  };
  struct Case {
    std::string key;
    std::string without_release;
    std::string with_release;
  };
  const std::vector<Case> cases = {
      {"/quenlark/index.html", "text/html built-in index",
       "text/html <!doctype html><title>release</title>"},
      {"/quenlark/only-built-in.js", "text/javascript built-in script", "none"},
      {"/quenlark/assets/app.js", "none", "text/javascript release script"},
      {"/quenlark/empty.css", "none", "text/css "},
      {"/quenlark/", "none", "none"},
      {"/quenlark", "text/plain no slash", "text/plain no slash"},
      {"/icon.png", "image/png icon", "image/png icon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(answer(c.key), c.without_release);
  }
  installed->replace(
      bundle_of(release_files({{"assets/app.js", "release script"}, {"empty.css", ""}})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(answer(c.key), c.with_release);
  }
  installed->replace(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(answer(c.key), c.without_release);
  }
}

// A reader keeps what it copied while a writer swaps releases under it.
TEST(FrontendAssets, ReplacingWhileServingKeepsAnswersWhole) {
  auto installed = std::make_shared<InstalledFrontend>();
  FrontendAssets assets(std::make_shared<EmbeddedAssets>(kBuiltIn), installed);
  // Different letters and lengths, so bytes mixed from two releases, or a cut-off answer, equal
  // neither string.
  const std::string a(100000, 'a');
  const std::string b(70000, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      installed->replace(bundle_of(release_files({{"x.js", i % 2 ? a : b}})));
      if (i % 5 == 0) installed->replace(std::nullopt);
    }
  });
  int served = 0;
  while (served < 300) {
    auto f = assets.get("/quenlark/x.js");
    // Misses are expected while the slot is empty, since the build has no x.js; they aren't
    // counted, so the loop needs 300 found answers.
    if (!f) continue;
    ++served;
    // Compared after the writer may have replaced the release, so f has to keep its bytes valid on
    // its own.
    ASSERT_TRUE(f->bytes == a || f->bytes == b);
  }
  stop = true;
  writer.join();
}

TEST(FrontendAssets, HardenedHeaders) {
  using Headers = HeaderList;
  struct Case {
    std::string name;
    Headers in;
    Headers want;
  };
  // Header names match in any case; every Cache-Control is dropped and a single no-store is
  // appended at the end. Only the first policy is rewritten, and one with a byte above 126 is left
  // as it is. The double space before style-src comes from splitting at semicolons: an untouched
  // directive keeps its leading space and the parts are joined with a semicolon and a space, while
  // script-src is trimmed and rebuilt.
  const std::vector<Case> cases = {
      {"no policy",
       {{"X-Content-Type-Options", "nosniff"}},
       {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}},
      {"every cache header replaced",
       {{"cache-control", "max-age=60"}, {"Cache-Control", "no-cache"}},
       {{"Cache-Control", "no-store"}}},
      {"unsafe-inline leaves script-src",
       {{"Content-Security-Policy", "script-src 'self' 'unsafe-inline'"}},
       {{"Content-Security-Policy", "script-src 'self'"}, {"Cache-Control", "no-store"}}},
      {"other directives keep their space",
       {{"Content-Security-Policy",
         "default-src 'self'; script-src 'self' 'unsafe-inline' https://c.test; style-src "
         "'unsafe-inline'"}},
       {{"Content-Security-Policy",
         "default-src 'self'; script-src 'self' https://c.test;  style-src 'unsafe-inline'"},
        {"Cache-Control", "no-store"}}},
      {"no script-src",
       {{"content-security-policy", "a b; c d"}},
       {{"content-security-policy", "a b;  c d"}, {"Cache-Control", "no-store"}}},
      {"byte above 126",
       {{"Content-Security-Policy", "script-src 'unsafe-inline' caf\xC3\xA9"}},
       {{"Content-Security-Policy", "script-src 'unsafe-inline' caf\xC3\xA9"},
        {"Cache-Control", "no-store"}}},
      {"only the first policy",
       {{"Content-Security-Policy", "script-src 'unsafe-inline'"},
        {"Content-Security-Policy", "script-src 'unsafe-inline'"}},
       {{"Content-Security-Policy", "script-src"},
        {"Content-Security-Policy", "script-src 'unsafe-inline'"},
        {"Cache-Control", "no-store"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = c.in;
    harden_frontend_response(h);
    EXPECT_EQ(h, c.want);
  }
}

TEST(FrontendAssets, ScriptPolicyRewrite) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The directive name has to be followed by a space, so the row with a tab there is unchanged,
  // yet tabs do separate the values after it. 'unsafe-inline' is removed only as a whole,
  // lower-case token. script-src-elem is another directive and stays. A trailing semicolon makes
  // an empty last part, hence "script-src; ". The byte 0x7F is 127, above 126, so that policy
  // isn't touched.
  const std::vector<Case> cases = {
      {"script-src 'unsafe-inline';", "script-src; "},
      {"  script-src  'self'\t'unsafe-inline'  https://a ", "script-src 'self' https://a"},
      {"script-src\t'self' 'unsafe-inline'", "script-src\t'self' 'unsafe-inline'"},
      {"script-src", "script-src"},
      {"script-src 'UNSAFE-INLINE' 'unsafe-inline'x",
       "script-src 'UNSAFE-INLINE' 'unsafe-inline'x"},
      {"script-src-elem 'unsafe-inline'", "script-src-elem 'unsafe-inline'"},
      {"a;;b", "a; ; b"},
      {"", ""},
      {"script-src 'unsafe-inline'\x7F", "script-src 'unsafe-inline'\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(harden_script_policy(c.in), c.want);
  }
}

// --- the shell ------------------------------------------------------------------------------

// The shell started on a FakeHost, with a release key built in; the test reaches the
// installed-release slot that start-up hands the setup.
class RunningShell {
 public:
  explicit RunningShell(std::string_view identifier, std::vector<std::string> extra_args = {}) {
    // A closure owning a unique_ptr couldn't be copied; the shared_ptr around it makes the factory
    // below copyable.
    auto fake =
        std::make_shared<std::unique_ptr<testing::FakeHost>>(std::make_unique<testing::FakeHost>());
    // Taken before make_host moves ownership to the shell; valid only while the run lasts.
    host_ = fake->get();
    StartupParts parts;
    parts.build_context = [id = std::string(identifier)] {
      return make_context(id, kBuiltIn, "png");
    };
    parts.make_host = [fake](const ui::HostIdentity&) -> ui::HostResult<std::unique_ptr<ui::Host>> {
      return std::move(*fake);
    };
    parts.setup = [this](App& app, SetupOptions options) {
      // Read before options is moved into setup_shell. Stays null when start-up offers no updates,
      // which the last test relies on.
      if (options.frontend_update) installed = options.frontend_update->installed;
      auto st = setup_shell(app, std::move(options));
      setup_ok_ = st.has_value();
      // Signals after setup_ok_ and installed are set; the constructor waits for it, so the test
      // reads both without a lock.
      ready_.set_value();
      return st;
    };
    // 384 is a multiple of 3, as base64 below needs, and gives 512 characters without padding.
    key_base64_ = base64(std::string(384, '\x5C'));
    parts.release_key_base64 = key_base64_;
    std::vector<std::string> argv{"/opt/quenlark/quenlark_desktop"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // FakeHost::run blocks until an exit code arrives, so the shell gets a thread of its own.
    runner_ = std::thread([parts = std::move(parts), argv] { run_shell_main(argv, parts); });
    ready_.get_future().wait();
  }
  ~RunningShell() {
    // A failed setup ends the run (and its host) by itself.
    if (setup_ok_) host_->exit(0);
    runner_.join();
  }
  bool started() const { return setup_ok_; }

  // A page request of the main window, answered as the webview backend does.
  ui::SchemeResponse get(std::string_view path) {
    return host_->request_page("main", std::string(kPageOrigin) + std::string(path));
  }

  std::shared_ptr<InstalledFrontend> installed;

 private:
  static std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Takes whole groups of three bytes; a remainder would be dropped, so the length must be a
    // multiple of 3.
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
      const std::uint32_t v =
          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
          static_cast<unsigned char>(bytes[i + 2]);
      // Cuts the 24 bits into four 6-bit indexes, highest first: "Man" gives 19, 22, 5 and 46,
      // which is "TWFu".
      for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    return out;
  }

  // Setup makes its data root under the configuration folder: a folder of the test's own.
  TempDir config_;
  // Declared after config_, whose path it needs, and built before the constructor body starts the
  // shell thread.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  ScopedEnv appdata_{"APPDATA", ""};
  testing::FakeHost* host_ = nullptr;
  std::string key_base64_;
  std::promise<void> ready_;
  bool setup_ok_ = false;
  std::thread runner_;
};

// The directive of `policy` that begins with `name` and a space, leading space skipped.
std::string directive(std::string_view policy, std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = policy.find(';', start);
    std::string_view piece =
        policy.substr(start, semi == std::string_view::npos ? semi : semi - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    // The added space keeps script-src from matching script-src-elem. A directive with no values
    // isn't found either and gives an empty string.
    if (piece.starts_with(std::string(name) + " ")) return std::string(piece);
    if (semi == std::string_view::npos) return "";
    start = semi + 1;
  }
}

std::string header(const ui::SchemeResponse& r, std::string_view name) {
  std::string out;
  for (const auto& [n, v] : r.headers) {
    // Repeated headers are joined with a bar, so a second Cache-Control would show up as
    // "no-store|no-store" and fail the comparison. The name is matched in exact case.
    if (n == name) out += (out.empty() ? "" : "|") + v;
  }
  return out;
}

TEST(FrontendServing, InstalledReleaseIsServedWithHardenedHeaders) {
  RunningShell shell(kProductionIdentifier);
  ASSERT_TRUE(shell.installed);
  ASSERT_TRUE(shell.started());
  const std::string policy = content_security_policy(built_csp_origins());
  const std::string hardened = harden_script_policy(policy);
  // Scripts lose 'unsafe-inline'; styles keep theirs.
  ASSERT_NE(directive(policy, "script-src").find("'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(directive(hardened, "script-src").find("'unsafe-inline'"), std::string::npos);
  EXPECT_NE(directive(hardened, "style-src").find("'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(directive(hardened, "default-src"), "default-src 'self'");

  // Nothing is installed yet, but the hardened headers already apply: they don't wait for a
  // release to be present.
  auto built_in = shell.get("/quenlark/index.html");
  EXPECT_EQ(built_in.status, 200);
  EXPECT_EQ(built_in.body, "built-in index");
  EXPECT_EQ(header(built_in, "Cache-Control"), "no-store");
  EXPECT_EQ(header(built_in, "Content-Security-Policy"), hardened);

  shell.installed->replace(
      bundle_of(release_files({{"assets/app.js", "release()"}, {"fonts/Ünï 1.woff2", "font"}})));
  struct Case {
    std::string path;
    int status;
    std::string mime;
    std::string body;
  };
  // The query and fragment play no part in the lookup, and names are percent-decoded: %C3%9C is
  // the UTF-8 form of Ü, and %2f counts as a slash. /quenlark/ gets index.html here, though
  // FrontendAssets itself finds nothing under that key. A lone % is not found, and neither is a
  // path with encoded dot segments, even one that would lead back to index.html.
  const std::vector<Case> cases = {
      {"/quenlark/index.html?frontendAttempt=3#/login", 200, "text/html",
       "<!doctype html><title>release</title>"},
      {"/quenlark/", 200, "text/html", "<!doctype html><title>release</title>"},
      {"/quenlark/assets/app.js", 200, "text/javascript", "release()"},
      {"/quenlark/diagnostics.html", 200, "text/html", "<!doctype html><title>diag</title>"},
      {"/quenlark/only-built-in.js", 404, "text/plain", "not found"},
      // The webview asks for a file by its name percent-encoded.
      {"/quenlark/fonts/%C3%9Cn%C3%AF%201.woff2", 200, "font/woff2", "font"},
      {"/quenlark/assets%2fapp.js", 200, "text/javascript", "release()"},
      {"/quenlark/assets/app.js%", 404, "text/plain", "not found"},
      {"/quenlark/%2e%2e/quenlark/index.html", 404, "text/plain", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = shell.get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.mime_type, c.mime);
    EXPECT_EQ(r.body, c.body);
    // Error answers must not be stored either; the policy and nosniff are checked on found files
    // only.
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Content-Security-Policy"), hardened);
      EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    }
  }

  shell.installed->replace(std::nullopt);
  EXPECT_EQ(shell.get("/quenlark/index.html").body, "built-in index");
  EXPECT_EQ(shell.get("/quenlark/only-built-in.js").body, "built-in script");
}

// Without signed updates the pages are served as built, with the build's own headers.
TEST(FrontendServing, BuiltInPagesAsBuiltWithoutUpdates) {
  struct Case {
    std::string_view identifier;
    std::vector<std::string> args;
  };
  // The production identifier alone would offer updates, as the test above shows; with
  // --validate-renderer it doesn't.
  const std::vector<Case> cases = {
      {kDevIdentifier, {}},
      {kSourceIdentifier, {}},
      {kProductionIdentifier, {"--validate-renderer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    RunningShell shell(c.identifier, c.args);
    ASSERT_TRUE(shell.started());
    EXPECT_FALSE(shell.installed);
    auto r = shell.get("/quenlark/index.html");
    EXPECT_EQ(r.body, "built-in index");
    // The build's own value is no-cache, where the hardened answers above have no-store.
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(r, "Content-Security-Policy"), content_security_policy(built_csp_origins()));
  }
}

}  // namespace
}  // namespace shell
