// The broker pipe client against a real abstract-socket server in this process, and the harness
// processes against small real programs.

#include "shell/src/native/native_validation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "desktop_common/credentials.h"
#include "desktop_common/testing/temp_dir.h"
#include "shell/src/bridge/bridge.h"
#include "shell/src/native/child_process.h"

namespace shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Time that moves only when the code under test sleeps.
class FakePacer : public Pacer {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep(std::chrono::milliseconds d) override {
    // The clock moves before the callback runs, and the count passed on starts at 1, so a callback
    // sees the state just after that sleep.
    now_ += d;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  std::chrono::steady_clock::duration elapsed() const { return now_ - start_; }

  int sleeps = 0;
  // Lets a test change the surroundings at a chosen point of a polling loop, without threads or
  // real waiting.
  std::function<void(int)> on_sleep;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + 1h;
  // Initialised from start_, so it has to stay declared after it.
  std::chrono::steady_clock::time_point now_ = start_;
};

// Abstract socket names are not tied to a folder, so test programs running at the same time share
// them. The process id keeps those apart, and the counter keeps calls within one program apart.
std::string unique_pipe_name(std::string_view what) {
  static int counter = 0;
  return "quenlark-test-" + std::to_string(::getpid()) + "-" + std::string(what) + "-" +
         std::to_string(++counter);
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  // Leaves -1 behind, so only the new owner closes the descriptor. Declaring this constructor also
  // rules out copies, which would close it twice.
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Carries its own length because an abstract name has no terminator: passing the size of the whole
// structure would make the zero bytes after the name part of it.
struct PipeAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

PipeAddress pipe_address(std::string_view name) {
  const std::string path = broker_pipe_path(name);
  PipeAddress a;
  a.addr.sun_family = AF_UNIX;
  // The copy starts at index 1 because the zero byte left at index 0 is what marks the name as
  // abstract.
  std::memcpy(a.addr.sun_path + 1, path.data(), path.size());
  // Counts the family field, the leading zero byte and the name. On Linux the path starts at
  // offset 2, so a name of 20 bytes gives 23.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return a;
}

// An abstract name vanishes when its last socket is closed, so there is no file to remove
// afterwards.
Socket listen_pipe(std::string_view name, int backlog = 4) {
  const auto a = pipe_address(name);
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(s.get(), a.get(), a.len), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(s.get(), backlog), 0);
  return s;
}

// Everything the peer sent until it closed its end.
std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means that the peer closed and a negative value is an error; both end the text, so a
    // caller cannot tell them apart.
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads byte by byte so that nothing after the newline is taken from the socket. The newline is
// kept, and an empty result means that the peer closed without sending.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that would end
    // the test program. One send may take only part of the bytes, hence the loop.
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers nullopt for a file that cannot be opened, which stays distinct from an empty file.
std::optional<std::string> read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A broker that serves one client: reads its request line, then runs `reply`.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(std::function<void(int fd)> reply)
      : name_(unique_pipe_name("broker")), listener_(listen_pipe(name_)) {
    // The listener is bound before this thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    request_ = std::async(std::launch::async, [this, reply = std::move(reply)] {
      Socket client(::accept(listener_.get(), nullptr, nullptr));
      std::string line = read_line(client.get());
      if (!line.empty()) reply(client.get());
      // Returning closes the client's socket, so the client sees the end of the stream as soon as
      // `reply` is done.
      return line;
    });
  }
  const std::string& name() const { return name_; }
  // The request line the broker read (empty when the client sent nothing).
  std::string request() { return request_.get(); }

 private:
  std::string name_;
  Socket listener_;
  // Declared last so that it is destroyed first: the future of std::async waits for its thread,
  // which still uses listener_. Its value can be taken once, so request() may be called only once
  // per broker.
  std::future<std::string> request_;
};

