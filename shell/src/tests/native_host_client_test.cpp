// The native host client and its reader against fake_native_host, a real child process.

#include "shell/src/native/native_host_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/src/native/native_reader.h"

namespace shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the client and its reader with single requests and compares the value or error code that
// comes back. In the fixture, start() only makes a client; the first request launches the child,
// and "fake:" commands make that child echo, fall silent, exit or write raw bytes. RecordingEvents
// notes, under a mutex, what the client and its readers report on the side. The tests also look
// into the client's shared state, which holds the requests still waiting and the generation, a
// number that grows with each attempt to start a host. The tests at the end run the reader loop
// directly on bytes from memory.
class RecordingEvents : public NativeHostEvents {
 public:
  void restarted() override {
    std::lock_guard lock(mu);
    ++restarts;
    // Thrown after the count is raised; the guard frees the mutex on the way out, so the recorder
    // can still be used afterwards.
    if (throw_on_restart) throw std::runtime_error("restart handler failed");
  }
  void page_event(std::string_view name, const json& args) override {
    std::lock_guard lock(mu);
    events.push_back(json::array({std::string(name), args}));
  }
  void proxy_state(const json& state) override {
    std::lock_guard lock(mu);
    states.push_back(state);
  }
  void connection_lost() override {
    std::lock_guard lock(mu);
    ++lost;
  }
  void quit() override {
    std::lock_guard lock(mu);
    ++quits;
  }
  // Records "missing <path>" or "failed <path>", so one text comparison checks both the kind of
  // failure and the program; the last argument is ignored.
  void start_failed(const std::filesystem::path& program, bool missing, std::string_view) override {
    std::lock_guard lock(mu);
    failed_starts.push_back((missing ? "missing " : "failed ") + program.string());
  }

  // Handlers can run on a reader thread, so a test takes this lock before it looks at `events` or
  // `states` of a live host.
  std::mutex mu;
  int restarts = 0, lost = 0, quits = 0;
  std::vector<json> events, states;
  std::vector<std::string> failed_starts;
  bool throw_on_restart = false;
};

class NativeHostTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of ReaderLineRules, so it has to cope with running
  // twice: after the first run client_ is empty, `shared` is null and nothing is waited for.
  void TearDown() override {
    auto shared = client_ ? client_->shared() : nullptr;
    client_.reset();
    if (shared) {
      EXPECT_TRUE(shared->wait_readers_ended(20s)) << "a reader thread did not end";
    }
  }

  // No process runs when this returns. A program that does not exist is therefore noticed by the
  // first request and not here.
  NativeHostClient& start(NativeHostTimings timings = {},
                          std::optional<std::filesystem::path> validation = std::nullopt,
                          std::filesystem::path program = FAKE_NATIVE_HOST) {
    client_ = std::make_unique<NativeHostClient>(program, validation, events_, timings);
    return *client_;
  }

  // The lock lives until the function returns, so the size is read while no other thread can
  // change the map.
  std::size_t pending() {
    auto lock = client_->shared()->pending_mu.lock();
    return client_->shared()->pending.size();
  }

  // Lets a test be sure that a request sent from another thread is registered before it goes on.
  // The ASSERT leaves only this helper, so after a timeout the calling test is marked failed but
  // still runs on.
  void wait_pending(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 20s; pending() != n;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "pending requests never reached " << n;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::uint64_t generation() { return client_->shared()->generation.load(); }

  // A request the host never answers, cut short by `cut`: its answer, which must come at once
  // rather than after the 90 s limit.
  CommandResult silent_request_cut_by(NativeHostClient& host, const std::function<void()>& cut) {
    const auto began = std::chrono::steady_clock::now();
    // request() blocks until it is answered, so it needs a thread of its own while this one makes
    // the cut.
    auto waiting =
        std::async(std::launch::async, [&] { return host.request("fake:silent", json::array()); });
    // Without this the cut could come before the request is registered, and the test would check a
    // refused request instead of a waiting one. It counts on no other request being open.
    wait_pending(1);
    cut();
    auto reply = waiting.get();
    // 60 s is generous for a slow machine and still clearly below the 90 s that an uncut request
    // would take.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    return reply;
  }

  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::unique_ptr<NativeHostClient> client_;
};

