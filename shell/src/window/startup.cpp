/*
 * Picks the run from the command line: one of two validation checks that exit early, or the full
 * shell. For the shell, the context is built first, because its identifier decides on frontend
 * updates and is needed to create the host. The finished context then moves into the App, the
 * handlers are attached to the host, and the host's loop runs the setup hook. The calls into other
 * parts go through StartupParts, so a caller can swap a step without touching the sequence.
 * Failures before or in the loop end in fatal(), whose status becomes the exit code.
 */
#include "shell/src/window/startup.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "desktop_common/credentials.h"
#include "shell/src/bridge/dispatcher.h"
#include "shell/src/native/native_validation.h"
#include "shell/src/window/app.h"
#include "shell/src/window/deep_link.h"
#include "shell/src/window/flavour.h"
#include "shell/src/window/setup.h"

#ifndef QUENLARK_FRONTEND_RELEASE_KEY
#define QUENLARK_FRONTEND_RELEASE_KEY ""
#endif

namespace shell {
namespace {

// 384 is a multiple of 3, so a key of this size is 512 base64 characters with no padding.
constexpr std::size_t kReleaseKeyBytes = 384;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Lives on the starting thread's stack and borrows the builder. The worker writes it and the
// starter reads it only after the join, so it needs no lock.
struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> context;
  std::string error;
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a thread's start routine would terminate the process, so it is turned
  // into text for the starter to report.
  try {
    job->context = (*job->build)();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The context builder needs a far larger stack than a default thread's.
std::expected<AppContext, int> build_context_on_thread(const std::function<AppContext()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_context_job, &job);
  pthread_attr_destroy(&attr);
  // No thread exists on this path, so there is nothing to join.
  if (rc != 0) return std::unexpected(fatal("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  // An empty context means the builder threw; job.error then holds the reason.
  if (!job.context) {
    return std::unexpected(fatal("the generated context failed during creation: " + job.error));
  }
  return std::move(*job.context);
}

}  // namespace

int fatal(std::string_view message) {
  // The precision bounds the output because a string_view need not end in a null byte. The
  // function returns instead of exiting, so the caller must pass the status on.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  return kFatalStatus;
}

// Each group of four characters gives 24 bits, cut into three bytes less one per padding sign.
// "TWE=" has the values 19, 22, 4 and 0, which make 0x4D6100; with one pad the last byte is
// dropped and "Ma" remains. Empty text decodes to an empty string, not to nothing.
std::optional<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int v;
      // Padding counts only in the last two places of the final group. "T===" fails because '='
      // has no value at the second place, and "TQ=A" fails because a character follows the
      // padding.
      if (c == '=' && last && j >= 2) {
        ++pad;
        v = 0;
      } else {
        if (pad) return std::nullopt;
        v = value(c);
        if (v < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::optional<FrontendUpdateConfig> frontend_update_config(std::string_view identifier,
                                                           bool renderer_validation,
                                                           std::string_view key_base64) {
  // Having no configuration is not an error: the shell then starts with the context's own assets.
  if (flavour_of(identifier) != Flavour::Production || renderer_validation) return std::nullopt;
  auto key = decode_base64(key_base64);
  if (!key || key->size() != kReleaseKeyBytes) return std::nullopt;
  FrontendUpdateConfig config;
  config.release_key = std::move(*key);
  // Shared because run_shell_main hands the same object to the page assets while the configuration
  // carries it on to setup.
  config.installed = std::make_shared<InstalledFrontend>();
  return config;
}

// make_host stays empty here. The caller must set it before run_shell_main, since calling an empty
// std::function throws.
StartupParts built_startup_parts() {
  StartupParts p;
  p.build_context = [] { return build_context(); };
  p.run_native_validation = [] { return run_native_validation(); };
  p.native_validation_dir = native_validation_dir();
  p.unprotect = unprotect_optional;
  p.fixture_credential_json = fixture_credential_json;
  p.setup = [](App& app, SetupOptions options) { return setup_shell(app, std::move(options)); };
  p.release_key_base64 = QUENLARK_FRONTEND_RELEASE_KEY;
  return p;
}

int run_native_validation_mode(const StartupParts& parts) {
  auto result = parts.run_native_validation();
  // A run that answered a code still leaves a report, with the code under "error" and "passed"
  // false.
  nlohmann::json report =
      result ? *result : nlohmann::json{{"error", result.error()}, {"passed", false}};
  std::ofstream out(parts.native_validation_dir / "report.json",
                    std::ios::binary | std::ios::trunc);
  out << report.dump(2);
  // Closing flushes the buffer, so a late write error shows in the stream state tested next.
  out.close();
  if (!result || !out) return 1;
  return 0;
}

int run_credential_child_mode(const StartupParts& parts) {
  auto input = read_whole_file(parts.native_validation_dir / "credentials.dpapi");
  auto plain = parts.unprotect(input);
  // A file that could not be read and bytes that could not be unprotected both answer 1, as does a
  // mismatch below.
  if (!input || !plain) return 1;
  return *plain == parts.fixture_credential_json() ? 0 : 1;
}

int run_shell_main(const std::vector<std::string>& argv, const StartupParts& parts) {
  const CommandLine cl = read_command_line(argv);
  if (cl.mode == RunMode::ValidateNative) return run_native_validation_mode(parts);
  if (cl.mode == RunMode::ValidateCredentialChild) return run_credential_child_mode(parts);

  auto context = build_context_on_thread(parts.build_context);
  if (!context) return context.error();

  SetupOptions options;
  options.frontend_update =
      frontend_update_config(context->identifier, cl.renderer_validation, parts.release_key_base64);
  if (options.frontend_update) {
    // The new assets wrap the built-in ones together with the installed slot. This must come
    // before the context moves into the App, which serves page requests from it.
    context->assets =
        std::make_shared<FrontendAssets>(context->assets, options.frontend_update->installed);
  }
  options.renderer_validation = cl.renderer_validation;
  options.renderer_validation_slowdown = parts.renderer_validation_slowdown;

  // The shell's files and its web processes' (storage with the session token, the log) are
  // the user's alone.
  ::umask(0077);
  auto host = parts.make_host(ui::HostIdentity{context->identifier, argv});
  if (!host) return fatal("QUENLARK startup failed: " + host.error());
  ui::Host& h = **host;

  // The context is moved from here on; use app.context. The host is declared earlier, so the App
  // is destroyed before it.
  App app(h, std::move(*context), argv);
  // Assembly order: single instance first, then deep links, setup, commands, window events.
  h.set_second_instance_handler(
      [&app](std::vector<std::string> args) { on_second_instance(app, args); });
  h.set_scheme_handler(
      [&app](const ui::SchemeRequest& r) { return serve_page_request(app.context, r); });
  h.set_message_handler([&app](ui::PageMessage message, ui::PageReply reply) {
    route_page_message(app, std::move(message), std::move(reply));
  });
  h.set_run_event_handler([&app](ui::RunEvent& ev) { on_run_event(app, ev); });

  // The options are moved out, so the hook can use them only once. They are captured by reference,
  // which holds because run is called within this scope.
  auto code = h.run([&] { return parts.setup(app, std::move(options)); });
  if (!code) return fatal("QUENLARK startup failed: " + code.error());
  std::fflush(stdout);
  return *code;
}

}  // namespace shell