TEST(BrokerPipe, ConnectsOnlyToTheExpectedServerAndSendsNothingElse) {
  const auto name = unique_pipe_name("pid");
  Socket listener = listen_pipe(name);

  // A real, running process that is not the one listening, so the id exists but is the wrong one.
  auto other = start_process("/bin/sleep", {"30"});
  ASSERT_TRUE(other);
  auto refused = connect_broker_pipe(name, (*other)->id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "BROKER_PID_MISMATCH");
  (void)(*other)->terminate_and_wait();
  {
    // The refused connection is still in the listener's queue. Accepting it here also removes it
    // before the second attempt.
    Socket peer(::accept(listener.get(), nullptr, nullptr));
    EXPECT_EQ(read_to_end(peer.get()), "") << "the refused pipe must be closed unused";
  }

  auto pipe = connect_broker_pipe(name, current_process_id());
  ASSERT_TRUE(pipe) << pipe.error();
  EXPECT_EQ((*pipe)->server_process_id(), current_process_id());
}

TEST(BrokerPipe, ConnectWaitsForALateServer) {
  const auto name = unique_pipe_name("late");
  std::optional<Socket> listener;
  FakePacer pacer;
  pacer.on_sleep = [&](int n) {
    // The server appears only during the 80th pause, so every attempt before that finds nobody
    // listening.
    if (n == 80) listener.emplace(listen_pipe(name));
  };
  auto pipe = connect_broker_pipe(name, current_process_id(), pacer);
  ASSERT_TRUE(pipe) << pipe.error();
  EXPECT_EQ(pacer.sleeps, 80);
  // 80 pauses of 25 ms make 2 s, so the client tries again at a steady rate.
  EXPECT_EQ(pacer.elapsed(), 2s);
}

TEST(BrokerPipe, ConnectGivesUpAfterFiveSeconds) {
  FakePacer pacer;
  auto pipe = connect_broker_pipe(unique_pipe_name("none"), current_process_id(), pacer);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "BROKER_CONNECT_TIMEOUT");
  // The client stops once more than 5 s have passed: 200 pauses of 25 ms give exactly 5 s, which
  // is not enough, and the 201st gives 5.025 s.
  EXPECT_GT(pacer.elapsed(), 5s);
  EXPECT_LE(pacer.elapsed(), 5s + 25ms);
}

TEST(BrokerPipe, ConnectGivesUpOnAServerThatNeverAccepts) {
  const auto name = unique_pipe_name("full");
  Socket listener = listen_pipe(name, 0);
  const auto a = pipe_address(name);
  std::vector<Socket> queued;
  // Fills the queue until the kernel turns a connection away. On a non-blocking Unix socket a full
  // queue shows as EAGAIN, and keeping the sockets in `queued` holds the places.
  for (;;) {
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(s.get(), a.get(), a.len) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued.push_back(std::move(s));
  }
  FakePacer pacer;
  // The fake clock moves only in sleeps, so this ends only if the client's own connect does not
  // block on the full queue.
  auto pipe = connect_broker_pipe(name, current_process_id(), pacer);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "BROKER_CONNECT_TIMEOUT");
}

