// "native:frontendManifest" and "native:frontendPackage" through the built host, against a
// loopback HTTPS server (openssl s_server) whose certificate comes from a throw-away authority.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nativehost/host/tests/host_process.h"
#include "tests/support/peers.h"

namespace nativehost::testing {
namespace {

using nlohmann::json;
using zorv::testsupport::Peer;
using zorv::testsupport::TempDir;

void write_file(const std::string& path, std::string_view bytes) {
  // An output stream creates the file but not its missing folders.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searches the whole tree, so a download left outside the expected store folder is found as well.
std::vector<std::filesystem::path> downloads(const std::string& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".download") found.push_back(e.path());
  }
  return found;
}

class FrontendReleasePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The authority comes first because the server's command below names the certificate and key
    // made here. A failed assertion in SetUp keeps the test body from running.
    ASSERT_EQ(
        zorv::testsupport::run({"bash", TESTS_SUPPORT_DIR "/make-test-ca", ca_.path()}).status, 0);
    const int port = zorv::testsupport::freePort();
    // -WWW serves the files of its working folder.
    auto peer =
        Peer::Start({"bash", "-c",
                     "cd '" + site_.path() + "' && exec openssl s_server -quiet -WWW " +
                         "-accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                         ca_.file("server.pem") + "' -key '" + ca_.file("server.key") + "'"},
                    port);
    ASSERT_TRUE(peer);
    server_ = std::move(*peer);
    origin_ = "https://127.0.0.1:" + std::to_string(port);
  }

  std::unique_ptr<HostProcess> start_host(bool trust_ca) {
    auto env = home_env(home_.path());
    env["QUENLARK_SERVICE_ORIGIN"] = origin_;
    env["QUENLARK_RELEASE_ORIGIN"] = origin_;
    // Without this variable the host knows nothing of the throw-away authority, so the server's
    // certificate fails verification.
    if (trust_ca) env["QUENLARK_RELEASE_CA_FILE"] = ca_.file("ca.pem");
    return HostProcess::start(env, std::nullopt, home_.file("host.log"));
  }

  TempDir ca_;
  TempDir site_;
  TempDir home_;
  // Declared after the folders, so it is destroyed before them and the server's working folder and
  // certificates outlast it.
  std::unique_ptr<Peer> server_;
  std::string origin_;
};

TEST_F(FrontendReleasePipe, FetchesManifestAndWritesPackageIntoTheUpdateStore) {
  const std::string manifest = R"({"manifest":"{}","signature":"AAAA"})";
  std::string package(300'000, '\0');
  // Since 7 is odd, the low byte runs through all 256 values before repeating, zero and newline
  // among them; index 37 gives 259, stored as 3. A text conversion or a cut at a zero byte would
  // show. At 300,000 bytes the package also takes more than one body callback.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  write_file(site_.file("frontend-release/manifest.json"), manifest);
  write_file(site_.file("frontend-release/package.gz"), package);
  auto host = start_host(true);
  ASSERT_TRUE(host);

  auto reply = host->call("native:frontendManifest", json::array());
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  // Compared as a string: the answer must be the manifest's exact text, not an object parsed from
  // it.
  EXPECT_EQ(reply["data"], manifest);

  reply = host->call("native:frontendPackage", json::array());
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  const std::string token = reply["data"];
  EXPECT_EQ(token.size(), 32u);
  auto files = downloads(home_.path());
  // Exactly one file also shows that the manifest request before it stored nothing in the tree.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), token + ".download");
  // The folder is named after the shell version the host was built with, not the "0.0.0" fallback.
  EXPECT_EQ(files[0].parent_path().filename(), "1.0.0");
  EXPECT_EQ(files[0].parent_path().parent_path().filename(), "v2");
  EXPECT_EQ(read_file(files[0]), package);
}

TEST_F(FrontendReleasePipe, RefusesAnUntrustedServerAndLeavesNoDownload) {
  // Both files exist, so a missing page cannot be what causes the refusals below.
  write_file(site_.file("frontend-release/manifest.json"), "{}");
  write_file(site_.file("frontend-release/package.gz"), "pkg");
  auto host = start_host(false);
  ASSERT_TRUE(host);
  // The default is true, so a reply with no "ok" field fails the check instead of passing as a
  // refusal.
  EXPECT_EQ(host->call("native:frontendManifest", json::array()).value("ok", true), false);
  EXPECT_EQ(host->call("native:frontendPackage", json::array()).value("ok", true), false);
  // The package request creates its file before it connects, so an empty result means the failed
  // transfer removed it again.
  EXPECT_TRUE(downloads(home_.path()).empty());
}

TEST_F(FrontendReleasePipe, RefusesAManifestOverItsCap) {
  // 16 * 1024 + 1 is 16385 bytes, one more than the default manifest cap. The authority is trusted
  // here, so the certificate is not the reason for the refusal.
  write_file(site_.file("frontend-release/manifest.json"), std::string(16 * 1024 + 1, ' '));
  auto host = start_host(true);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->call("native:frontendManifest", json::array()).value("ok", true), false);
}

}  // namespace
}  // namespace nativehost::testing