// Results as text, so that a failure shows what came back.
std::string show(const CommandResult& r) { return r ? "value " + r->dump() : "error " + r.error(); }

// The object is left open, so `rest` has to close it, as in `,"ok":true}`. The text {id} is not
// JSON yet: the fake host puts in the id of the request that asked for the output.
std::string raw_reply(std::string_view rest) {
  return std::string(R"({"protocolVersion":1,"id":{id})") + std::string(rest);
}

TEST_F(NativeHostTest, FirstStartPassesParentPidAndEmitsNothing) {
  auto& host = start();
  auto reply = host.request("fake:argv", json::array());
  ASSERT_TRUE(reply) << reply.error();
  // The whole argument list is compared, so an extra argument would fail too.
  EXPECT_EQ((*reply)["argv"], json::array({"--parent", std::to_string(::getpid())}));
  EXPECT_EQ(generation(), 1u);
  // The very first start is not a restart, so the pages must not be told of one.
  EXPECT_EQ(events_->restarts, 0);
}

TEST_F(NativeHostTest, ValidationRunPassesTheFolder) {
  auto& host = start({}, std::filesystem::path("/tmp/validation run"));
  auto reply = host.request("fake:argv", json::array());
  ASSERT_TRUE(reply) << reply.error();
  // The folder replaces the --parent pair, and its space shows that it is passed as one argument
  // and not through a shell.
  EXPECT_EQ((*reply)["argv"], json::array({"--validation", "/tmp/validation run"}));
}

TEST_F(NativeHostTest, HostThatExitedIsRestartedAsNextGenerationOnce) {
  auto& host = start();
  auto first = host.request("fake:argv", json::array());
  ASSERT_TRUE(first);
  // The request that was waiting when the host ended is answered with an error; it is not sent
  // again to the next host.
  EXPECT_EQ(show(host.request("fake:exit", json::array({3}))), show(refuse("NATIVE_DISCONNECTED")));
  // Checked right after the reply with no wait, so the loss must be reported before the waiting
  // request is answered.
  EXPECT_EQ(events_->lost, 1);

  auto second = host.request("fake:argv", json::array());
  ASSERT_TRUE(second) << second.error();
  // A different process id proves that a new child answered.
  EXPECT_NE((*second)["pid"], (*first)["pid"]);
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(show(host.request("fake:echo", json::array({1}))), show(json::array({1})));
  // The echo before this ran on the second host as well, so still only one restart is counted.
  EXPECT_EQ(events_->restarts, 1);
}

