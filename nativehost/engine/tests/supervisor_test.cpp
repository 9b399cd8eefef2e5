/*
 * Runs EngineSupervisor against real child processes: the fake engine for starting, restarting,
 * stopping and dying with the parent, and plain system programs for failed starts. A test waits in
 * ready for a run, which carries the pid, port and generation, then acts on the process by signal
 * or through ControlClient. Events and process ends arrive on their own time, so the tests poll
 * for them instead of checking once.
 */
#include "nativehost/engine/supervisor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <mutex>
#include <vector>

#include "nativehost/engine/control_client.h"
#include "nativehost/engine/tests/test_support.h"

namespace nativehost::engine {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::port_accepts;
using testing::process_alive;

// The listener keeps a pointer to this object, so the recorder has to outlive the supervisor; the
// tests declare it first for that reason.
struct Recorder {
  std::mutex mu;
  std::vector<EngineEvent> events;
  EngineSupervisor::Listener listener() {
    return [this](const EngineEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  // Takes the mutex itself, so it must not be called while the caller holds mu.
  std::size_t count(EngineEvent::Kind kind) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
  }
};

SupervisorOptions fakeEngine() {
  SupervisorOptions o;
  o.program = FAKE_ZORVNET;
  o.restart_delay = 20ms;
  return o;
}

// The result is dropped because the stop test judges by whether the process is gone, not by the
// answer.
void askShutdown(int port) { (void)ControlClient(port).call("/shutdown"); }

TEST(Supervisor, StartsTheEngineAndReadsItsControlPort) {
  Recorder rec;
  EngineSupervisor sup(fakeEngine(), rec.listener());
  auto run = sup.ready(20s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->generation, 1u);
  EXPECT_TRUE(port_accepts(run->port));
  auto traffic = ControlClient(run->port).call("/traffic_stats");
  ASSERT_TRUE(traffic) << traffic.error();
  EXPECT_EQ((*traffic)["download_bytes_total"], 1500);
  // The event is told outside the lock that `ready` waits on, so it may follow a moment later.
  EXPECT_TRUE(eventually([&] { return rec.count(EngineEvent::Kind::Started) == 1; }));
}

TEST(Supervisor, StartsAnEngineThatDiedAgain) {
  Recorder rec;
  EngineSupervisor sup(fakeEngine(), rec.listener());
  auto first = sup.ready(20s);
  ASSERT_TRUE(first) << first.error();
  ::kill(first->pid, SIGKILL);
  // Waits for generation 2 and not just for a run, since current may still report the killed
  // engine for a moment.
  ASSERT_TRUE(eventually([&] {
    auto now = sup.current();
    return now && now->generation == 2;
  }));
  auto second = sup.current();
  EXPECT_NE(second->pid, first->pid);
  EXPECT_FALSE(process_alive(first->pid));
  EXPECT_TRUE(port_accepts(second->port));
  ASSERT_TRUE(eventually([&] { return rec.count(EngineEvent::Kind::Started) == 2; }));
  // The second Started has been seen, so the list is complete: Started, Exited, Started. The lock
  // is taken only now because count needs it too.
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[1].kind, EngineEvent::Kind::Exited);
  EXPECT_TRUE(WIFSIGNALED(rec.events[1].exit_status));
}

TEST(Supervisor, StopAnswersOnceTheEngineIsGone) {
  struct Case {
    bool ignoresShutdown;
    std::chrono::milliseconds grace;
  };
  // The first engine leaves by itself after about 200 ms, well within 10 s. The second ignores the
  // request, so stop has to end it once 300 ms have passed.
  const Case cases[] = {{false, 10s}, {true, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignoresShutdown);
    // Set before the supervisor exists, so the engine inherits the variable, and scoped to one
    // pass of the loop.
    std::optional<testing::ScopedEnv> env;
    if (c.ignoresShutdown) env.emplace("FAKE_ZORVNET_IGNORE_SHUTDOWN", "1");
    EngineSupervisor sup(fakeEngine(), nullptr);
    auto run = sup.ready(20s);
    ASSERT_TRUE(run) << run.error();
    int asked = 0;
    sup.stop(
        [&](int port) {
          ++asked;
          askShutdown(port);
        },
        c.grace);
    EXPECT_EQ(asked, 1);
    // Reaped, so not even a zombie is left.
    EXPECT_EQ(::kill(run->pid, 0), -1);
    EXPECT_FALSE(sup.current());
    auto again = sup.ready(1s);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "engine not ready: it was stopped");
  }
}

TEST(Supervisor, ProgramsThatNeverAnnounceArePutDown) {
  struct Case {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"/bin/true", {}, "engine not ready: engine ended before announcing its port: exit status 0"},
      {"/bin/sleep", {"30"}, "engine not ready: no control port announced in time"},
      {"/nonexistent/zorvnet",
       {},
       "engine not ready: engine ended before announcing its port: "
       "exit status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    SupervisorOptions o;
    o.program = c.program;
    o.args = c.args;
    // Far shorter than the 30 s sleep, so the time limit decides that case, while the long restart
    // delay keeps a second attempt from starting during the check.
    o.announce_limit = 300ms;
    o.restart_delay = 5s;
    EngineSupervisor sup(o, nullptr);
    auto run = sup.ready(20s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.want);
  }
}

// The engine must not outlive the process that supervises it, even one killed with SIGKILL.
TEST(Supervisor, EngineEndsWithItsParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::fork();
  if (parent == 0) {
    ::close(fds[0]);
    // The supervisor lives in the forked child, which makes that child the process whose death the
    // engine must notice.
    EngineSupervisor sup(fakeEngine(), nullptr);
    auto run = sup.ready(20s);
    // 0 reports a failed start, which the test process rejects when it checks the pid.
    pid_t pid = run ? run->pid : 0;
    (void)::write(fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t engine = 0;
  // Blocks until the child reports. With this process's write end closed, a child that dies early
  // gives end of file here instead of a hang.
  ASSERT_EQ(::read(fds[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
  ::close(fds[0]);
  ASSERT_GT(engine, 0);
  EXPECT_TRUE(process_alive(engine));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // SIGKILL runs no destructors, so the supervisor had no chance to stop the engine. The engine is
  // not this process's child and cannot be waited for, hence the polling.
  EXPECT_TRUE(eventually([&] { return !process_alive(engine); }));
}

}  // namespace
}  // namespace nativehost::engine
