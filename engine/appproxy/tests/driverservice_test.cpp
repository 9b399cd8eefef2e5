/*
 * Runs the steps that ready the WinDivert service and later stop it against a scripted fake of the
 * service manager, registry and privileges. The fake gives out one service state per query,
 * repeating the last, and records calls, so the tests can check their exact order, the number of
 * waits and the closing of handles. The plain tests at the end cover the functions that word
 * errors and states and compare driver paths.
 */
#include "engine/appproxy/driverservice.h"

#include <gtest/gtest.h>

#include "engine/appproxy/divert/nfqueue.h"
#include "engine/appproxy/proc/tests/recording_log.h"
#include "engine/appproxy/tests/fake_driverservice.h"

namespace zorv::appproxy {
namespace {

using divert::systemError;

constexpr const char* kDriver = "C:\\Program Files\\Quenlark\\WinDivert64.sys";

class DriverServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = proc::RecordingLog::Install();
    log::SetLevel(log::LogLevel::Debug);
  }
  void TearDown() override { proc::RecordingLog::Uninstall(); }

  // Unscripted, it acts as an existing service that is already running, which
  // RunningServiceIsLeftAlone relies on.
  FakeDriverSystem f;
  std::shared_ptr<proc::RecordingLog> log_;
};

TEST_F(DriverServiceTest, MissingServiceIsNoErrorForEitherStep) {
  f.scm.exists = false;
  EXPECT_TRUE(prepareDriver(f.sys, kDriver));
  // Checked before stopDriver adds its own calls. With no service opened, only handle 1, the
  // manager's, has to be closed.
  EXPECT_EQ(f.scm.calls, (std::vector<std::string>{"open manager", "close 1"}));
  stopDriver(f.sys);
  EXPECT_EQ(log_->count("[appproxy]"), 0u);
}

TEST_F(DriverServiceTest, RunningServiceIsLeftAlone) {
  EXPECT_TRUE(prepareDriver(f.sys, kDriver));
  EXPECT_EQ(f.scm.calls, (std::vector<std::string>{"open manager", "open service WinDivert 0x37",
                                                   "close 2", "close 1"}));
  EXPECT_EQ(log_->count("[appproxy]"), 0u);
}

TEST_F(DriverServiceTest, DisabledServiceElsewhereIsRepairedAndStarted) {
  // Stopped at the first query, then, after the start, pending twice and running. Each pending
  // answer costs one wait, hence the 2 sleeps, but the waiting line is logged once.
  f.scm.states = {kServiceStopped, kServiceStartPending, kServiceStartPending, kServiceRunning};
  f.registry.config = DriverConfig{kStartDisabled, "\\??\\D:\\old\\WinDivert64.sys"};
  ASSERT_TRUE(prepareDriver(f.sys, kDriver));
  // Start type and path are put right before the start, as Windows refuses to start a disabled
  // service and would load the driver from the old path.
  EXPECT_EQ(f.scm.calls,
            (std::vector<std::string>{"open manager", "open service WinDivert 0x37", "start type 3",
                                      std::string("image path \\??\\") + kDriver, "start",
                                      "close 2", "close 1"}));
  EXPECT_EQ(log_->count("WinDivert 启动类型是禁用，已改回手动启动"), 1u);
  EXPECT_EQ(log_->count(std::string("WinDivert 驱动路径已改为 ") + kDriver), 1u);
  EXPECT_EQ(log_->count("WinDivert 驱动正在启动，等待结束"), 1u);
  EXPECT_EQ(log_->count("已重新启动 WinDivert 驱动"), 1u);
  EXPECT_EQ(f.sleeps, 2);
}