TEST_F(NativeHostTest, FailedStartUsesUpAGeneration) {
  auto dir =
      std::filesystem::temp_directory_path() / ("native-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto program = dir / "native_host";
  // Clears what an earlier run with the same process id may have left, since this test needs the
  // folder to exist and the program to be absent.
  std::filesystem::remove(program);
  auto& host = start({}, std::nullopt, program);

  EXPECT_EQ(show(host.request("fake:echo", json::array())), show(refuse("NATIVE_START_FAILED")));
  // The attempt took number 1 although no process ever ran.
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(events_->failed_starts, std::vector<std::string>{"missing " + program.string()});
  // The program now appears at the same path, and the next request must try that path again
  // instead of remembering the failure.
  std::filesystem::create_symlink(FAKE_NATIVE_HOST, program);
  EXPECT_EQ(show(host.request("fake:echo", json::array({2}))), show(json::array({2})));
  EXPECT_EQ(generation(), 2u);
  // The start that worked is generation 2, so it counts as a restart even though no host ran
  // before it.
  EXPECT_EQ(events_->restarts, 1);
  std::filesystem::remove_all(dir);
}

// A native host that ends at once must not be started again (and the pages reloaded) on every
// request: after three such ends in a row the restarts wait, longer each time, and a host that
// answers again is restarted at once.
TEST_F(NativeHostTest, HostThatKeepsEndingWithoutALineIsRestartedLessOften) {
  // Short delays keep the test quick: the first wait is 1 s, and the doubled one of 2 s is also
  // the limit.
  auto& host = start({.restart_delay = 1s, .restart_delay_limit = 2s});
  const auto ends = [&] { return show(host.request("fake:exit", json::array({3}))); };
  const std::string disconnected = show(refuse("NATIVE_DISCONNECTED"));
  // The first three ends cost no waiting: requests 1, 2 and 3 each start a host, giving
  // generations 1, 2 and 3.
  for (std::uint64_t g = 1; g <= 3; ++g) {
    EXPECT_EQ(ends(), disconnected);
    EXPECT_EQ(generation(), g);
  }
  // This request falls inside the 1 s wait, so it is refused without a start. The code is the same
  // as for a host that ended, so only the generation tells the two apart.
  EXPECT_EQ(ends(), disconnected);
  EXPECT_EQ(generation(), 3u) << "a host that keeps ending was started again at once";
  // 1.1 s is just past the 1 s wait, so the next request starts generation 4, which ends without a
  // line as well.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(ends(), disconnected);
  EXPECT_EQ(generation(), 4u);
  // The wait has doubled.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(ends(), disconnected);
  EXPECT_EQ(generation(), 4u);
  // Together with the 1.1 s before, 2.1 s have passed since generation 4 ended, which is past the
  // 2 s wait.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(show(host.request("fake:echo", json::array({1}))), show(json::array({1})));
  EXPECT_EQ(generation(), 5u);
  // It answered: the next end is restarted at once.
  EXPECT_EQ(ends(), disconnected);
  EXPECT_EQ(show(host.request("fake:echo", json::array({2}))), show(json::array({2})));
  EXPECT_EQ(generation(), 6u);
}

TEST_F(NativeHostTest, RequestOfExactlyOneMebibyteIsSentAndOneByteMoreIsRefused) {
  auto& host = start();
  // Ids count from 1, so the first two requests have one-digit ids of the same length.
  const auto overhead = encode_native_request("fake:echo", 1, json::array({""}))->size();
  // `overhead` is the encoded size with an empty text. Each 'a' adds exactly one byte, as it needs
  // no escaping, so this text fills the request to the limit.
  const std::string fits(kMaxNativeRequestBytes - overhead, 'a');
  ASSERT_EQ(encode_native_request("fake:echo", 1, json::array({fits}))->size(),
            kMaxNativeRequestBytes);

  EXPECT_EQ(show(host.request("fake:echo", json::array({fits}))), show(json::array({fits})));
  // This is request 2, whose id is also one digit long, so the single extra 'a' is all that takes
  // it over the limit.
  EXPECT_EQ(show(host.request("fake:echo", json::array({fits + "a"}))),
            show(refuse("REQUEST_TOO_LARGE")));
  // The refused request must not have put part of a line into the pipe: the same host still
  // understands the next one.
  EXPECT_EQ(show(host.request("fake:echo", json::array({3}))), show(json::array({3})));
  EXPECT_EQ(generation(), 1u);
  // A refusal must take its entry out again, or the map would grow with every request that is too
  // large.
  EXPECT_EQ(pending(), 0u);
}

TEST_F(NativeHostTest, ArgumentsThatAreNotUtf8AreRefusedWithoutSending) {
  auto& host = start();
  // The byte 0xff occurs in no UTF-8 text, so this argument cannot be written as JSON.
  EXPECT_EQ(show(host.request("fake:echo", json::array({std::string("\xff")}))),
            show(refuse("INVALID_ARGUMENT")));
  EXPECT_EQ(show(host.request("fake:echo", json::array({1}))), show(json::array({1})));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(NativeHostTest, SilentHostTimesOutAndItsLateReplyIsDropped) {
  // Shortens the wait for a reply from its usual 90 s so that the test can sit it out.
  auto& host = start({.reply_wait = 1s});
  EXPECT_EQ(show(host.request("fake:silent", json::array())),
            show(refuse("NATIVE_REQUEST_TIMEOUT")));
  // The request that timed out has removed its own entry, so nothing is left for a late reply to
  // match.
  EXPECT_EQ(pending(), 0u);
  // The late reply to request 1 comes first and finds nobody; the connection carries on.
  auto mine = host.request("fake:raw",
                           json::array({R"({"protocolVersion":1,"id":1,"ok":true,"data":"late"})"
                                        "\n" +
                                        raw_reply(R"(,"ok":true,"data":"mine"})") + "\n"}));
  // The second line carries this request's own id, so it must get "mine" even though "late"
  // arrived while it was waiting.
  EXPECT_EQ(show(mine), show(json("mine")));
  EXPECT_EQ(generation(), 1u);
}

TEST_F(NativeHostTest, KilledHostAnswersWaitingRequestAtOnce) {
  auto& host = start();
  auto pid = host.request("fake:argv", json::array());
  ASSERT_TRUE(pid);
  // The signal is sent only once the silent request is waiting. SIGKILL leaves the child no chance
  // to write, so the answer has to come from the client's own side.
  auto reply = silent_request_cut_by(
      host, [&] { ::kill(static_cast<pid_t>((*pid)["pid"].get<int>()), SIGKILL); });
  EXPECT_EQ(show(reply), show(refuse("NATIVE_DISCONNECTED")));
}

// Quitting must not wait out the 90 s of requests the native host will never answer.
TEST_F(NativeHostTest, ShutDownAnswersWaitingRequestsAtOnceAndRefusesNewOnes) {
  auto& host = start();
  auto pid = host.request("fake:argv", json::array());
  ASSERT_TRUE(pid);
  auto reply = silent_request_cut_by(host, [&] { host.shut_down(/*stop_child=*/false); });
  EXPECT_EQ(show(reply), show(refuse("NATIVE_DISCONNECTED")));
  // A request after the shut-down gets the code of a lost connection, but here it must not lead to
  // a restart.
  EXPECT_EQ(show(host.request("fake:echo", json::array({1}))), show(refuse("NATIVE_DISCONNECTED")));
  EXPECT_EQ(generation(), 1u) << "a request after the shut-down started a native host";
  // The child was left to end by itself: it still runs until its input closes.
  EXPECT_EQ(::kill(static_cast<pid_t>((*pid)["pid"].get<int>()), 0), 0);
}

TEST_F(NativeHostTest, ShutDownWithStopEndsTheChildAndSilencesItsEvents) {
  auto& host = start();
  auto pid = host.request("fake:argv", json::array());
  ASSERT_TRUE(pid);
  host.shut_down(/*stop_child=*/true);
  const auto child = static_cast<pid_t>((*pid)["pid"].get<int>());
  // Waiting for the readers first matters for both checks below: afterwards no reader is left that
  // could still deliver an event.
  EXPECT_TRUE(client_->shared()->wait_readers_ended(20s));
  // Reaped, so the id is gone (or reused by an unrelated process, which is not our child).
  EXPECT_NE(::waitpid(child, nullptr, WNOHANG), 0);
  EXPECT_EQ(events_->lost, 0) << "events reached the shell after it shut the client down";
}

TEST_F(NativeHostTest, RepliesOutOfOrderReachTheirCallers) {
  auto& host = start();
  auto slow = std::async(std::launch::async,
                         [&] { return host.request("fake:sleep", json::array({1500})); });
  // The slow request has to be registered first, so that the replies really overtake it.
  wait_pending(1);
  std::vector<std::future<CommandResult>> quick;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    quick.push_back(std::async(std::launch::async,
                               [&host, i] { return host.request("fake:echo", json::array({i})); }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(show(quick[i].get()), show(json::array({i})));
  // All eight later requests are answered while the first still waits, so replies are matched by
  // id and not by order.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow reply came first";
  EXPECT_EQ(show(slow.get()), show(json::array({1500})));
}

TEST_F(NativeHostTest, HostThatStopsReadingEndsTheConnection) {
  // The limit on a blocked write is cut to 300 ms so that the stall is noticed quickly.
  auto& host = start({.write_limit = 300ms});
  auto stalled =
      std::async(std::launch::async, [&] { return host.request("fake:stall", json::array()); });
  // The host must have the stalling command ahead of the big request, or it might still read the
  // latter.
  wait_pending(1);
  // Far more than a pipe holds, so the write cannot finish.
  const std::string big(kMaxNativeRequestBytes - 100, 'a');
  EXPECT_EQ(show(host.request("fake:echo", json::array({big}))),
            show(refuse("NATIVE_DISCONNECTED")));
  // Giving up on the write ends the connection for everybody, so the older request is answered as
  // well.
  EXPECT_EQ(show(stalled.get()), show(refuse("NATIVE_DISCONNECTED")));
  EXPECT_EQ(show(host.request("fake:echo", json::array({1}))), show(json::array({1})));
  EXPECT_EQ(generation(), 2u);
}

TEST_F(NativeHostTest, BrokenSlotLockAnswersUnavailable) {
  auto dir =
      std::filesystem::temp_directory_path() / ("native-broken-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto program = dir / "native_host";
  auto& host = start({}, std::nullopt, program);
  // This failed start uses up generation 1, which makes the next start a restart and so brings
  // restarted() into play.
  ASSERT_EQ(show(host.request("fake:echo", json::array())), show(refuse("NATIVE_START_FAILED")));
  std::filesystem::create_symlink(FAKE_NATIVE_HOST, program);
  events_->throw_on_restart = true;
  // The handler's exception comes out of request() itself, so restarted() runs on the thread that
  // asks, in the middle of the start.
  EXPECT_THROW((void)host.request("fake:echo", json::array()), std::runtime_error);
  // The interrupted start leaves the client unusable: later requests get a code of their own
  // instead of working with a half-finished state.
  EXPECT_EQ(show(host.request("fake:echo", json::array())), show(refuse("NATIVE_UNAVAILABLE")));
  std::filesystem::remove_all(dir);
}

// One raw output of the host, as the reply to the request that asked for it.
struct ReaderCase {
  std::string name;
  // May hold marks that the fake host fills in before writing: {id}, {fill:N} for padding and
  // {x:ff} for a raw byte.
  std::string output;
  CommandResult want;
  // True when the next request must still be served by generation 1; false when the output must
  // have ended the connection, so that generation 2 answers.
  bool connection_kept;
};

TEST_F(NativeHostTest, ReaderLineRules) {
  // With CR LF a line padded to one byte over the limit still passes, because the carriage return
  // does not count. The same padding before a bare LF ends the connection.
  const std::string max = std::to_string(kMaxNativeLineBytes);
  const std::string over = std::to_string(kMaxNativeLineBytes + 1);
  // The cases follow one division. A readable line with odd reply fields costs only its own
  // request: "ok":1 gives NATIVE_OPERATION_FAILED, and an id given as text is skipped, so the
  // following line answers. A line that cannot be parsed, or whose protocolVersion is not the
  // integer 1, ends the connection; even 1.0 is refused.
  const std::vector<ReaderCase> cases = {
      {"lf", raw_reply(R"(,"ok":true,"data":5})") + "\n", json(5), true},
      {"cr lf", raw_reply(R"(,"ok":true,"data":5})") + "\r\n", json(5), true},
      {"no data", raw_reply(R"(,"ok":true})") + "\n", json(nullptr), true},
      {"error code", raw_reply(R"(,"ok":false,"error":"X"})") + "\n", refuse("X"), true},
      {"empty error", raw_reply(R"(,"ok":false,"error":""})") + "\n", refuse(""), true},
      {"ok 1", raw_reply(R"(,"ok":1})") + "\n", refuse("NATIVE_OPERATION_FAILED"), true},
      {"error not text", raw_reply(R"(,"ok":false,"error":5})") + "\n",
       refuse("NATIVE_OPERATION_FAILED"), true},
      {"keys in any order",
       R"({"data":[1],"ok":true,"id":{id},"protocolVersion":1})"
       "\n",
       json::array({1}), true},
      {"id as text dropped",
       R"({"protocolVersion":1,"id":"{id}","ok":true,"data":1})"
       "\n" +
           raw_reply(R"(,"ok":true,"data":2})") + "\n",
       json(2), true},
      {"line of 4 MiB", raw_reply(R"(,"ok":true,"data":7{fill:)" + max + "}}\n"), json(7), true},
      {"line of 4 MiB and cr lf", raw_reply(R"(,"ok":true,"data":7{fill:)" + over + "}}\r\n"),
       json(7), true},
      {"one byte over 4 MiB", raw_reply(R"(,"ok":true,"data":7{fill:)" + over + "}}\n"),
       refuse("NATIVE_DISCONNECTED"), false},
      {"empty line", "\n", refuse("NATIVE_DISCONNECTED"), false},
      {"not json", "hello\n", refuse("NATIVE_DISCONNECTED"), false},
      {"not utf-8", raw_reply(R"(,"ok":true,"data":"{x:ff}"})") + "\n",
       refuse("NATIVE_DISCONNECTED"), false},
      {"nested too deep", std::string(kMaxNativeLineDepth + 1, '[') + "\n",
       refuse("NATIVE_DISCONNECTED"), false},
      {"protocol 2",
       R"({"protocolVersion":2,"id":{id},"ok":true})"
       "\n",
       refuse("DESKTOP_PROTOCOL_MISMATCH"), false},
      {"protocol 1.0",
       R"({"protocolVersion":1.0,"id":{id},"ok":true})"
       "\n",
       refuse("DESKTOP_PROTOCOL_MISMATCH"), false},
      {"protocol text",
       R"({"protocolVersion":"1","id":{id},"ok":true})"
       "\n",
       refuse("DESKTOP_PROTOCOL_MISMATCH"), false},
      {"protocol missing",
       R"({"id":{id},"ok":true})"
       "\n",
       refuse("DESKTOP_PROTOCOL_MISMATCH"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& host = start();
    EXPECT_EQ(show(host.request("fake:raw", json::array({c.output}))), show(c.want));
    // Shows the state after the case: either the same host still answers in step, or a new one is
    // started for this request.
    EXPECT_EQ(show(host.request("fake:echo", json::array({1}))), show(json::array({1})));
    EXPECT_EQ(generation(), c.connection_kept ? 1u : 2u);
    // Ends this case's client and waits for its reader, so the next case begins with a fresh
    // client whose generations count from the start.
    TearDown();
  }
}

TEST_F(NativeHostTest, EventLinesReachThePageAndTheTray) {
  auto& host = start();
  auto event = [](std::string_view name, std::string_view args) {
    return R"({"protocolVersion":1,"eventName":")" + std::string(name) + R"(","args":)" +
           std::string(args) + "}\n";
  };
  std::string output = event("app:updateState", "[1,{\"a\":2}]") +
                       event("app:updateState", "{\"a\":1}") +  // not an array: dropped
                       event("native:restarted", "[]") +        // not a page event
                       event("appProxy:stateChanged", "[]") +   // page only
                       event("appProxy:stateChanged", "[{\"status\":\"on\"},2]") +
                       event("native:quit", "[]") +
                       R"({"protocolVersion":1,"eventName":5,"id":{id},"ok":true,"data":"after"})"
                       "\n";
  // The eventName in the last line is a number, so the line is taken as a reply. As it comes last,
  // its answer also proves that the event lines before it have been handled.
  EXPECT_EQ(show(host.request("fake:raw", json::array({output}))), show(json("after")));
  std::lock_guard lock(events_->mu);
  // The page gets the whole argument list of a proxy event, even an empty one.
  EXPECT_EQ(json(events_->events), json::parse(R"([
      ["app:updateState", [1, {"a": 2}]],
      ["appProxy:stateChanged", []],
      ["appProxy:stateChanged", [{"status": "on"}, 2]]])"));
  // The tray gets just the first argument, so the 2 is gone and the empty list reported no state.
  EXPECT_EQ(json(events_->states), json::parse(R"([{"status": "on"}])"));
  EXPECT_EQ(events_->quits, 1);
  EXPECT_EQ(events_->lost, 0);
}

TEST_F(NativeHostTest, EventLinesOfADyingConnectionAreDeliveredBeforeItEnds) {
  auto& host = start();
  // The second newline makes an empty line, which breaks the protocol and ends the connection
  // right after a good event.
  std::string output = R"({"protocolVersion":1,"eventName":"app:updateState","args":[]})"
                       "\n\n";
  EXPECT_EQ(show(host.request("fake:raw", json::array({output}))),
            show(refuse("NATIVE_DISCONNECTED")));
  std::lock_guard lock(events_->mu);
  EXPECT_EQ(events_->events.size(), 1u);
  EXPECT_EQ(events_->lost, 1);
}

// A reader fed from memory, for the cases a live host cannot stage on demand.
class BytesOutput : public ChildOutput {
 public:
  explicit BytesOutput(std::string bytes) : bytes_(std::move(bytes)) {}
  // Hands out as much as fits and then 0, which means end of stream. With 3 bytes left and room
  // for 4, it returns 3 and then 0.
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    auto n = std::min(size, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

TEST(NativeReaderTest, ReaderOfAnOldGenerationDeliversNothing) {
  auto events = std::make_shared<RecordingEvents>();
  auto shared = std::make_shared<NativeHostShared>(events);
  // Stages a new host that is already connected while the reader of the previous one, run below as
  // generation 1, still has lines left.
  shared->generation = 2;
  shared->connected = true;
  std::promise<CommandResult> old_reply, new_reply;
  auto old_answer = old_reply.get_future();
  auto new_answer = new_reply.get_future();
  // The map key is the request id and the first field of PendingReply is the generation it was
  // sent to; here the two happen to be equal.
  shared->pending.emplace(1, PendingReply{1, std::move(old_reply)});
  shared->pending.emplace(2, PendingReply{2, std::move(new_reply)});

  shared->reader_started();
  // Runs on the test's own thread, so the reader is finished when the call returns and the checks
  // need no lock.
  native_reader_loop(shared,
                     std::make_unique<BytesOutput>(
                         R"({"protocolVersion":1,"id":1,"ok":true,"data":"late"})"
                         "\n"
                         R"({"protocolVersion":1,"eventName":"app:updateState","args":[]})"
                         "\n"),
                     1);
  // Even a reply with the right id is dropped when its reader is outdated; the request is refused
  // when that reader ends.
  EXPECT_EQ(show(old_answer.get()), show(refuse("NATIVE_DISCONNECTED")));
  // The end of the old reader must touch only requests of its own generation, so the one sent to
  // generation 2 goes on waiting.
  EXPECT_EQ(new_answer.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(shared->pending.size(), 1u);
  EXPECT_TRUE(shared->connected);
  // The current connection is still up, so reporting a loss would wrongly clear the tray.
  EXPECT_EQ(events->lost, 0);
  EXPECT_TRUE(events->events.empty());
}

TEST(NativeReaderTest, LastLineCutOffByTheEndOfTheStreamStillCounts) {
  auto events = std::make_shared<RecordingEvents>();
  auto shared = std::make_shared<NativeHostShared>(events);
  shared->generation = 1;
  std::promise<CommandResult> reply;
  auto answer = reply.get_future();
  shared->pending.emplace(4, PendingReply{1, std::move(reply)});
  shared->reader_started();
  // There is no newline after the reply, so the reader has to treat the remaining bytes as a line
  // once the stream ends.
  native_reader_loop(shared,
                     std::make_unique<BytesOutput>(R"({"protocolVersion":1,"id":4,"ok":true})"), 1);
  EXPECT_EQ(show(answer.get()), show(json(nullptr)));
  // Answering the last line does not hide the end of the stream: the loss is still reported, once.
  EXPECT_EQ(events->lost, 1);
}

}  // namespace
}  // namespace shell
