/*
 * Checks the scan at the level of its functions: how a program name maps to a service, which files
 * an entry's Exec path may name, and where the cap on one folder begins. The scans take a
 * ScanRoots filled by hand with a single list, so whatever they report must come from that one
 * source. The temporary folders and the files in them are made afresh for each case.
 */
#include "nativehost/apps/ai_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/peers.h"

namespace nativehost {
namespace {

// Case and leading blanks don't matter, and the first word ends at a blank, '-' or '.'. The whole
// word must match: "MuseScore 4" begins with "musescore", not "muse", and "my-claude" begins with
// "my".
TEST(AiScan, NamesTheServiceOfAProgramByItsFirstWord) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"Claude", "claude"},
      {"claude-desktop", "claude"},
      {"ChatGPT.AppImage", "chatgpt"},
      {"Cursor-0.45.2-x86_64.AppImage", "cursor"},
      {"  Perplexity AI", "perplexity"},
      {"MuseScore 4", ""},
      {"Muse", "muse"},
      {"grok-bot", "grok"},
      {"my-claude", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ai_service_of(c.name), c.want);
  }
}

namespace fs = std::filesystem;
using zorv::testsupport::TempDir;

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary stream is closed at the end of its statement, so the text is on file before the
  // mode is set.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> paths_of(const nlohmann::json& scan) {
  std::vector<std::string> out;
  for (const auto& app : scan["applications"]) out.push_back(app["executablePath"]);
  return out;
}

// A desktop entry names its program by a path as well as by a bare name; either way only an
// executable file counts, whatever the entry's name claims.
TEST(AiScan, AnEntrysProgramPathCountsOnlyWhenItIsAnExecutableFile) {
  TempDir dir;
  const fs::path home = dir.path();
  write_file(home / "tools/claude-run", "#!/bin/sh\n", 0755);
  write_file(home / "tools/claude-notes", "text\n", 0644);
  // A folder with its execute bits set passes a bare permission check, so this case needs the test
  // for a regular file.
  fs::create_directories(home / "tools/claude-folder");
  ::chmod((home / "tools/claude-folder").c_str(), 0755);
  // The link is expected under its own path, not under that of its target.
  fs::create_symlink(home / "tools/claude-run", home / "tools/claude-link");
  struct Case {
    std::string exec;
    bool listed;
  };
  const Case cases[] = {
      {(home / "tools/claude-run").string(), true},
      {(home / "tools/claude-link").string(), true},
      {(home / "tools/claude-notes").string(), false},
      {(home / "tools/claude-folder").string(), false},
      {(home / "tools/claude-missing").string(), false},
      {"/etc/shadow", false},
      {"/etc/passwd", false},
      {"tools/claude-run", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    TempDir entries;
    write_file(fs::path(entries.path()) / "claude.desktop",
               "[Desktop Entry]\nType=Application\nName=Claude\nExec=\"" + c.exec + "\" %U\n",
               0644);
    ScanRoots roots;
    roots.desktop_dirs = {entries.path()};
    auto scan = scan_ai_applications(roots);
    EXPECT_EQ(paths_of(scan),
              c.listed ? std::vector<std::string>{c.exec} : std::vector<std::string>{});
    // An entry whose program is missing or refused is no gap in the scan.
    EXPECT_EQ(scan["incomplete"], false);
  }
}

// One folder is looked at up to 10,000 entries; a folder holding more says the list may miss
// programs, one holding exactly that many does not.
TEST(AiScan, AFolderPastTheEntryCapMakesTheScanIncomplete) {
  struct Case {
    int entries;
    bool incomplete;
  };
  for (const Case c : {Case{9'999, false}, Case{10'000, false}, Case{10'001, true}}) {
    SCOPED_TRACE(c.entries);
    TempDir dir;
    const fs::path bin = fs::path(dir.path()) / "bin";
    fs::create_directories(bin);
    write_file(bin / "gemini", "#!/bin/sh\n", 0755);
    // Counting starts at 1 because "gemini" is already an entry: for 10'000 the loop adds f1 to
    // f9999, which makes exactly 10'000.
    for (int i = 1; i < c.entries; ++i) {
      std::ofstream(bin / ("f" + std::to_string(i)));
    }
    ScanRoots roots;
    roots.binary_dirs = {bin};
    auto scan = scan_ai_applications(roots);
    EXPECT_EQ(scan["incomplete"], c.incomplete);
    // Folder order is unspecified, so past the cap "gemini" may or may not be among the entries
    // looked at; only the flag is certain.
    if (!c.incomplete) {
      EXPECT_EQ(paths_of(scan), std::vector<std::string>{(bin / "gemini").string()});
    }
  }
}

}  // namespace
}  // namespace nativehost
