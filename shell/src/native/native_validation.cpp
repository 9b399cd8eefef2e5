/*
 * Checks the native side of the shell by using it for real and stops at the first failure. The run
 * seals and reopens a fixture credential, saves and damages a login record, talks to harness
 * processes over a pipe, and last takes in the harness's own lifecycle report. The steps share one
 * directory, so it is created first, and each step returns an error code or supplies a part of the
 * final report. The pipe and process polls take their time from a Pacer, so their limits can be
 * tested without waiting.
 */
#include "shell/src/native/native_validation.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_common/credentials.h"
#include "shell/src/native/child_process.h"
#include "shell/src/native/validation_fixtures.h"
#include "shell/src/window/flavour.h"

namespace shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kConnectRetry = 25ms;
constexpr auto kReplyPoll = 5ms;
constexpr auto kExitPoll = 25ms;

constexpr std::string_view kFixturePassword = "Fixture-Password-0001!x";
constexpr std::string_view kStorePassword = "Store-Pass-014";
constexpr std::string_view kFixtureOtp = "otp-123456789";
constexpr std::string_view kHelloNonce = "hello-nonce-0001";
constexpr std::string_view kRestartNonce = "restart-nonce-1";

class RealPacer final : public Pacer {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

bool write_whole(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// The member, or null when absent or when `v` is not an object.
json member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() ? *it : json();
}

// The comparison is by JSON type as well as value: the number 1 is not true, and an absent member
// is null, so it counts as neither true nor false.
bool is_true(const json& v, std::string_view key) { return member(v, key) == json(true); }
bool has_false(const json& v, std::string_view key) { return member(v, key) == json(false); }
json data_of(const json& reply) { return member(reply, "data"); }

// Takes the value of a step, or ends the test with the step's code.
#define TRY_ASSIGN(var, expr)                                      \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// Seals the fixture, then checks it three ways: this process opens it, a copy with one bit changed
// must not open, and a child process must read the stored file. The file is therefore written
// before the child starts.
CommandResult protection_test(const ValidationSetup& setup, json& report) {
  const std::string fixture = fixture_credential_json();
  TRY_ASSIGN(sealed, protect_credential_bytes(fixture, true));
  const bool ciphertext_only = sealed.find(fixture) == std::string::npos;
  if (!write_whole(setup.dir / "credentials.dpapi", sealed)) {
    return refuse("CREDENTIAL_WRITE_FAILED");
  }
  TRY_ASSIGN(plain, protect_credential_bytes(sealed, false));
  const bool current_user = plain == fixture;
  // Changing one bit in the middle keeps the length, so only a check over the content can refuse
  // the copy; a refusal is what makes the flag below true.
  std::string tampered = sealed;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 1);
  const bool tamper_rejected = !protect_credential_bytes(tampered, false);

  if (setup.self.empty()) return refuse("EXE_PATH_FAILED");
  auto child = start_process(setup.self, {"--validate-credential-child"});
  if (!child) return refuse("CHILD_START_FAILED");
  TRY_ASSIGN(cross_process, wait_process_exit(**child));

  if (!current_user || !ciphertext_only || !tamper_rejected || !cross_process) {
    return refuse("DPAPI_VALIDATION_FAILED");
  }
  report["ciphertextOnly"] = ciphertext_only;
  report["crossProcessRead"] = cross_process;
  report["currentUserDpapi"] = current_user;
  report["tamperRejected"] = tamper_rejected;
  return json();
}

