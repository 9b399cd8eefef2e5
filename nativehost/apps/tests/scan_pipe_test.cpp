// "applications:scanAI" through the built host over a fixture home folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "nativehost/host/tests/host_process.h"
#include "tests/support/peers.h"

namespace nativehost::testing {
namespace {

using nlohmann::json;
using zorv::testsupport::TempDir;
namespace fs = std::filesystem;

// The mode is set explicitly after the write, so the result doesn't depend on the umask of the
// test run.
void write_file(const fs::path& path, const std::string& text, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

TEST(ScanPipe, FindsTheAiProgramsOfAHomeFolderAndSaysWhenAPlaceWasUnreadable) {
  TempDir dir;
  const fs::path home = dir.path();
  // "tools" is not itself a scanned place, so this program can be found only through the entry
  // written next.
  write_file(home / "tools/claude-desktop", "#!/bin/sh\n", true);
  write_file(home / ".local/share/applications/claude.desktop",
             "[Desktop Entry]\nType=Application\nName=Claude\nExec=\"" +
                 (home / "tools/claude-desktop").string() + "\" %U\n",
             false);
  // The program exists and is executable, so only its name, which belongs to no service, keeps it
  // out.
  write_file(home / "tools/musescore", "#!/bin/sh\n", true);
  write_file(home / ".local/share/applications/musescore.desktop",
             "[Desktop Entry]\nType=Application\nName=MuseScore 4\nExec=" +
                 (home / "tools/musescore").string() + "\n",
             false);
  // The reverse case: the name fits a service, but there is no file behind it.
  write_file(home / ".local/share/applications/gone.desktop",
             "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=/nonexistent/chatgpt\n", false);
  // A bare program name is looked up on PATH; "env" and its assignments are passed over.
  write_file(home / "path/grok", "#!/bin/sh\n", true);
  write_file(home / ".local/share/applications/grok.desktop",
             "[Desktop Entry]\nType=Application\nName=Grok\nExec=env GDK_BACKEND=x11 grok %U\n",
             false);
  write_file(home / ".local/share/applications/hidden.desktop",
             "[Desktop Entry]\nType=Application\nName=Claude\nHidden=true\nExec=" +
                 (home / "tools/claude-old").string() + "\n",
             false);
  // Present and executable, so that Hidden=true is the one reason left for its absence from the
  // result.
  write_file(home / "tools/claude-old", "#!/bin/sh\n", true);
  // Here the executable sits in the program folder's "bin"; the Perplexity one below sits directly
  // in its folder. Both layouts must be found.
  write_file(home / ".local/opt/midjourney/bin/midjourney", "#!/bin/sh\n", true);
  write_file(home / "Applications/Cursor-0.45.2-x86_64.AppImage", "x", true);
  // A fitting name without the execute bit, which must be left out.
  write_file(home / "Applications/ChatGPT.AppImage", "x", false);
  write_file(home / ".local/bin/gemini", "#!/bin/sh\n", true);
  // A name that is not UTF-8 cannot be answered; it is left out, and the rest still comes.
  write_file(home / ".local/bin/gemini-caf\xE9", "#!/bin/sh\n", true);
  write_file(home / ".local/bin/notes", "#!/bin/sh\n", true);
  write_file(home / ".local/opt/Perplexity/perplexity", "#!/bin/sh\n", true);
  // A data folder whose "applications" cannot be listed.
  write_file(home / "share-broken/applications", "not a folder", false);

  // The variables lead the host to the fixture: "grok" resolves to path/grok through PATH, and
  // XDG_DATA_DIRS names the folder whose "applications" is a plain file.
  auto host = HostProcess::start({{"HOME", home.string()},
                                  {"XDG_DATA_HOME", (home / ".local/share").string()},
                                  {"XDG_DATA_DIRS", (home / "share-broken").string()},
                                  {"PATH", (home / "path").string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(host);
  auto reply = host->call("applications:scanAI", json::array(), 30s);
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  std::set<std::string> found;
  for (const auto& app : reply["data"]["applications"]) {
    const auto path = app["executablePath"].get<std::string>();
    // The machine's own /opt may add programs, so only paths under the fixture are compared, with
    // the home prefix cut off: home + "/path/grok" becomes "/path/grok". A set is used because the
    // order of the list is not under test.
    if (path.starts_with(home.string())) found.insert(path.substr(home.string().size()));
    EXPECT_TRUE(app["id"].is_string());
    EXPECT_EQ(app["executable"], fs::path(path).filename().string());
  }
  EXPECT_EQ(found, (std::set<std::string>{"/tools/claude-desktop",
                                          "/Applications/Cursor-0.45.2-x86_64.AppImage",
                                          "/.local/bin/gemini", "/.local/opt/Perplexity/perplexity",
                                          "/path/grok", "/.local/opt/midjourney/bin/midjourney"}));
  // share-broken/applications exists but can't be listed, which must set the flag without costing
  // the programs found elsewhere.
  EXPECT_EQ(reply["data"]["incomplete"], true);
}

TEST(ScanPipe, EmptyHomeGivesAnEmptyCompleteList) {
  TempDir dir;
  // The data and PATH folders are names that were never created. A place that doesn't exist is not
  // a failed read, so the list still counts as complete.
  auto host = HostProcess::start(
      {{"HOME", dir.path()}, {"XDG_DATA_DIRS", dir.file("none")}, {"PATH", dir.file("none")}});
  auto reply = host->call("applications:scanAI", json::array(), 30s);
  ASSERT_EQ(reply.value("ok", false), true);
  EXPECT_EQ(reply["data"]["incomplete"], false);
  for (const auto& app : reply["data"]["applications"]) {
    // Only what /opt of this machine holds may appear.
    EXPECT_TRUE(app["executablePath"].get<std::string>().starts_with("/opt/")) << app.dump();
  }
}

TEST(PickPipe, WithoutADisplayThePickerIsRefused) {
  TempDir dir;
  auto host = HostProcess::start(home_env(dir.path()));
  ASSERT_TRUE(host);
  // The first pick starts the GTK thread, whose gtk_init_check fails; run() then records that and
  // ends. The second finds ready_ already set and must get the same answer at once, neither
  // waiting for the ended thread nor reporting busy, since busy_ is set only after the
  // availability check.
  for (int i = 0; i < 2; ++i) {
    auto reply = host->call("applications:pick", json::array());
    EXPECT_EQ(reply.value("error", ""), "APPLICATION_PICK_UNAVAILABLE");
  }
  // A refused pick must leave the host able to serve other channels.
  EXPECT_EQ(host->call("settings:get", json::array()).value("ok", false), true);
}

}  // namespace
}  // namespace nativehost::testing