TEST_F(DriverServiceTest, SameFileUnderAnotherSpellingIsNotRewritten) {
  // All of these must compare equal to kDriver, so prefixes, outer spaces, case, slash direction
  // and dot parts may not count. In the fifth, the doubled separator collapses and "x\.." cancels
  // out.
  const char* kSame[] = {
      "\\??\\C:\\Program Files\\Quenlark\\WinDivert64.sys",
      "\\\\?\\C:\\Program Files\\Quenlark\\WinDivert64.sys",
      "  C:\\Program Files\\Quenlark\\WinDivert64.sys  ",
      "c:\\program files\\QUENLARK\\.\\windivert64.SYS",
      "C:\\Program Files\\\\Quenlark\\x\\..\\WinDivert64.sys",
      "C:/Program Files/Quenlark/WinDivert64.sys",
  };
  for (const char* image : kSame) {
    SCOPED_TRACE(image);
    FakeDriverSystem g;
    g.scm.states = {kServiceStopped, kServiceRunning};
    g.registry.config = DriverConfig{kStartDemand, image};
    ASSERT_TRUE(prepareDriver(g.sys, kDriver));
    EXPECT_EQ(std::ranges::count_if(g.scm.calls, [](auto& c) { return c.starts_with("image"); }),
              0);
  }
  FakeDriverSystem missing;
  missing.scm.states = {kServiceStopped, kServiceRunning};
  ASSERT_TRUE(prepareDriver(missing.sys, kDriver));
  // Index 2 is the call right after the two opens: the unscripted config's path does not match and
  // is written, with no start type change before it.
  EXPECT_EQ(missing.scm.calls[2], std::string("image path \\??\\") + kDriver);
}

TEST_F(DriverServiceTest, FailuresGiveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(FakeDriverSystem&)> script;
    std::string want;
    // Only an accepted start is waited for, so the failures before it expect 0; in the last case
    // the pending state repeats until 50 waits are used up.
    int sleeps;
  };
  const Case kCases[] = {
      {"manager", [](auto& g) { g.scm.errors.emplace("manager", systemError(5, "denied")); },
       "打开服务管理器失败: denied", 0},
      {"service", [](auto& g) { g.scm.errors.emplace("service", systemError(5, "denied")); },
       "打开 WinDivert 服务失败: denied", 0},
      {"query", [](auto& g) { g.scm.errors.emplace("query", systemError(6, "bad handle")); },
       "查询 WinDivert 驱动状态失败: bad handle", 0},
      {"start pending", [](auto& g) { g.scm.states = {kServiceStartPending}; },
       "WinDivert 驱动仍在正在启动，卸载没有完成。请关闭占用该驱动的程序或重启后再试", 0},
      {"odd state", [](auto& g) { g.scm.states = {7}; },
       "WinDivert 驱动仍在状态 7，卸载没有完成。请关闭占用该驱动的程序或重启后再试", 0},
      {"stuck stopping",
       [](auto& g) {
         g.scm.states = {kServiceStopPending};
         // The failing status goes into the message in hex. In the next case the unload itself
         // succeeds but the state does not move, which fails as well.
         g.privileges.unloadStatus = 0xC0000001u;
       },
       "强制卸载 WinDivert 驱动失败: NTSTATUS 0xC0000001", 0},
      {"still stopping after unload", [](auto& g) { g.scm.states = {kServiceStopPending}; },
       "WinDivert 驱动仍在正在停止，卸载没有完成。请关闭占用该驱动的程序或重启后再试", 0},
      {"config",
       [](auto& g) {
         g.scm.states = {kServiceStopped};
         g.registry.config = fail(systemError(2, "missing"));
       },
       "读取 WinDivert 驱动配置失败: missing", 0},
      {"start type",
       [](auto& g) {
         g.scm.states = {kServiceStopped};
         g.registry.config = DriverConfig{kStartDisabled, kDriver};
         g.scm.errors.emplace("start type", systemError(5, "denied"));
       },
       "恢复 WinDivert 手动启动失败: denied", 0},
      {"start",
       [](auto& g) {
         g.scm.states = {kServiceStopped};
         g.scm.errors.emplace("start", systemError(1058, "disabled"));
       },
       "启动 WinDivert 驱动失败: disabled", 0},
      {"never runs",
       [](auto& g) {
         g.scm.states = {kServiceStopped, kServiceStartPending};
       },
       "WinDivert 驱动没有进入运行状态（当前正在启动）", 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDriverSystem g;
    c.script(g);
    auto st = prepareDriver(g.sys, kDriver);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(g.sleeps, c.sleeps);
    // Both handles are closed, the service first, whatever failed.
    if (g.scm.calls.size() >= 2 && g.scm.calls[1].starts_with("open service")) {
      ASSERT_GE(g.scm.calls.size(), 4u);
      EXPECT_EQ(g.scm.calls[g.scm.calls.size() - 2], "close 2");
      EXPECT_EQ(g.scm.calls.back(), "close 1");
    }
  }
}

