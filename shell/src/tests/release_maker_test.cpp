// The release maker's output, signed with a key made here, passes every check the shell makes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop_common/testing/temp_dir.h"
#include "shell/src/frontend/frontend_package.h"
#include "shell/src/frontend/frontend_store.h"

#ifdef QUENLARK_RELEASE_MAKER

namespace shell {
namespace {

// Binary mode keeps the gzip bytes and the signed text exactly as they are on disk. A file that
// cannot be opened reads as an empty string, so a missing output shows up in a later check.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream closes at the end of its statement, so the file is complete before the
// release maker runs.
void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Returns the raw status of std::system, which is not the plain exit code on POSIX, so callers
// compare it with 0 and nothing else.
int run(const std::string& command) { return std::system(command.c_str()); }

// A fresh signing key in `dir`; its path.
std::filesystem::path make_key(const TempDir& dir) {
  const auto key = dir.path() / "key.pem";
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns a path. If openssl fails, the test goes on and fails again at the tool.
  EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out '" +
                key.string() + "' 2>/dev/null"),
            0);
  return key;
}

TEST(ReleaseMaker, PacksAndSignsAReleaseTheShellAccepts) {
  TempDir dir;
  const auto key = make_key(dir);
  const auto dist = dir.path() / "dist";
  put(dist / "index.html", "<!doctype html><p id=marker>seven</p>");
  put(dist / "diagnostics.html", "<!doctype html>");
  put(dist / "assets" / "app.js", "console.log(1)");
  // The source map is here to be left out: the lookup near the end must not find it in the
  // package.
  put(dist / "assets" / "app.js.map", "{}");
  const std::string tool = QUENLARK_RELEASE_MAKER;
  ASSERT_EQ(run(tool + " public-key --key '" + key.string() + "' > '" +
                (dir.path() / "pub.txt").string() + "'"),
            0);
  ASSERT_EQ(run(tool + " pack --dist '" + dist.string() + "' --key '" + key.string() +
                "' --sequence 7 --min-client 1.0.0 --max-client 1.2.0 --out '" +
                dir.path().string() + "'"),
            0);
  std::string pub = read_all(dir.path() / "pub.txt");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  // A 3072-bit modulus is 384 bytes, and base64 turns each 3 bytes into 4 characters: 384 / 3 * 4
  // = 512, with no padding.
  EXPECT_EQ(pub.size(), 512u);
  auto modulus = decode_base64_strict(pub);
  ASSERT_TRUE(modulus);
  // Version 1.1.0 lies inside the packed range of 1.0.0 to 1.2.0.
  const ReleaseTrust trust{*modulus, "prod", "1.1.0"};
  const auto out = dir.path() / "frontend-release";
  auto manifest = verify_frontend_manifest(trust, read_all(out / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->sequence, 7u);
  const std::string package = read_all(out / "package.gz");
  EXPECT_TRUE(check_package_digest(package, *manifest));
  auto bundle = read_release_package(package);
  ASSERT_TRUE(bundle) << bundle.error();
  // Files are packed from the root of dist but looked up under /quenlark/.
  EXPECT_EQ(bundle->file("/quenlark/index.html"), "<!doctype html><p id=marker>seven</p>");
  EXPECT_EQ(bundle->file("/quenlark/assets/app.js"), "console.log(1)");
  EXPECT_FALSE(bundle->file("/quenlark/assets/app.js.map"));
  // The same signed manifest is refused for client 1.3.0, which is above the maximum of 1.2.0.
  EXPECT_EQ(verify_frontend_manifest({*modulus, "prod", "1.3.0"}, read_all(out / "manifest.json"))
                .error(),
            "FRONTEND_INCOMPATIBLE");
}

TEST(ReleaseMaker, RefusesALinkInDist) {
  TempDir dir;
  const auto key = make_key(dir);
  const auto dist = dir.path() / "dist";
  // Both required pages are present, so a missing page cannot be the reason for the refusal.
  put(dist / "index.html", "<!doctype html>");
  put(dist / "diagnostics.html", "<!doctype html>");
  put(dir.path() / "private.txt", "not-for-release");
  // Packed, it would carry a file from outside the folder.
  std::filesystem::create_symlink("../private.txt", dist / "notes.txt");
  EXPECT_NE(
      run(std::string(QUENLARK_RELEASE_MAKER) + " pack --dist '" + dist.string() + "' --key '" +
          key.string() + "' --sequence 7 --out '" + dir.path().string() + "' 2>/dev/null"),
      0);
  // The exit status alone would not show whether a package had been written before the tool gave
  // up.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "frontend-release" / "package.gz"));
}

}  // namespace
}  // namespace shell

#endif