CommandResult store_test(const ValidationSetup& setup, json& report) {
  CredentialStore store(setup.dir / "store-validation");
  const std::string spaced = " " + std::string(kSecondFixtureEmail) + " ";
  if (auto saved = save_login_credentials(
          store, {{"method", "email"}, {"email", spaced}, {"password", kStorePassword}});
      !saved) {
    return std::unexpected(saved.error());
  }
  TRY_ASSIGN(record_a, load_login_credentials(store));

  // Saved over the e-mail record, which had a password, so an empty password after loading shows
  // that the old one was not kept.
  if (auto saved = save_login_credentials(store, {{"method", "phone"},
                                                  {"email", kSecondFixtureEmail},
                                                  {"password", ""},
                                                  {"phone", kFixturePhone},
                                                  {"otp", kFixtureOtp}});
      !saved) {
    return std::unexpected(saved.error());
  }
  TRY_ASSIGN(record_b, load_login_credentials(store));
  // The loaded record has exactly the four members, so no "otp" can survive.
  const bool phone_clears_password = record_b && record_b->password.empty();

  const bool invalid_rejected = !save_login_credentials(
      store,
      {{"method", "phone"}, {"email", ""}, {"password", kStorePassword}, {"phone", kFixturePhone}});
  TRY_ASSIGN(after_invalid, load_login_credentials(store));
  // Read back before the damage below, so a refused save that had already altered the file would
  // show as a difference from record_b.
  const bool invalid_preserves = after_invalid == record_b;

  const auto record_file = store.dir / "login.dpapi";
  auto bytes = read_whole_file(record_file);
  if (!bytes || bytes->empty()) return refuse("STORE_TEST_READ_FAILED");
  (*bytes)[0] = static_cast<char>((*bytes)[0] ^ 1);
  if (!write_whole(record_file, *bytes)) return refuse("STORE_TEST_WRITE_FAILED");
  // The load must succeed and hold no record: an error would leave here with the loader's code
  // instead of counting as the empty result.
  TRY_ASSIGN(after_damage, load_login_credentials(store));
  const bool corrupted_empty = !after_damage;

  if (!record_a || record_a->email != kSecondFixtureEmail || !invalid_rejected ||
      !phone_clears_password || !invalid_preserves || !corrupted_empty) {
    return refuse("STORE_VALIDATION_FAILED");
  }
  report["corruptedReturnsEmpty"] = corrupted_empty;
  report["invalidPreservesRecord"] = invalid_preserves;
  report["invalidRejected"] = invalid_rejected;
  report["phoneClearsPassword"] = phone_clears_password;
  return json();
}

struct Broker {
  std::unique_ptr<Process> process;
  std::unique_ptr<PipeHandle> pipe;
};

// The id of the harness just started is what the pipe's server must report, so another process
// that took the name first is refused.
std::expected<Broker, ErrorCode> start_and_connect(const ValidationSetup& setup,
                                                   const std::string& name) {
  TRY_ASSIGN(process, start_proxy_harness(setup.dir, name));
  TRY_ASSIGN(pipe, connect_broker_pipe(name, process->id()));
  return Broker{std::move(process), std::move(pipe)};
}

