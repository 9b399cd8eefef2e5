/*
 * Checks how the processes of listed apps are found, either for all processes at once from a
 * snapshot (Collect) or for a single process by following its live parents (inspect). The fixture
 * feeds both from FakeProcessTable, whose snapshot, image paths and live parents are separate
 * tables, so a test can fill one and leave another empty. Names need no signature until a test
 * sets a predicate on trust.
 */
#include "engine/appproxy/proc/proc.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/appproxy/proc/tests/fake_procsys.h"
#include "engine/appproxy/proc/tests/recording_log.h"

namespace zorv::appproxy::proc {
namespace {

// Passed as the engine's own process id, which Collect and AllPIDs leave out.
constexpr uint32_t kOwn = 100;

class ProcTest : public testing::Test {
 protected:
  void SetUp() override { logs = RecordingLog::Install(); }
  void TearDown() override { RecordingLog::Uninstall(); }

  // Adds a process to the snapshot with the same live parent and an image under c:\apps.
  void add(uint32_t pid, uint32_t parent, const std::string& exe) {
    procs.snap.push_back(procSnap{pid, parent, exe});
    procs.parents[pid] = parent;
    procs.paths[pid] = "C:\\Apps\\" + exe;
  }
  std::map<uint32_t, std::string> collect(const std::vector<std::string>& apps) {
    auto names = Collect(ParseApps(apps), kOwn, procs, trust);
    return {names.begin(), names.end()};
  }

  std::shared_ptr<RecordingLog> logs;
  FakeProcessTable procs;
  FakeExeTrust files;
  Trust trust{files};
};

TEST_F(ProcTest, CollectsListedProcessesAndTheirDescendants) {
  add(0, 0, "[System Process]");
  add(4, 0, "System");
  add(50, 4, "explorer.exe");
  add(kOwn, 200, "zorvnet.exe");
  add(200, 50, "Chrome.exe");
  add(201, 200, "chrome.exe");
  add(202, 201, "crashpad.exe");
  add(204, 205, "orphan.exe");  // its parent, a chrome child, has ended
  add(300, 50, "Code.exe");
  add(301, 200, "mstsc.exe");
  add(302, 301, "viewer.exe");
  add(303, kOwn, "engine-child.exe");
  // Parents that name each other, or a process that is its own parent, must end the walk without a
  // match.
  add(400, 401, "loop-a.exe");
  add(401, 400, "loop-b.exe");
  add(402, 402, "self-parent.exe");
  // Moves the image to where the path rule looks; add had put it under C:\Apps, where only a bare
  // name would fit.
  procs.paths[300] = "C:\\Tools\\Code.exe";

  // Being left out does not cut the line of descent: mstsc.exe (301) and the engine (100) are
  // missing here, yet their children 302 and 303 still reach Chrome.exe (200) through them.
  std::map<uint32_t, std::string> want = {
      {200, "chrome.exe"}, {201, "chrome.exe"}, {202, "chrome.exe"},
      {302, "chrome.exe"}, {303, "chrome.exe"}, {300, "code.exe"},
  };
  EXPECT_EQ(collect({"chrome.exe", "c:\\tools\\code.exe"}), want);
}

TEST_F(ProcTest, EngineAndProcessZeroAreNeverCollected) {
  // All three carry the listed name, so only the ids 0 and kOwn can keep the first two out.
  add(0, 0, "zorvnet.exe");
  add(kOwn, 0, "zorvnet.exe");
  add(7, 0, "zorvnet.exe");
  EXPECT_EQ(collect({"zorvnet.exe"}), (std::map<uint32_t, std::string>{{7, "zorvnet.exe"}}));
}

TEST_F(ProcTest, ANameThatMustBeSignedCountsOnlyForATrustedExecutable) {
  trust.SetRequireSign([](std::string_view n) { return n == "chrome.exe"; });
  add(200, 0, "chrome.exe");
  add(201, 0, "chrome.exe");
  add(202, 200, "renderer.exe");
  // Both processes have the same file name; only the original name recorded in each file tells the
  // real one from the copy.
  procs.paths[200] = "c:\\real\\chrome.exe";
  procs.paths[201] = "c:\\copy\\chrome.exe";
  files.addSigned("c:\\real\\chrome.exe", "chrome.exe");
  files.addSigned("c:\\copy\\chrome.exe", "setup.exe");

  // The path rule naming the copy does not rescue it once its listed name failed the test.
  std::map<uint32_t, std::string> want = {{200, "chrome.exe"}, {202, "chrome.exe"}};
  EXPECT_EQ(collect({"chrome.exe", "c:\\copy\\chrome.exe"}), want);
  EXPECT_EQ(logs->count("[proc] 拒绝改名应用 c:\\copy\\chrome.exe: 原始文件名是 setup.exe"), 1u);
}

TEST_F(ProcTest, FailedSnapshotCollectsNothing) {
  // Only the path is filled in. The snapshot stays empty, as a failed one reads, and nothing may
  // be collected from the path alone.
  procs.paths[200] = "c:\\apps\\chrome.exe";
  EXPECT_TRUE(collect({"chrome.exe"}).empty());
  EXPECT_TRUE(AllPIDs(kOwn, procs).empty());
}

TEST_F(ProcTest, InspectWalksTheLiveParentChain) {
  procs.paths = {{200, "C:\\Apps\\Chrome.exe"}, {201, "c:\\apps\\helper.exe"},
                 {202, "c:\\apps\\tool.exe"},   {400, "c:\\apps\\a.exe"},
                 {401, "c:\\apps\\b.exe"},      {500, "c:\\apps\\child.exe"}};
  procs.parents = {{201, 200}, {202, 203}, {400, 401}, {401, 400}, {500, 501}};
  auto rules = ParseApps({"chrome.exe"});
  struct Case {
    uint32_t pid;
    Inspection want;
  };
  // The last field tells whether the process asked about could be read: 999 has no path and fails,
  // while 0 is fine without one. 201 takes its name from its parent 200, and 400 and 401 name each
  // other, so the walk must notice ids it has visited.
  const Case kCases[] = {
      {200, {"chrome.exe", true, true}}, {201, {"chrome.exe", true, true}},
      {202, {"", false, true}},  // the parent has ended: only the process asked about can fail
      {400, {"", false, true}},          {0, {"", false, true}},
      {999, {"", false, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pid);
    std::unordered_set<uint32_t> visited;
    auto got = inspect(c.pid, rules, visited, procs, trust);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.matched, c.want.matched);
    EXPECT_EQ(got.ok, c.want.ok);
  }
  std::unordered_set<uint32_t> visited{500};
  EXPECT_FALSE(inspect(500, rules, visited, procs, trust).matched);
}

TEST_F(ProcTest, ExeNameAndAllPIDs) {
  add(0, 0, "idle");
  add(9, 0, "a.exe");
  add(kOwn, 0, "zorvnet.exe");
  add(3, 0, "b.exe");
  procs.paths[9] = "C:\\Program Files\\App\\App.EXE";
  procs.paths[3] = "/usr/lib/Thing/thing-bin";
  EXPECT_EQ(ExeName(9, procs), "app.exe");
  EXPECT_EQ(ExeName(3, procs), "thing-bin");
  EXPECT_EQ(ExeName(12345, procs), "");
  // Snapshot order is kept, 9 before 3, with process 0 and the engine left out.
  EXPECT_EQ(AllPIDs(kOwn, procs), (std::vector<uint32_t>{9, 3}));
}

}  // namespace
}  // namespace zorv::appproxy::proc
