// "settings:get" and "settings:update" through the built host: defaults, refusals, the
// autostart entry, and a file that survives the host being killed in the middle of updates.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "nativehost/host/tests/host_process.h"
#include "tests/support/peers.h"

namespace nativehost::testing {
namespace {

using nlohmann::json;
using zorv::testsupport::TempDir;

// A file that cannot be opened reads as an empty string, so the checks on the text fail instead of
// this helper.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first host goes out of scope with the inner block, so the value the second one answers can
// only have come from the disk.
TEST(SettingsPipe, StartsFromDefaultsAndKeepsUpdatesAcrossRestarts) {
  TempDir dir;
  {
    auto host = HostProcess::start(home_env(dir.path()));
    auto got = host->call("settings:get", json::array());
    ASSERT_EQ(got.value("ok", false), true);
    EXPECT_EQ(got["data"]["launchAtLogin"], false);
    EXPECT_EQ(got["data"]["minimizeOnClose"], true);
    EXPECT_EQ(got["data"]["connectionNotifications"], false);
    EXPECT_TRUE(got["data"]["proxyBypassList"].get<std::string>().starts_with("localhost;127.*;"));
    // The nested braces build an array holding one object, [{"minimizeOnClose": false}], which is
    // the shape update() asks for.
    auto updated = host->call("settings:update", json::array({{{"minimizeOnClose", false}}}));
    ASSERT_EQ(updated.value("ok", false), true);
    EXPECT_EQ(updated["data"]["minimizeOnClose"], false);
    EXPECT_EQ(updated["data"]["connectionNotifications"], false);
  }
  auto host = HostProcess::start(home_env(dir.path()));
  EXPECT_EQ(host->call("settings:get", json::array())["data"]["minimizeOnClose"], false);
  // The file sits in the shell's data folder.
  EXPECT_TRUE(std::filesystem::exists(dir.file("config/Quenlark/desktop-settings.json")));
}

TEST(SettingsPipe, RefusesPatchesAgainstTheRulesAndKeepsTheStoredValues) {
  TempDir dir;
  auto host = HostProcess::start(home_env(dir.path()));
  // One case for each way to be refused: no patch, a patch that is no object, a wrong type, an
  // unknown key, and 9000 bytes against the limit of 8192. The last pairs a valid value with an
  // invalid one, and must be refused whole.
  const json cases[] = {
      json::array(),
      json::array({"text"}),
      json::array({{{"minimizeOnClose", "no"}}}),
      json::array({{{"unknownKey", true}}}),
      json::array({{{"proxyBypassList", std::string(9000, 'a')}}}),
      json::array({{{"minimizeOnClose", false}, {"connectionNotifications", 1}}}),
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.dump().substr(0, 80));
    EXPECT_EQ(host->call("settings:update", args).value("error", ""), "INVALID_SETTINGS");
  }
  // Would be false if the valid half of the last case had been stored before its other half was
  // refused.
  EXPECT_EQ(host->call("settings:get", json::array())["data"]["minimizeOnClose"], true);
}

TEST(SettingsPipe, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  TempDir dir;
  auto host = HostProcess::start(home_env(dir.path()));
  const auto entry = dir.file("config/autostart/quenlark-desktop.desktop");
  auto on = host->call("settings:update", json::array({{{"launchAtLogin", true}}}));
  ASSERT_EQ(on.value("ok", false), true) << on.dump();
  EXPECT_EQ(on["data"]["launchAtLogin"], true);
  const auto text = read_file(entry);
  // The entry starts the host's parent, which is this test program here.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The plain path matches only while it holds nothing that quoting alters, such as a dollar or
  // percent sign.
  EXPECT_NE(text.find("Exec=\"" + self + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application"), std::string::npos);

  auto off = host->call("settings:update", json::array({{{"launchAtLogin", false}}}));
  EXPECT_EQ(off["data"]["launchAtLogin"], false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// Sends a burst of updates, kills the host part way through, and expects the next host to find a
// whole file holding one of the values sent.
TEST(SettingsPipe, SettingsSurviveAKillDuringUpdates) {
  TempDir dir;
  constexpr int kUpdates = 400;
  {
    auto host = HostProcess::start(home_env(dir.path()));
    // The answers are not awaited here but read below, so updates are still queued when the kill
    // comes.
    for (int i = 0; i < kUpdates; ++i) {
      host->send("settings:update", json::array({{{"proxyBypassList", "v" + std::to_string(i)}}}));
    }
    // Kill while writes are still going on: after some stored updates, before all of them.
    // Requests beyond the host's in-flight limit are answered busy at once; those stored none.
    for (int stored = 0; stored < 20;) {
      auto line = host->next_line();
      ASSERT_TRUE(line);
      // Lines without an id and refused requests are skipped, so the count reaches 20 only through
      // updates that were really stored.
      if (line->contains("id") && line->value("ok", false)) ++stored;
    }
    host->kill_hard();
  }
  auto host = HostProcess::start(home_env(dir.path()));
  auto got = host->call("settings:get", json::array());
  ASSERT_EQ(got.value("ok", false), true);
  const auto value = got["data"]["proxyBypassList"].get<std::string>();
  // The default list starts with "localhost", so a leading "v" shows that a stored update was read
  // back and not the fallback.
  ASSERT_TRUE(value.starts_with("v"))
      << value << "\nstored: " << read_file(dir.file("config/Quenlark/desktop-settings.json"));
  // Which update came last depends on timing, so only the range is checked: "v137" gives 137,
  // which must be below 400.
  EXPECT_LT(std::stoi(value.substr(1)), kUpdates);
  auto stored =
      json::parse(read_file(dir.file("config/Quenlark/desktop-settings.json")), nullptr, false);
  // Parsed here directly because the host would hide a broken file by answering with defaults.
  EXPECT_TRUE(stored.is_object()) << "the settings file is not whole";
  // Later writes still work.
  auto updated = host->call("settings:update", json::array({{{"proxyBypassList", "after"}}}));
  EXPECT_EQ(updated["data"]["proxyBypassList"], "after");
}

// Runs both ways, since the rollback has to remove a new entry in one case and write a removed one
// again in the other.
TEST(SettingsPipe, FailedSaveLeavesLaunchAtLoginAsItWas) {
  for (bool was : {false, true}) {
    SCOPED_TRACE(was);
    TempDir dir;
    auto host = HostProcess::start(home_env(dir.path()));
    const auto entry = dir.file("config/autostart/quenlark-desktop.desktop");
    // With false the entry already matches and is left alone, but the update still writes the
    // settings file.
    ASSERT_EQ(
        host->call("settings:update", json::array({{{"launchAtLogin", was}}})).value("ok", false),
        true);
    // The settings file cannot be replaced, as on a full disk.
    std::filesystem::remove(dir.file("config/Quenlark/desktop-settings.json"));
    // A directory that is not empty now stands at the file's path, and a file cannot take its
    // place.
    std::filesystem::create_directories(dir.file("config/Quenlark/desktop-settings.json/x"));
    // The entry is switched before the file is written, so this failure comes after the change and
    // exercises the rollback.
    auto failed = host->call("settings:update", json::array({{{"launchAtLogin", !was}}}));
    EXPECT_EQ(failed.value("error", ""), "SETTINGS_WRITE_FAILED");
    EXPECT_EQ(std::filesystem::exists(entry), was);
    // The settings file is unreadable at this point, so the answer rests on the autostart entry
    // alone.
    EXPECT_EQ(host->call("settings:get", json::array())["data"]["launchAtLogin"], was);
  }
}

// A leftover goes only when it belongs to the file being saved, its writer is dead and it is old.
// Each of the three other files misses one of these conditions.
TEST(SettingsPipe, ASaveRemovesWhatKilledWritersLeftBehind) {
  TempDir dir;
  // Gives a process id that was real but is no longer running. The child has to be waited for,
  // because kill() still finds one that has exited but not been reaped.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const auto folder = dir.file("config/Quenlark");
  std::filesystem::create_directories(folder);
  const std::string left = folder + "/desktop-settings.json.partial-" + std::to_string(dead) + "-3";
  // Old as well, but named after this test's own process, which is still running.
  const std::string live =
      folder + "/desktop-settings.json.partial-" + std::to_string(::getpid()) + "-0";
  // Old and from the dead process, but a partial of another file, which saving the settings must
  // not touch.
  const std::string other = folder + "/app-proxy.json.partial-" + std::to_string(dead) + "-0";
  // A writer in another PID namespace (a sandbox, a second machine on a shared home) looks dead
  // to kill(), yet its file is still being written.
  const std::string elsewhere =
      folder + "/desktop-settings.json.partial-" + std::to_string(dead) + "-4";
  for (const auto& f : {left, live, other, elsewhere}) std::ofstream(f) << "{";
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  // The file named elsewhere is left out and keeps its fresh time, which is what sets it apart
  // from the one to be removed.
  for (const auto& f : {left, live, other}) std::filesystem::last_write_time(f, long_ago);
  auto host = HostProcess::start(home_env(dir.path()));
  // The cleaning is part of a save, so one successful update is needed before the folder is
  // checked.
  auto updated = host->call("settings:update", json::array({{{"minimizeOnClose", false}}}));
  ASSERT_EQ(updated.value("ok", false), true);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

// The closing brace is missing, so the text does not parse and nothing in it is used. That is why
// connectionNotifications is false too, although its stored true would have been kept from a
// well-formed file.
TEST(SettingsPipe, DamagedFileFallsBackToDefaults) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("config/Quenlark"));
  std::ofstream(dir.file("config/Quenlark/desktop-settings.json"))
      << R"({"minimizeOnClose":"no","connectionNotifications":true)";
  auto host = HostProcess::start(home_env(dir.path()));
  auto got = host->call("settings:get", json::array());
  EXPECT_EQ(got["data"]["minimizeOnClose"], true);
  EXPECT_EQ(got["data"]["connectionNotifications"], false);
}

}  // namespace
}  // namespace nativehost::testing
