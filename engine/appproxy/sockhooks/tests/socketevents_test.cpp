#include "engine/appproxy/sockhooks/socketevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/appproxy/divert/tests/fake_divert.h"
#include "engine/appproxy/proc/sockdiag_linux.h"
#include "engine/appproxy/proc/tests/recording_log.h"

namespace zorv::appproxy::sockhooks {
namespace {

using divert::Role;

class FixedOwners : public proc::SocketOwners {
 public:
  proc::RecordedOwner Owner(uint64_t) override { return {7, 0}; }
};

// Attaches a fresh record each time, or fails with `refusal`; counts the records still alive.
struct Attacher {
  std::optional<Error> refusal;
  std::string sendersRefused;
  std::vector<std::weak_ptr<proc::SocketOwners>> given;

  AttachFunc func() {
    return [this]() -> Result<Attached> {
      if (refusal) return fail(*refusal);
      auto owners = std::make_shared<FixedOwners>();
      given.push_back(owners);
      return Attached{owners, "/sys/fs/cgroup/test", sendersRefused};
    };
  }
  size_t alive() const {
    return std::ranges::count_if(given, [](const auto& w) { return !w.expired(); });
  }
};

class SocketEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = proc::RecordingLog::Install(); }
  void TearDown() override {
    proc::UseSocketOwners(nullptr);
    proc::RecordingLog::Uninstall();
  }
  std::shared_ptr<proc::RecordingLog> log_;
};

// The hooks change nothing of how the diverter captures: the engine asks the wrapper.
TEST_F(SocketEventsTest, TheDivertersWaysOfCapturingShowThrough) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    auto* fake = new divert::FakeDiverter();
    fake->separateUDP = on;
    fake->kernelRedirect = on;
    fake->noSocketEvents = on;
    Attacher attach;
    auto d = WithSocketHooks(std::unique_ptr<divert::Diverter>(fake), attach.func());
    EXPECT_EQ(d->SeparateUDP(), on);
    EXPECT_EQ(d->KernelRedirect(), on);
    EXPECT_EQ(d->SocketEvents(), !on);
  }
}

// The hooks live exactly as long as the capture is open, start after start: a stopped engine
// leaves nothing attached, and the tables go back to /proc.
TEST_F(SocketEventsTest, HooksLiveWhileTheCaptureIsOpenAcrossRestarts) {
  auto* fake = new divert::FakeDiverter();
  Attacher attach;
  auto d = WithSocketHooks(std::unique_ptr<divert::Diverter>(fake), attach.func());
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    auto net = d->Open(Role::Network);
    ASSERT_TRUE(net);
    EXPECT_EQ(attach.given.size(), static_cast<size_t>(start - 1)) << "only socket events attach";
    auto skt = d->Open(Role::SocketEvents);
    ASSERT_TRUE(skt);
    EXPECT_EQ(attach.alive(), 1u);
    ASSERT_NE(proc::SocketOwnersInUse(), nullptr);
    EXPECT_EQ(proc::SocketOwnersInUse()->Owner(1).pid, 7u);
    EXPECT_EQ(log_->count("套接字归属由内核钩子记录 (eBPF，挂在 cgroup /sys/fs/cgroup/test；UDP "
                          "数据报归发送它的进程)"),
              static_cast<size_t>(start));

    // The capture itself is the inner one: a shut-down receive ends.
    std::thread receiver([&] {
      divert::Address addr;
      EXPECT_FALSE((*skt)->Recv({}, addr));
    });
    (*skt)->Shutdown();
    receiver.join();
    (*skt)->Release();
    EXPECT_EQ(attach.alive(), 1u) << "released, not yet closed";
    (*skt)->Close();
    EXPECT_EQ(proc::SocketOwnersInUse(), nullptr);
    EXPECT_EQ(attach.alive(), 0u);
    (*net)->Close();
  }
  EXPECT_TRUE(fake->Misuse().empty());
}

// A lookup that read the record before the stop keeps it until it is done.
TEST_F(SocketEventsTest, ALookupUnderWayKeepsTheRecordItRead) {
  Attacher attach;
  auto d = WithSocketHooks(std::make_unique<divert::FakeDiverter>(), attach.func());
  auto skt = d->Open(Role::SocketEvents);
  ASSERT_TRUE(skt);
  auto reading = proc::SocketOwnersInUse();
  (*skt)->Close();
  EXPECT_EQ(proc::SocketOwnersInUse(), nullptr);
  EXPECT_EQ(attach.alive(), 1u);
  EXPECT_EQ(reading->Owner(3).pid, 7u);
  reading.reset();
  EXPECT_EQ(attach.alive(), 0u);
}

// Where the system refuses the hooks, capture runs all the same and says that owners are
// searched for in /proc, with the system's reason.
TEST_F(SocketEventsTest, ARefusedHookLeavesCaptureToTheWalk) {
  Attacher attach;
  attach.refusal = Error("load the socket hooks: Operation not permitted");
  auto d = WithSocketHooks(std::make_unique<divert::FakeDiverter>(), attach.func());
  auto skt = d->Open(Role::SocketEvents);
  ASSERT_TRUE(skt);
  EXPECT_EQ(proc::SocketOwnersInUse(), nullptr);
  EXPECT_EQ(log_->count("内核钩子不可用，套接字归属改为在 /proc 中查找: load the socket hooks: "
                        "Operation not permitted"),
            1u);
  (*skt)->Close();
}

// Where the system refuses only the hook on datagrams' senders, the others record owners all the
// same, and the log says what that leaves undone.
TEST_F(SocketEventsTest, ARefusedSendersHookIsSaid) {
  Attacher attach;
  attach.sendersRefused = "attach fentry/udp_sendmsg: Operation not supported";
  auto d = WithSocketHooks(std::make_unique<divert::FakeDiverter>(), attach.func());
  auto skt = d->Open(Role::SocketEvents);
  ASSERT_TRUE(skt);
  EXPECT_NE(proc::SocketOwnersInUse(), nullptr);
  EXPECT_EQ(
      log_->count("但内核不允许记录 UDP 发送进程，已连接的 UDP 套接字归最后连接或绑定它的进程: "
                  "attach fentry/udp_sendmsg: Operation not supported"),
      1u);
  (*skt)->Close();
}

// A capture that cannot open attaches nothing.
TEST_F(SocketEventsTest, AFailedOpenAttachesNothing) {
  auto* fake = new divert::FakeDiverter();
  fake->failOpen.emplace(Role::SocketEvents, Error("no driver"));
  Attacher attach;
  auto d = WithSocketHooks(std::unique_ptr<divert::Diverter>(fake), attach.func());
  EXPECT_FALSE(d->Open(Role::SocketEvents));
  EXPECT_TRUE(attach.given.empty());
  EXPECT_EQ(proc::SocketOwnersInUse(), nullptr);
}

}  // namespace
}  // namespace zorv::appproxy::sockhooks
