// The remembered sign-in through the built host, as the page and the shell's renderer
// validation use it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "nativehost/host/tests/host_process.h"
#include "tests/support/peers.h"

namespace nativehost::testing {
namespace {

using nlohmann::json;
using zorv::testsupport::TempDir;

// Joins the bytes of all regular files below the folder, so one search covers whatever files the
// host wrote there.
std::string folder_text(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return all;
}

// Stores an e-mail sign-in and then a phone sign-in with one host, and reads the result back with
// a second one.
TEST(LoginPipe, KeepsTheLastSignInAndTheLastEmailAcrossRestarts) {
  TempDir dir;
  {
    // The inner block ends this host before the next one starts, so the second can answer only
    // from what is on disk.
    auto host = HostProcess::start(home_env(dir.path()));
    EXPECT_TRUE(host->call("app:getLoginCredentials", json::array())["data"].is_null());
    // The record names no method and has spaces around the address; it must come back as method
    // "email" with the address trimmed.
    auto saved =
        host->call("app:saveLoginCredentials",
                   json::array({{{"email", " user@example.test "}, {"password", "Pw-1x-secret"}}}));
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    auto email = host->call("app:getLoginCredentials", json::array())["data"];
    EXPECT_EQ(email, (json{{"email", "user@example.test"},
                           {"lastEmail", "user@example.test"},
                           {"method", "email"},
                           {"password", "Pw-1x-secret"},
                           {"phone", ""}}));

    // The phone record brings an e-mail and a one-time code. Neither may be kept, and lastEmail
    // must stay the address of the earlier e-mail sign-in.
    auto phone =
        host->call("app:saveLoginCredentials", json::array({{{"method", "phone"},
                                                             {"email", "other@example.test"},
                                                             {"password", ""},
                                                             {"phone", "13800000000"},
                                                             {"otp", "123456"}}}));
    ASSERT_EQ(phone.value("ok", false), true) << phone.dump();
  }
  auto host = HostProcess::start(home_env(dir.path()));
  const json want{{"email", ""},
                  {"lastEmail", "user@example.test"},
                  {"method", "phone"},
                  {"password", ""},
                  {"phone", "13800000000"}};
  EXPECT_EQ(host->call("app:getLoginCredentials", json::array())["data"], want);

  // Each record breaks one rule: a phone sign-in with a password, a number that differs from the
  // accepted one in its second digit, an e-mail of spaces only, and an unknown method.
  const json refused[] = {
      {{"method", "phone"}, {"email", ""}, {"password", "x"}, {"phone", "13800000000"}},
      {{"method", "phone"}, {"email", ""}, {"password", ""}, {"phone", "12800000000"}},
      {{"method", "email"}, {"email", "   "}, {"password", "x"}},
      {{"method", "sms"}, {"email", "a@b.c"}, {"password", "x"}},
  };
  for (const auto& record : refused) {
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(host->call("app:saveLoginCredentials", json::array({record})).value("error", ""),
              "INVALID_CREDENTIALS");
  }
  // Four refused saves must leave the stored record as it was.
  EXPECT_EQ(host->call("app:getLoginCredentials", json::array())["data"], want);
  // Nothing of the sign-in is stored in the clear.
  const auto stored = folder_text(dir.file("config/Quenlark"));
  for (const char* secret : {"Pw-1x-secret", "user@example.test", "13800000000"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
}

// With --validation the record goes below the given folder, and the user's own config folder must
// not even be created.
TEST(LoginPipe, ValidationRunKeepsItsRecordInTheValidationFolder) {
  TempDir dir;
  const auto folder = dir.file("validation");
  std::filesystem::create_directories(folder);
  auto host =
      HostProcess::start(home_env(dir.path()), std::vector<std::string>{"--validation", folder});
  auto saved = host->call("app:saveLoginCredentials",
                          json::array({{{"email", "v@example.test"}, {"password", "pw"}}}));
  ASSERT_EQ(saved.value("ok", false), true);
  EXPECT_TRUE(std::filesystem::exists(folder + "/login/login.dpapi"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("config/Quenlark")));
}

// A named pipe in the key file's place would hold every credential request that opens it, each
// keeping a request slot, until the host answered everything with NATIVE_BUSY.
TEST(LoginPipe, ANamedPipeInPlaceOfTheKeyFileFailsEachRequestAtOnce) {
  TempDir dir;
  auto host = HostProcess::start(home_env(dir.path()));
  ASSERT_TRUE(host);
  // This save must succeed first: it shows that the store works here before the key file is taken
  // away.
  auto saved = host->call("app:saveLoginCredentials",
                          json::array({{{"email", "p@example.test"}, {"password", "pw"}}}));
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
  const auto key = dir.file("config/quenlark/user-data.key");
  // mkfifo fails on a path that exists, so the key file has to go first.
  std::filesystem::remove(key);
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  // Two rounds that together need more than the host's 256 slots, each within them: a request
  // that held its slot would leave the second round busy or unanswered.
  for (int round = 0; round < 2; ++round) {
    // All 200 are sent before any reply is read, so that many of them can be open at once.
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 200; ++i) {
      ids.push_back(host->send("app:getLoginCredentials", json::array()));
    }
    for (auto id : ids) {
      auto reply = host->reply(id);
      ASSERT_TRUE(reply) << "no answer to request " << id;
      EXPECT_NE(reply->value("error", ""), "NATIVE_BUSY");
      // Indexing a reply that has no "data" gives null as well, so an error reply passes like an
      // empty one; a record would not.
      EXPECT_TRUE((*reply)["data"].is_null()) << reply->dump();
    }
  }
  // Saving has to fail too. The default of true makes a reply without "ok" count as a failed test.
  EXPECT_EQ(host->call("app:saveLoginCredentials",
                       json::array({{{"email", "p@example.test"}, {"password", "pw"}}}))
                .value("ok", true),
            false);
}

}  // namespace
}  // namespace nativehost::testing