TEST_F(DriverServiceTest, StoppingServiceIsUnloadedThenStarted) {
  f.scm.states = {kServiceStopPending};
  // Counts as success: a driver that is no longer there needs no unloading.
  f.privileges.unloadStatus = kStatusObjectNameNotFound;
  // The states are swapped inside the unload, so the next query finds the service stopped and the
  // one after the start finds it running.
  f.privileges.onUnload = [&] { f.scm.states = {kServiceStopped, kServiceRunning}; };
  f.registry.config = DriverConfig{kStartDemand, kDriver};
  ASSERT_TRUE(prepareDriver(f.sys, kDriver));
  EXPECT_EQ(f.privileges.key,
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\WinDivert");
  EXPECT_EQ(log_->count("WinDivert 驱动正在停止，直接卸载"), 1u);
  EXPECT_EQ(log_->count("已重新启动 WinDivert 驱动"), 1u);

  FakeDriverSystem g;
  g.scm.states = {kServiceStopped, kServiceRunning};
  // The driver may have been started by others between the query and the start, so this error is
  // no failure.
  g.scm.errors.emplace("start", systemError(kErrServiceAlreadyRunning, "already running"));
  EXPECT_TRUE(prepareDriver(g.sys, kDriver));

  FakeDriverSystem h;
  h.scm.states = {kServiceStopPending};
  h.privileges.enable = fail(systemError(1300, "not all assigned"));
  EXPECT_EQ(prepareDriver(h.sys, kDriver).error().text(),
            "强制卸载 WinDivert 驱动失败: not all assigned");
}

TEST_F(DriverServiceTest, StopReportsEachOutcome) {
  struct Case {
    const char* name;
    std::function<void(FakeDriverSystem&)> script;
    const char* line;
    int unloads;
  };
  const Case kCases[] = {
      {"stops", [](auto& g) { g.scm.stopAnswer = kServiceStopped; }, "WinDivert 驱动已停止", 0},
      {"already stopped", [](auto& g) { g.scm.states = {kServiceStopped}; }, "WinDivert 驱动已停止",
       0},
      {"lingers then unloads",
       [](auto& g) {
         g.scm.stopAnswer = kServiceStopPending;
         // The state is read again after the unload: stopped gives the unloaded line, while the
         // next case, where the unload changes nothing, is reported as still stopping.
         g.privileges.onUnload = [&g] { g.scm.states = {kServiceStopped}; };
       },
       "WinDivert 驱动已卸载", 1},
      {"lingers after unload", [](auto& g) { g.scm.stopAnswer = kServiceStopPending; },
       "WinDivert 驱动仍在停止", 1},
      {"not active",
       [](auto& g) {
         g.scm.states = {kServiceStopPending};
         // Not active is no refusal: the service is still stop-pending, so an unload follows,
         // whereas error 5 ends the step with none.
         g.scm.errors.emplace("stop", systemError(kErrServiceNotActive, "not active"));
       },
       "WinDivert 驱动仍在停止", 1},
      {"refused", [](auto& g) { g.scm.errors.emplace("stop", systemError(5, "denied")); },
       "停止 WinDivert 驱动失败: denied", 0},
      {"unload fails",
       [](auto& g) {
         g.scm.stopAnswer = kServiceStopPending;
         g.privileges.unloadStatus = 0xC0000022u;
       },
       "强制卸载 WinDivert 驱动失败: NTSTATUS 0xC0000022", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, since some expect the same line and the count must start from
    // zero.
    auto rec = proc::RecordingLog::Install();
    log::SetLevel(log::LogLevel::Debug);
    FakeDriverSystem g;
    c.script(g);
    stopDriver(g.sys);
    EXPECT_EQ(rec->count(c.line), 1u);
    EXPECT_EQ(g.privileges.unloads, c.unloads);
    // Stopping asks for fewer rights than preparing: every bit of 0x24 is also in 0x37.
    EXPECT_EQ(g.scm.calls[1], "open service WinDivert 0x24");
    EXPECT_EQ(g.scm.calls.back(), "close 1");
  }
}

TEST(DriverService, OpenErrorsInTheUsersWords) {
  struct Case {
    Error in;
    std::string want;
  };
  // Codes 5, 2 and 433 have their own wording; 87 keeps the system's text after a fixed prefix.
  // The kind of error counts as well as the number: errno 5 is an I/O error, not a denied access.
  const Case kCases[] = {
      {systemError(5, "Access is denied."), "打开 WinDivert 失败：需要管理员权限"},
      {systemError(2, "x"), "打开 WinDivert 失败：找不到 WinDivert.dll 或 WinDivert64.sys"},
      {systemError(433, "x"),
       "打开 WinDivert 失败：驱动设备不存在。服务卡在停止中，请关闭占用该驱动的程序或重启后再试"},
      {systemError(87, "The parameter is incorrect."),
       "打开 WinDivert 失败: The parameter is incorrect."},
      {errorf("WinDivertOpen 失败"), "打开 WinDivert 失败: WinDivertOpen 失败"},
      // An errno of 5 is no system code of the driver's.
      {errnoError(5), "打开 WinDivert 失败: " + errnoError(5).text()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.text());
    EXPECT_EQ(openErr(c.in).text(), c.want);
  }
}

// Linux has no driver: the user is told whether the queue or its rules failed.
TEST(DriverService, QueueOpenErrorsNameWhatFailed) {
  struct Case {
    Error in;
    std::string want;
  };
  // The rule failure is told by its ErrRules kind, which wrapAs keeps under the new wording. The
  // other two fail on the queue side and keep the context that wrap put in front.
  const Case kCases[] = {
      {wrap(errnoError(EPERM), "bind queue 23040"),
       "打开 netfilter 队列失败: bind queue 23040: " + errnoError(EPERM).text()},
      {wrap(errnoError(EMFILE), "open raw socket"),
       "打开 netfilter 队列失败: open raw socket: " + errnoError(EMFILE).text()},
      {wrapAs("add network rule: iptables: No chain/target/match by that name.",
              Error(divert::ErrRules)),
       "添加拦截规则失败: add network rule: iptables: No chain/target/match by that name."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.text());
    auto got = queueOpenErr(c.in);
    EXPECT_EQ(got.text(), c.want);
    EXPECT_FALSE(got.text().contains("WinDivert"));
  }
}

TEST(DriverService, FilesAndStateWords) {
  std::set<std::string> present = {"C:\\e\\WinDivert.dll", "C:\\e\\WinDivert64.sys"};
  auto exists = [&](const std::string& p) { return present.contains(p); };
  EXPECT_TRUE(checkDriverFiles("C:\\e", exists));
  present.erase("C:\\e\\WinDivert64.sys");
  EXPECT_EQ(checkDriverFiles("C:\\e", exists).error().text(),
            "请把 WinDivert.dll 和 WinDivert64.sys 放在程序同一目录");
  EXPECT_EQ(serviceStateText(1), "已停止");
  EXPECT_EQ(serviceStateText(4), "正在运行");
  EXPECT_EQ(serviceStateText(9), "状态 9");
  // The prefix goes, the first ".." removes a, the second has nothing left to remove below the
  // drive, and "." is dropped. In the UNC path, \\srv\share is the root and only x is cancelled.
  EXPECT_EQ(cleanDriverPath("\\??\\C:\\a\\..\\..\\b\\.\\c"), "C:\\b\\c");
  EXPECT_EQ(cleanDriverPath("\\\\srv\\share\\x\\..\\y"), "\\\\srv\\share\\y");
  EXPECT_FALSE(driverPathMatch("C:\\a\\WinDivert64.sys", "D:\\a\\WinDivert64.sys"));
}

}  // namespace
}  // namespace zorv::appproxy