// Starts four brokers in turn: one for normal requests and the exit on disconnect, one that is
// killed, one that replaces it, and one that the wrong client contacts.
CommandResult broker_test(const ValidationSetup& setup, json& report) {
  const std::string base = "quenlark-poc-" + std::to_string(current_process_id());

  TRY_ASSIGN(first, start_and_connect(setup, base));
  TRY_ASSIGN(hello,
             broker_request(*first.pipe, {{"action", "hello"}, {"id", 1}, {"nonce", kHelloNonce}}));
  if (!is_true(hello, "ok") || member(data_of(hello), "protocol") != json(1) ||
      !has_false(data_of(hello), "running")) {
    return refuse("HELLO_VALIDATION_FAILED");
  }
  for (int id = 2; id <= 6; ++id) {
    TRY_ASSIGN(status, broker_request(*first.pipe, {{"action", "status"}, {"id", id}}));
    if (!is_true(status, "ok") || !has_false(data_of(status), "running")) {
      return refuse("STATUS_VALIDATION_FAILED");
    }
  }
  // A refusal by the broker is still a well-formed reply, so broker_request returns it as a value
  // and the test reads "ok" and "error" itself.
  TRY_ASSIGN(denied,
             broker_request(
                 *first.pipe,
                 {{"action", "request"}, {"body", nullptr}, {"id", 7}, {"path", "/not-allowed"}}));
  if (!has_false(denied, "ok") || member(denied, "error") != json("INVALID_REQUEST")) {
    return refuse("ALLOWLIST_VALIDATION_FAILED");
  }
  TRY_ASSIGN(stopped, broker_request(*first.pipe, {{"action", "stop"}, {"id", 8}}));
  if (!is_true(stopped, "ok") || !has_false(data_of(stopped), "ready")) {
    return refuse("STOP_VALIDATION_FAILED");
  }
  // Closing the pipe is the signal under test, so it must come before the wait; with the pipe
  // still open, an exit would not be shown to follow from the disconnect.
  first.pipe.reset();
  TRY_ASSIGN(disconnect_exited, wait_process_exit(*first.process));

  TRY_ASSIGN(second, start_and_connect(setup, base + "-crash"));
  auto before = broker_request(*second.pipe, {{"action", "status"}, {"id", 1}});
  if (!before || !is_true(*before, "ok")) return refuse("BROKER_RESTART_FAILED");
  if (!second.process->terminate_and_wait()) return refuse("BROKER_CRASH_TEST_FAILED");
  // The pipe is still held on this side, so the request fails because the server is gone; any
  // error code counts as detection.
  const bool crash_detected = !broker_request(*second.pipe, {{"action", "status"}, {"id", 2}});
  second.pipe.reset();

  TRY_ASSIGN(third, start_and_connect(setup, base + "-restart"));
  auto again =
      broker_request(*third.pipe, {{"action", "hello"}, {"id", 1}, {"nonce", kRestartNonce}});
  const bool reconnected = again && is_true(*again, "ok");
  third.pipe.reset();
  if (!crash_detected || !reconnected) return refuse("BROKER_RESTART_FAILED");
  TRY_ASSIGN(third_exited, wait_process_exit(*third.process));
  if (!third_exited) return refuse("BROKER_RESTART_FAILED");

  const std::string wrong_name = base + "-wrong";
  TRY_ASSIGN(fourth, start_proxy_harness(setup.dir, wrong_name));
  // This process tries the pipe that the fourth broker keeps for the shell. It must exit with
  // status 0, and afterwards the broker must exit with 0 as well, although the shell itself never
  // connects to it.
  auto wrong_client = start_process(setup.dir / kProxyHarnessName, {"--wrong-client", wrong_name});
  if (!wrong_client) return refuse("WRONG_CLIENT_START_FAILED");
  auto wrong_status = (*wrong_client)->wait();
  if (!wrong_status || *wrong_status != 0) return refuse("IDENTITY_VALIDATION_FAILED");
  TRY_ASSIGN(wrong_rejected, wait_process_exit(*fourth));
  if (!wrong_rejected || !disconnect_exited) return refuse("IDENTITY_VALIDATION_FAILED");

  report["apiAllowlistRejection"] = true;
  report["crashDetected"] = crash_detected;
  report["disconnectExited"] = disconnect_exited;
  report["installedSignatureVerified"] = false;
  report["originalAuthentication"] = true;
  report["protocol"] = 1;
  report["reconnected"] = reconnected;
  report["serverPidVerified"] = true;
  report["statusRequests"] = 5;
  report["wrongProcessRejected"] = wrong_rejected;
  return json();
}

CommandResult lifecycle_test(const ValidationSetup& setup) {
  // A report left by an earlier run must not stand in for this one.
  const auto report = setup.dir / "lifecycle.json";
  std::error_code ec;
  std::filesystem::remove(report, ec);
  if (ec) return refuse("LIFECYCLE_START_FAILED");
  auto run = start_process(setup.dir / kProxyHarnessName, {"--lifecycle"});
  if (!run) return refuse("LIFECYCLE_START_FAILED");
  auto status = (*run)->wait();
  if (!status || *status != 0) return refuse("LIFECYCLE_VALIDATION_FAILED");
  auto text = read_whole_file(report);
  if (!text) return refuse("LIFECYCLE_REPORT_MISSING");
  auto parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return refuse("LIFECYCLE_REPORT_INVALID");
  return parsed;
}

#undef TRY_ASSIGN

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // For an empty file this sets the fail bit of s, not of in, so the result is an empty string and
  // not nothing.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The JSON object keeps its keys sorted and dump adds no spaces, so each call gives the same
// bytes, which the comparison in protection_test relies on.
std::string fixture_credential_json() {
  return json{{"email", kFixtureEmail}, {"method", "email"}, {"password", kFixturePassword}}.dump();
}

CommandResult run_native_validation(const ValidationSetup& setup) {
  std::error_code ec;
  std::filesystem::create_directories(setup.dir, ec);
  if (ec) return refuse("REPORT_DIRECTORY_FAILED");
  json credentials = json::object(), broker = json::object();
  if (auto r = protection_test(setup, credentials); !r) return r;
  if (auto r = store_test(setup, credentials); !r) return r;
  if (auto r = broker_test(setup, broker); !r) return r;
  auto lifecycle = lifecycle_test(setup);
  if (!lifecycle) return lifecycle;
  return json{{"broker", broker},         {"credentials", credentials},
              {"elevated", false},        {"lifecycle", *lifecycle},
              {"passed", true},           {"realEngineStarted", false},
              {"serviceInstalled", false}};
}