TEST(BrokerPipe, RequestAndReplyFraming) {
  // Builds a valid reply of exactly `total` bytes, not counting the newline that the cases add.
  auto padded = [](std::size_t total) {
    std::string head = R"({"id":1,"ok":true,"data":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent with a short pause between them
    const char* want_error;           // nullptr: the reply is answered
  };
  // The limit is 65,536 bytes before the newline. Text that is not JSON and JSON of the wrong
  // shape get different codes, and a reply with "ok":false still counts as answered: the caller
  // has to look at it.
  const Case cases[] = {
      {"whole", {"{\"data\":{\"running\":false},\"id\":1,\"ok\":true}\n"}, nullptr},
      {"pieces", {"{\"id\":", "1,\"ok\":", "true}", "\n"}, nullptr},
      {"ok false is a valid envelope",
       {"{\"error\":\"INVALID_REQUEST\",\"id\":1,\"ok\":false}\n"},
       nullptr},
      {"largest line", {padded(65'536) + "\n"}, nullptr},
      {"line too large", {padded(65'537) + "\n"}, "REPLY_TOO_LARGE"},
      {"id as text", {"{\"id\":\"1\",\"ok\":true}\n"}, "INVALID_REPLY_ENVELOPE"},
      {"other id", {"{\"id\":2,\"ok\":true}\n"}, "INVALID_REPLY_ENVELOPE"},
      {"ok as text", {"{\"id\":1,\"ok\":\"yes\"}\n"}, "INVALID_REPLY_ENVELOPE"},
      {"no ok", {"{\"id\":1}\n"}, "INVALID_REPLY_ENVELOPE"},
      {"not an object", {"[1,true]\n"}, "INVALID_REPLY_ENVELOPE"},
      {"not JSON", {"hello\n"}, "INVALID_REPLY_JSON"},
      {"empty line", {"\n"}, "INVALID_REPLY_JSON"},
      {"closed inside the line", {"{\"id\":1,"}, "PIPE_DISCONNECTED"},
      {"closed without a reply", {}, "PIPE_DISCONNECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker([&c](int fd) {
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        // The pause makes it likely that the pieces arrive in separate reads, so the client has to
        // join them.
        if (i > 0) std::this_thread::sleep_for(20ms);
        send_all(fd, c.pieces[i]);
      }
    });
    auto pipe = connect_broker_pipe(broker.name(), current_process_id());
    ASSERT_TRUE(pipe) << pipe.error();
    auto reply = broker_request(**pipe, {{"id", 1}, {"action", "status"}});
    if (c.want_error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.want_error);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["id"], 1);
    }
    // The object was given with "id" first, but its keys are written in sorted order. Asking for
    // the line also waits for the broker's thread to finish.
    EXPECT_EQ(broker.request(), "{\"action\":\"status\",\"id\":1}\n");
  }
}

TEST(BrokerPipe, RequestsOfSixtyFourKibibytesAreNotSent) {
  auto request_of = [](std::size_t total) {
    // The encoded request with an empty body; its length is taken off `total` so that the whole
    // text comes out at exactly `total` bytes.
    std::string fixed = R"({"action":"x","body":"","id":1})";
    return json{{"action", "x"}, {"id", 1}, {"body", std::string(total - fixed.size(), 'b')}};
  };
  {
    ScriptedBroker broker([](int fd) { send_all(fd, "{\"id\":1,\"ok\":true}\n"); });
    auto pipe = connect_broker_pipe(broker.name(), current_process_id());
    ASSERT_TRUE(pipe);
    auto reply = broker_request(**pipe, request_of(65'535));
    EXPECT_TRUE(reply) << reply.error();
    // 65,535 bytes and the newline make 65,536, the largest request that is sent.
    EXPECT_EQ(broker.request().size(), 65'536u);
  }
  // One byte more is too large once the newline is counted. The second request is short, but its
  // body is not UTF-8 and cannot be encoded.
  for (const auto& [request, code] :
       {std::pair{request_of(65'536), "REQUEST_TOO_LARGE"},
        std::pair{json{{"action", "x"}, {"id", 1}, {"body", "\xff\xfe"}},
                  "REQUEST_ENCODE_FAILED"}}) {
    SCOPED_TRACE(code);
    ScriptedBroker broker([](int) {});
    auto pipe = connect_broker_pipe(broker.name(), current_process_id());
    ASSERT_TRUE(pipe);
    auto reply = broker_request(**pipe, request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), code);
    // Closes the client's end so that the broker's read finishes; otherwise request() below would
    // wait forever.
    pipe->reset();
    EXPECT_EQ(broker.request(), "");
  }
}

TEST(BrokerPipe, ReplyWaitEndsAfterFiveSecondsEvenWithPartBytes) {
  std::promise<void> done;
  // Shared, because the lambda is stored in a std::function and so must be copyable, which a plain
  // future is not.
  auto finished = done.get_future().share();
  ScriptedBroker broker([finished](int fd) {
    send_all(fd, "{\"id\":1,");
    // Holds the connection open in the middle of a line, so neither a newline nor a close can end
    // the client's wait.
    finished.wait();
  });
  auto pipe = connect_broker_pipe(broker.name(), current_process_id());
  ASSERT_TRUE(pipe);
  FakePacer pacer;
  auto reply = broker_request(**pipe, {{"action", "status"}, {"id", 1}}, pacer);
  // Released before the checks: a failed ASSERT would leave the test while the broker's thread
  // still waits, and destroying the broker would then block.
  done.set_value();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "PIPE_REPLY_TIMEOUT");
  EXPECT_GT(pacer.elapsed(), 5s);
  // The reply is polled in steps of at most 5 ms, so the wait may run over by one step.
  EXPECT_LE(pacer.elapsed(), 5s + 5ms);
  EXPECT_NE(broker.request(), "");
}

TEST(BrokerPipe, AServerThatWentAwayFailsTheNextRequest) {
  ScriptedBroker broker([](int fd) { send_all(fd, "{\"id\":1,\"ok\":true}\n"); });
  auto pipe = connect_broker_pipe(broker.name(), current_process_id());
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(broker_request(**pipe, {{"action", "status"}, {"id", 1}}));
  broker.request();  // the broker has closed its end
  auto reply = broker_request(**pipe, {{"action", "status"}, {"id", 2}});
  ASSERT_FALSE(reply);
  // Either the write fails at once or the missing reply is noticed afterwards, so both codes are
  // accepted.
  EXPECT_TRUE(reply.error() == "PIPE_DISCONNECTED" || reply.error() == "PIPE_WRITE_FAILED")
      << reply.error();
}

// Run twice: here it starts a copy of this test program, which deletes its own file, as a rebuild
// does, and must still start itself.
TEST(HarnessProcess, SelfProgramStartsAfterItsFileWasReplaced) {
  constexpr const char* kCopyMarker = "QUENLARK_TEST_DELETED_COPY";
  // Without the marker this is the outer run, which makes the copy and judges it by its exit
  // status; the copy finds the marker set and goes on below.
  if (std::getenv(kCopyMarker) == nullptr) {
    TempDir dir;
    const auto copy = dir.path() / "copy";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    ScopedEnv marker(kCopyMarker, "1");
    // The filter limits the copy to this one test, and the marker in the environment keeps it from
    // copying itself again.
    auto run = start_process(
        copy, {"--gtest_filter=HarnessProcess.SelfProgramStartsAfterItsFileWasReplaced"});
    ASSERT_TRUE(run) << run.error();
    auto status = (*run)->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    return;
  }
  // Only the copy gets here, so the file removed is the one in the temporary folder and not the
  // test program itself.
  std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe"));
  auto self = self_program();
  ASSERT_TRUE(self) << self.error();
  // The filter excludes every test, so the new process ends at once with status 0.
  auto again = start_process(*self, {"--gtest_filter=-*"});
  ASSERT_TRUE(again) << again.error();
  auto exited = wait_process_exit(**again);
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_TRUE(*exited);
}

TEST(HarnessProcess, WaitAnswersWhetherTheExitStatusWasZero) {
  // In the last script the shell kills itself. Death by a signal is answered as false, like a
  // nonzero status, and not as an error.
  for (const auto& [script, want] :
       {std::pair{"exit 0", true}, std::pair{"exit 3", false}, std::pair{"kill -9 $$", false}}) {
    SCOPED_TRACE(script);
    auto p = start_process("/bin/sh", {"-c", script});
    ASSERT_TRUE(p) << p.error();
    auto exited = wait_process_exit(**p);
    ASSERT_TRUE(exited) << exited.error();
    EXPECT_EQ(*exited, want);
  }
}

TEST(HarnessProcess, WaitGivesUpOnAProcessThatKeepsRunning) {
  auto p = start_process("/bin/sleep", {"30"});
  ASSERT_TRUE(p);
  FakePacer pacer;
  auto exited = wait_process_exit(**p, pacer);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "PROCESS_EXIT_TIMEOUT");
  // This wait stops at exactly 5 s, unlike the pipe's connect, which ends only after passing that
  // time.
  EXPECT_EQ(pacer.elapsed(), 5s);
  ASSERT_TRUE((*p)->terminate_and_wait());
  auto status = (*p)->try_exit_status();
  // The outer value says that the status could be asked for, the inner one that the process has
  // ended.
  ASSERT_TRUE(status && *status);
  EXPECT_NE(**status, 0);
}

TEST(HarnessProcess, BrokerIsStartedFromTheFolderWithOurProcessId) {
  TempDir dir;
  const auto harness = dir.path() / kProxyHarnessName;
  {
    // The block closes the file before it is run; Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream out(harness);
    // Stands in for the harness and writes each argument on its own line beside itself, so the
    // order and the splitting of the arguments can be checked.
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n";
  }
  std::filesystem::permissions(harness, std::filesystem::perms::owner_all);
  auto broker = start_proxy_harness(dir.path(), "quenlark-poc-1-crash");
  ASSERT_TRUE(broker) << broker.error();
  auto exited = wait_process_exit(**broker);
  ASSERT_TRUE(exited && *exited);
  std::ifstream in(dir.path() / "args");
  std::stringstream args;
  args << in.rdbuf();
  EXPECT_EQ(args.str(),
            "--broker\n" + std::to_string(current_process_id()) + "\nquenlark-poc-1-crash\n");

  auto missing = start_proxy_harness(dir.path() / "nowhere", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "BROKER_START_FAILED");
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

// The whole run against the real harness, in a folder of its own; a stand-in program plays the
// credential child.
class ValidationRunTest : public ::testing::Test {
 protected:
  // copy_file throws if the target is already there, so a test that installs more than once has to
  // remove the old one first.
  void install_harness() {
    std::filesystem::copy_file(PROXY_HARNESS, dir.path() / kProxyHarnessName);
  }
  void install_script(std::string_view body) {
    const auto path = dir.path() / kProxyHarnessName;
    // The temporary stream is closed at the end of this statement, before anything can try to run
    // the script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  TempDir dir;
  // Uses `dir`, so it must stay declared after it. With it, anything looked up under the
  // configuration folder comes from the test's own folder.
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
};

TEST_F(ValidationRunTest, PassingRunAnswersTheFullReport) {
  install_harness();
  // /bin/true plays the credential child: it ignores its arguments and reports success.
  auto report = run_native_validation({dir.path(), "/bin/true"});
  ASSERT_TRUE(report) << report.error();
  const json want = {
      {"broker",
       {{"apiAllowlistRejection", true},
        {"crashDetected", true},
        {"disconnectExited", true},
        {"installedSignatureVerified", false},
        {"originalAuthentication", true},
        {"protocol", 1},
        {"reconnected", true},
        {"serverPidVerified", true},
        {"statusRequests", 5},
        {"wrongProcessRejected", true}}},
      {"credentials",
       {{"ciphertextOnly", true},
        {"corruptedReturnsEmpty", true},
        {"crossProcessRead", true},
        {"currentUserDpapi", true},
        {"invalidPreservesRecord", true},
        {"invalidRejected", true},
        {"phoneClearsPassword", true},
        {"tamperRejected", true}}},
      {"elevated", false},
      {"lifecycle",
       {{"brokerExited", true}, {"brokerStarted", true}, {"hello", true}, {"stopped", true}}},
      {"passed", true},
      {"realEngineStarted", false},
      {"serviceInstalled", false}};
  // The report is compared as a whole, so a key that is added, lost or changed fails the test,
  // including those expected to be false.
  EXPECT_EQ(*report, want);
  // Looks past the report: the record left on disk must decrypt to the fixture that the run
  // stored.
  EXPECT_EQ(unprotect_optional(read_file_bytes(dir.path() / "credentials.dpapi")),
            fixture_credential_json());
}

// The renderer validation's second pass reads back what the native host kept of its first; its
// fixtures are the ones this run stores.
TEST_F(ValidationRunTest, RendererValidationUsesTheRunsFixtures) {
  // No harness is installed, so the run stops at the broker. The store test comes earlier and has
  // left its files by then.
  auto report = run_native_validation({dir.path(), "/bin/true"});
  ASSERT_FALSE(report);
  ASSERT_EQ(report.error(), "BROKER_START_FAILED");
  // The store test left its phone record with the first byte damaged.
  auto stored = read_file_bytes(dir.path() / "store-validation" / "login.dpapi");
  ASSERT_TRUE(stored && !stored->empty());
  (*stored)[0] = static_cast<char>((*stored)[0] ^ 1);
  // This works only because the XOR with 1 above has put the damaged byte back.
  auto phone_record = unprotect_optional(stored);
  ASSERT_TRUE(phone_record);

  const std::string script = renderer_validation_script();
  // Takes the text between "const NAME = " and the next semicolon and parses it as JSON, so a
  // value containing a semicolon would be cut short. An unknown name gives null, which then fails
  // the comparison.
  auto constant = [&](std::string_view name) {
    const std::string head = "const " + std::string(name) + " = ";
    const auto at = script.find(head);
    if (at == std::string::npos) return json();
    const auto start = at + head.size();
    return json::parse(script.substr(start, script.find(';', start) - start));
  };
  struct Case {
    std::string_view name;
    json want;
  };
  const Case cases[] = {
      {"FIXTURE_EMAIL", json::parse(fixture_credential_json())["email"]},
      {"SECOND_EMAIL", json::parse(*phone_record)["email"]},
      {"FIXTURE_PHONE", json::parse(*phone_record)["phone"]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(constant(c.name), c.want);
  }
}

TEST_F(ValidationRunTest, LifecycleReportOfAnEarlierRunDoesNotCount) {
  // Claims success for --lifecycle without writing a report and hands every other call to the real
  // harness, so only the report is missing.
  install_script("[ \"$1\" = --lifecycle ] && exit 0\nexec '" + std::string(PROXY_HARNESS) +
                 "' \"$@\"");
  std::ofstream(dir.path() / "lifecycle.json")
      << R"({"brokerExited":true,"brokerStarted":true,"hello":true,"stopped":true})";
  auto report = run_native_validation({dir.path(), "/bin/true"});
  ASSERT_FALSE(report);
  // The old file says that all went well, so getting this code proves that it was not taken for
  // the new report.
  EXPECT_EQ(report.error(), "LIFECYCLE_REPORT_MISSING");
}

TEST_F(ValidationRunTest, FailuresAnswerTheirCodes) {
  struct Case {
    const char* name;
    const char* self;
    const char* harness;  // a shell script body, or nullptr for the real harness
    const char* want;
  };
  // The first two cases differ in whether the child runs at all: /bin/false starts and reports
  // failure, while the other path cannot be started. An empty harness text means that none is
  // installed.
  const Case cases[] = {
      {"credential child fails", "/bin/false", nullptr, "DPAPI_VALIDATION_FAILED"},
      {"no credential child", "/nonexistent/quenlark", nullptr, "CHILD_START_FAILED"},
      {"no harness", "/bin/true", "", "BROKER_START_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the harness of the case before must go first; removing a file
    // that is not there is no error.
    std::filesystem::remove(dir.path() / kProxyHarnessName);
    if (!c.harness) {
      install_harness();
    } else if (*c.harness) {
      install_script(c.harness);
    }
    auto report = run_native_validation({dir.path(), c.self});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.want);
  }
}

}  // namespace
}  // namespace shell