CommandResult run_native_validation() {
  auto self = self_program();
  // An unknown program path is passed on as empty, and protection_test then refuses with
  // EXE_PATH_FAILED before it starts the child.
  return run_native_validation(
      ValidationSetup{native_validation_dir(), self ? *self : std::filesystem::path()});
}

Pacer& real_pacer() {
  static RealPacer pacer;
  return pacer;
}

std::expected<std::unique_ptr<Process>, ErrorCode> start_proxy_harness(
    const std::filesystem::path& folder, std::string_view pipe_name) {
  auto process =
      start_process(folder / kProxyHarnessName,
                    {"--broker", std::to_string(current_process_id()), std::string(pipe_name)});
  if (!process) return refuse("BROKER_START_FAILED");
  return std::move(*process);
}

std::expected<std::unique_ptr<PipeHandle>, ErrorCode> connect_broker_pipe(
    std::string_view pipe_name, std::uint64_t expected_server_pid, Pacer& pacer) {
  const auto start = pacer.now();
  for (;;) {
    if (auto pipe = open_broker_pipe(pipe_name)) {
      auto server = pipe->server_process_id();
      if (!server || *server != expected_server_pid) return refuse("BROKER_PID_MISMATCH");
      return pipe;
    }
    // The limit is checked after a failed attempt, so at least one attempt is made whatever the
    // clock says.
    if (pacer.now() - start > kBrokerLimit) return refuse("BROKER_CONNECT_TIMEOUT");
    pacer.sleep(kConnectRetry);
  }
}

std::expected<json, ErrorCode> broker_request(PipeHandle& pipe, const json& request, Pacer& pacer) {
  std::string line;
  try {
    line = request.dump();
  } catch (const json::exception&) {
    return refuse("REQUEST_ENCODE_FAILED");
  }
  // Checked before the newline is added: 65,535 bytes pass and make a line of 65,536, while 65,536
  // bytes are refused.
  if (line.size() >= kMaxBrokerLine) return refuse("REQUEST_TOO_LARGE");
  line += '\n';
  if (!pipe.write_all(line)) return refuse("PIPE_WRITE_FAILED");

  // One start time covers the whole reply, so pauses between its bytes count together towards the
  // 5 seconds.
  const auto start = pacer.now();
  std::string reply;
  for (;;) {
    auto available = pipe.available();
    if (!available) return refuse("PIPE_DISCONNECTED");
    if (*available == 0) {
      if (pacer.now() - start > kBrokerLimit) return refuse("PIPE_REPLY_TIMEOUT");
      pacer.sleep(kReplyPoll);
      continue;
    }
    char byte;
    // Reading one byte at a time takes nothing from the pipe beyond the newline that ends this
    // reply.
    if (pipe.read_byte(byte) != PipeRead::Byte) return refuse("PIPE_READ_FAILED");
    if (byte == '\n') break;
    reply += byte;
    if (reply.size() > kMaxBrokerLine) return refuse("REPLY_TOO_LARGE");
  }

  auto parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return refuse("INVALID_REPLY_JSON");
  const auto id = request.find("id");
  // The test against end must stand before *id: without it a request that has no "id" would
  // dereference the end iterator.
  if (!parsed.is_object() || !parsed.contains("id") || id == request.end() || parsed["id"] != *id ||
      !parsed.contains("ok") || !parsed["ok"].is_boolean()) {
    return refuse("INVALID_REPLY_ENVELOPE");
  }
  return parsed;
}

std::expected<bool, ErrorCode> wait_process_exit(Process& process, Pacer& pacer) {
  const auto start = pacer.now();
  for (;;) {
    // The limit is tested before the status, so no status is read once 5 seconds have passed. With
    // sleeps of exactly 25 ms the status is read at 0, 25 and so on up to 4,975 ms, 200 times.
    if (pacer.now() - start >= kBrokerLimit) return refuse("PROCESS_EXIT_TIMEOUT");
    auto status = process.try_exit_status();
    // There are two layers: no outer value means that the query failed, no inner value that the
    // process still runs.
    if (!status) return refuse("PROCESS_WAIT_FAILED");
    if (*status) return **status == 0;
    pacer.sleep(kExitPoll);
  }
}

}  // namespace shell
