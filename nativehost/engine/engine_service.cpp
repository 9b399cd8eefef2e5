#include "nativehost/engine/engine_service.h"

#include <fstream>
#include <iterator>

#include "desktop_common/durable_file.h"
#include "desktop_common/line_protocol.h"

namespace nativehost::engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kMaxSavedFile = 1 << 20;
constexpr auto kCallLimit = 10s;
// Applying application names may first fetch the engine's whitelist (up to 30 s).
constexpr auto kAppsCallLimit = 45s;
constexpr std::string_view kCaptureUnavailable = "not available on this platform";

std::unexpected<std::string> refuse(std::string code) { return std::unexpected(std::move(code)); }

std::string with_detail(std::string_view code, const std::string& detail) {
  return std::string(code) + ": " + detail;
}

const json& arg(const json& args, std::size_t i) {
  static const json kNull;
  return args.is_array() && args.size() > i ? args[i] : kNull;
}

// The code part of an error text: what precedes the first ':' when it looks like a code.
std::string code_of(const std::string& error) {
  auto head = error.substr(0, error.find(':'));
  bool ok = head.size() >= 2 && head.size() <= 80 && head[0] >= 'A' && head[0] <= 'Z';
  for (char c : head) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  return ok ? head : "CONNECTION_STEP_FAILED";
}

// The whole file, or nothing when it is missing or larger than `limit`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

// The page names an account by text or by number; both name the same engine user.
std::optional<std::string> account_id(const json& v) {
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  return std::nullopt;
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EngineService::EngineService(EventSink& events, EngineServiceOptions options)
    : events_(events), options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = system_now_ms;
  auto bytes = read_small_file(options_.saved_path, kMaxSavedFile);
  // Copying or printing a value recurses once per level: a damaged file nested deep enough would
  // overflow the stack on every start. The page's values never nest this deep.
  if (bytes && !shell::nested_deeper_than(*bytes, shell::kMaxNativeLineDepth)) {
    saved_ = parse_saved_connection(json::parse(*bytes, nullptr, false));
  }
  if (saved_) apply_saved(state_, *saved_);
  recoverThread_ = std::thread([this] { recoverLoop(); });
  supervisor_ = std::make_unique<EngineSupervisor>(
      options_.engine, [this](const EngineEvent& e) { onEngineEvent(e); });
}

EngineService::~EngineService() {
  {
    std::lock_guard lock(recoverMu_);
    closing_ = true;
  }
  recoverCv_.notify_all();
  // Ends a recovery that waits for the engine; the engine is killed here.
  supervisor_->stop([](int) {}, 0ms);
  recoverThread_.join();
  supervisor_.reset();
}

Reply EngineService::handle(std::string_view channel, const json& args) {
  if (channel == "appProxy:getState") return getState();
  if (channel == "appProxy:setAccount") return setAccount(args);
  if (channel == "appProxy:connect") return connect(args);
  if (channel == "appProxy:disconnect") return disconnect();
  if (channel == "appProxy:setMode") return setMode(args);
  if (channel == "appProxy:updateApps") return updateApps(args);
  if (channel == "appProxy:configureRoutes") return configureRoutes(args);
  if (channel == "appProxy:disableRoutes") return disableRoutes(args);
  if (channel == "appProxy:diagnostic") return json();
  if (channel == "quenlarkEngine:getTrafficStats") return trafficStats(args);
  if (channel == "native:shutdown") return shutdown();
  return refuse(std::string(kChannelUnavailable));
}

json EngineService::snapshot() {
  std::lock_guard lock(stateMu_);
  return to_json(state_);
}

json EngineService::publishLocked() {
  ++state_.revision;
  auto value = to_json(state_);
  // Pushed under the lock, so that events leave in revision order.
  events_.emit("appProxy:stateChanged", json::array({value}));
  return value;
}

void EngineService::saveLocked() {
  if (!state_.userId) return;
  auto s = saved_from(state_);
  // A failed save keeps the connection; it is only not restored after a restart.
  std::error_code ec;
  std::filesystem::create_directories(options_.saved_path.parent_path(), ec);
  (void)shell::write_file_durably(options_.saved_path, to_json(s).dump());
  saved_ = s;
}

void EngineService::emitStep(std::string_view stage, const std::string& operation,
                             std::string_view outcome, std::optional<std::int64_t> elapsed,
                             const std::string& code) {
  // The page keeps only steps that say they are the host's and carry a time and a duration.
  json step = {
      {"stage", stage},     {"operationId", operation},         {"outcome", outcome},
      {"source", "native"}, {"elapsedMs", elapsed.value_or(0)}, {"time", options_.now_ms()}};
  if (!code.empty()) step["code"] = code;
  events_.emit("appProxy:diagnosticStep", json::array({step}));
}

template <typename Work>
auto EngineService::step(std::string_view stage, const std::string& operation, Work&& work)
    -> decltype(work()) {
  emitStep(stage, operation, "started", std::nullopt, "");
  auto started = std::chrono::steady_clock::now();
  auto result = work();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  emitStep(stage, operation, result ? "succeeded" : "failed", elapsed,
           result ? "" : code_of(result.error()));
  return result;
}

std::expected<ControlClient, std::string> EngineService::engineLocked() {
  auto run = supervisor_->ready(options_.ready_limit);
  if (!run) return std::unexpected(with_detail("APP_PROXY_ENGINE_UNAVAILABLE", run.error()));
  ControlClient api(run->port);
  std::string user;
  {
    std::lock_guard lock(stateMu_);
    user = state_.userId.value_or("");
  }
  if (syncedGeneration_ != run->generation || syncedUser_ != user) {
    auto ok = api.call("/switch_user?user_id=" + query_escape(user), std::nullopt, kCallLimit);
    if (!ok) return std::unexpected(with_detail("APP_PROXY_ENGINE_UNAVAILABLE", ok.error()));
    syncedGeneration_ = run->generation;
    syncedUser_ = user;
    captureStarted_ = false;
  }
  return api;
}

Reply EngineService::getState() { return snapshot(); }

Reply EngineService::setAccount(const json& args) {
  const json& v = arg(args, 0);
  std::optional<std::string> user = account_id(v);
  if (!user && !v.is_null() && !v.is_string()) return refuse("APP_PROXY_ACCOUNT_INVALID");
  std::lock_guard op(opMu_);
  std::optional<int> oldPort;
  {
    std::lock_guard lock(stateMu_);
    if (state_.userId == user) return to_json(state_);
    if (state_.status == "connected" || state_.status == "connecting") oldPort = state_.relayPort;
  }
  // The previous account's local port closes; the engine keeps no port of a signed-out user.
  if (oldPort) {
    if (auto api = engineLocked()) releasePortLocked(*api, *oldPort);
  }
  heldInput_.reset();
  // A signed-in user is about to connect: the engine takes a while to find its region.
  if (user) supervisor_->start();
  json published;
  bool restore;
  {
    std::lock_guard lock(stateMu_);
    AppProxyState next;
    next.revision = state_.revision;
    next.engineRestarts = state_.engineRestarts;
    next.supported = state_.supported;
    next.userId = user;
    if (saved_ && user && saved_->userId == *user) apply_saved(next, *saved_);
    restore = next.restoreOnLogin;
    state_ = std::move(next);
    published = publishLocked();
  }
  // A running engine may have opened ports it kept for the previous account: switching it
  // closes them. An engine yet to start is switched once it announced itself.
  if (supervisor_->current()) {
    auto api = engineLocked();
    // The switch reopens what the engine kept for this account; with nothing to restore, the
    // page shows none of it.
    if (api && user && !restore) (void)api->call("/del_proxy", std::nullopt, kCallLimit);
  }
  return published;
}

void EngineService::releasePortLocked(const ControlClient& api, int port) {
  if (captureStarted_) {
    (void)api.call("/stop_app_proxy", std::nullopt, kCallLimit);
    captureStarted_ = false;
  }
  (void)api.call("/del_proxy?port=" + std::to_string(port), std::nullopt, kCallLimit);
}

void EngineService::closeOtherPortsLocked(const ControlClient& api, int keep) {
  auto list = api.call("/list_proxy", std::nullopt, kCallLimit);
  if (!list || !list->is_array()) return;
  for (const auto& entry : *list) {
    auto it = entry.is_object() ? entry.find("port") : entry.end();
    if (it == entry.end() || !it->is_number_integer() || it->get<int>() == keep) continue;
    (void)api.call("/del_proxy?port=" + std::to_string(it->get<int>()), std::nullopt, kCallLimit);
  }
}

std::expected<void, std::string> EngineService::applyCaptureLocked(const ControlClient& api) {
  std::string mode;
  json applications;
  {
    std::lock_guard lock(stateMu_);
    mode = state_.mode;
    applications = state_.applications;
  }
  auto names = enabled_executables(applications);
  if (capture_ == Capture::Unavailable || !heldInput_) return {};
  if (names.empty() && mode == "application") {
    if (captureStarted_) (void)api.call("/stop_app_proxy", std::nullopt, kCallLimit);
    captureStarted_ = false;
    return {};
  }
  auto result = api.call("/set_app_proxy", heldInput_->proxy.record(), kCallLimit);
  if (result) {
    result = api.call("/set_proxy_mode", json{{"mode", *engine_mode(mode)}}, kCallLimit);
  }
  if (result) result = api.call("/set_app_proxy_apps", json{{"apps", names}}, kAppsCallLimit);
  std::lock_guard lock(stateMu_);
  if (!result && result.error().find(kCaptureUnavailable) != std::string::npos) {
    capture_ = Capture::Unavailable;
    captureStarted_ = false;
    state_.supported = false;
    state_.warning = {{"code", "APP_PROXY_CAPTURE_UNAVAILABLE"}, {"applications", names}};
    return {};
  }
  if (!result) return std::unexpected(with_detail("APP_PROXY_ROUTES_FAILED", result.error()));
  capture_ = Capture::Available;
  captureStarted_ = true;
  state_.supported = true;
  state_.warning = json();
  return {};
}

Reply EngineService::connect(const json& args) {
  const json& input = arg(args, 0);
  std::string operation = arg(args, 1).is_string() ? arg(args, 1).get<std::string>() : "";
  std::lock_guard op(opMu_);
  std::optional<ConnectInput> in;
  if (!input.is_null()) {
    auto parsed = parse_connect_input(input);
    if (!parsed) return std::unexpected(parsed.error());
    in = std::move(*parsed);
  } else if (heldInput_) {
    in = heldInput_;
  } else {
    return refuse("APP_PROXY_ROUTE_TARGET_REQUIRED");
  }
  std::optional<int> oldPort;
  bool unrestored;
  {
    std::lock_guard lock(stateMu_);
    if (!state_.userId) return refuse("APP_PROXY_ACCOUNT_REQUIRED");
    if (state_.relayPort && heldInput_ && !heldInput_->proxy.same_upstream(in->proxy)) {
      oldPort = state_.relayPort;
    }
    // The engine reopens the saved connection's port when it starts; a connect elsewhere would
    // leave that port open where no page shows it.
    unrestored = state_.restoreOnLogin;
    state_.status = "connecting";
    state_.target = in->target;
    state_.error.reset();
    publishLocked();
  }
  auto fail = [&](const std::string& error) -> Reply {
    std::lock_guard lock(stateMu_);
    state_.status = "error";
    state_.error = error;
    state_.relayPort.reset();
    state_.connectedAt.reset();
    publishLocked();
    return std::unexpected(error);
  };
  auto api = step("engine-ready", operation, [&] { return engineLocked(); });
  if (!api) return fail(api.error());
  if (oldPort) releasePortLocked(*api, *oldPort);
  auto port = step("engine-set-proxy", operation, [&]() -> std::expected<int, std::string> {
    auto data = api->call("/set_proxy", in->proxy.record(), kCallLimit);
    if (!data) return std::unexpected(with_detail("APP_PROXY_CONNECT_FAILED", data.error()));
    if (!data->is_object() || !(*data)["port"].is_number_integer()) {
      return std::unexpected(std::string("APP_PROXY_CONNECT_FAILED: no port in the answer"));
    }
    return (*data)["port"].get<int>();
  });
  if (!port) return fail(port.error());
  if (unrestored) closeOtherPortsLocked(*api, *port);
  heldInput_ = in;
  auto captured = step("engine-app-proxy", operation, [&] { return applyCaptureLocked(*api); });
  if (!captured) {
    releasePortLocked(*api, *port);
    heldInput_.reset();
    return fail(captured.error());
  }
  std::lock_guard lock(stateMu_);
  state_.status = "connected";
  state_.relayPort = *port;
  state_.connectedAt = options_.now_ms();
  state_.restoreOnLogin = false;
  state_.error.reset();
  saveLocked();
  return publishLocked();
}

Reply EngineService::disconnect() {
  std::lock_guard op(opMu_);
  std::optional<int> port;
  bool signedIn;
  {
    std::lock_guard lock(stateMu_);
    port = state_.relayPort;
    signedIn = state_.userId.has_value();
    state_.status = "disconnecting";
    publishLocked();
  }
  if (auto run = supervisor_->current()) {
    ControlClient api(run->port);
    if (captureStarted_) {
      (void)api.call("/stop_app_proxy", std::nullopt, kCallLimit);
      captureStarted_ = false;
    }
    if (port) {
      auto done = api.call("/del_proxy?port=" + std::to_string(*port), std::nullopt, kCallLimit);
      // A port the engine no longer has is as closed as it gets.
      if (!done && done.error().find("does not exist") == std::string::npos) {
        std::lock_guard lock(stateMu_);
        state_.status = "error";
        state_.error = with_detail("APP_PROXY_DISCONNECT_FAILED", done.error());
        publishLocked();
        return std::unexpected(*state_.error);
      }
    } else if (signedIn) {
      // A connect whose answer was lost (its time ran out) may still have opened a port the
      // host never learnt: the account's every port goes.
      (void)api.call("/del_proxy", std::nullopt, kCallLimit);
    }
  }
  heldInput_.reset();
  std::lock_guard lock(stateMu_);
  state_.status = "idle";
  state_.relayPort.reset();
  state_.connectedAt.reset();
  state_.error.reset();
  state_.restoreOnLogin = false;
  saveLocked();
  return publishLocked();
}

Reply EngineService::setMode(const json& args) {
  const json& mode = arg(args, 0);
  if (!mode.is_string() || !engine_mode(mode.get<std::string>())) {
    return refuse("APP_PROXY_MODE_INVALID");
  }
  return changeCaptureSettings([&](AppProxyState& s) {
    if (s.mode == mode.get<std::string>()) return false;
    s.mode = mode.get<std::string>();
    return true;
  });
}

Reply EngineService::updateApps(const json& args) {
  const json& list = arg(args, 0);
  if (!list.is_array()) return refuse("APP_PROXY_APPLICATIONS_INVALID");
  for (const auto& app : list) {
    if (!app.is_object()) return refuse("APP_PROXY_APPLICATIONS_INVALID");
  }
  return changeCaptureSettings([&](AppProxyState& s) {
    s.applications = list;
    return true;
  });
}

Reply EngineService::changeCaptureSettings(const std::function<bool(AppProxyState&)>& change) {
  std::lock_guard op(opMu_);
  bool connected;
  {
    std::lock_guard lock(stateMu_);
    if (!change(state_)) return to_json(state_);
    connected = state_.status == "connected";
  }
  std::expected<void, std::string> applied;
  if (connected) {
    auto api = engineLocked();
    applied = api ? applyCaptureLocked(*api) : std::unexpected(api.error());
  }
  // The new settings are kept either way; a running connection just did not take them.
  std::lock_guard lock(stateMu_);
  saveLocked();
  auto state = publishLocked();
  if (!applied) return std::unexpected(applied.error());
  return state;
}

Reply EngineService::configureRoutes(const json& args) {
  const json& routes = arg(args, 0);
  if (!routes.is_array()) return refuse("APP_PROXY_ROUTES_INVALID");
  for (const auto& r : routes) {
    if (!r.is_object() || !r.contains("id")) return refuse("APP_PROXY_ROUTES_INVALID");
  }
  std::lock_guard op(opMu_);
  std::lock_guard lock(stateMu_);
  state_.routes = routes_without_inputs(routes);
  state_.acceleratorMode = "advanced";
  saveLocked();
  return publishLocked();
}

Reply EngineService::disableRoutes(const json& args) {
  const json& ids = arg(args, 0);
  const json& revision = arg(args, 1);
  if (!ids.is_array()) return refuse("APP_PROXY_ROUTES_INVALID");
  std::lock_guard op(opMu_);
  std::lock_guard lock(stateMu_);
  // A caller that read an older state decided on routes that may have changed since.
  if (revision.is_number_integer() &&
      revision.get<std::int64_t>() != static_cast<std::int64_t>(state_.revision)) {
    return refuse("APP_PROXY_STATE_CHANGED");
  }
  for (auto& route : state_.routes) {
    for (const auto& id : ids) {
      if (route.contains("id") && route["id"] == id) route["enabled"] = false;
    }
  }
  saveLocked();
  return publishLocked();
}

Reply EngineService::trafficStats(const json& args) {
  // Counters exist only while an engine runs; asking for them never starts one.
  auto run = supervisor_->current();
  if (!run) return refuse("ENGINE_NOT_RUNNING");
  ControlClient api(run->port);
  // The counters are the engine's active account's: a page still signed in as another one (or
  // as nobody) must not show them as its own.
  auto active = api.call("/active_user", std::nullopt, kCallLimit);
  if (!active) return std::unexpected(with_detail("ENGINE_STATS_FAILED", active.error()));
  auto asked = account_id(arg(args, 0));
  const json* user = active->is_object() ? &(*active)["user_id"] : nullptr;
  if (!asked || !user || !user->is_string() || user->get<std::string>() != *asked) {
    return json{{"download_bytes_total", 0},
                {"upload_bytes_total", 0},
                {"download_bytes_per_second", 0},
                {"upload_bytes_per_second", 0}};
  }
  auto stats = api.call("/traffic_stats", std::nullopt, kCallLimit);
  if (!stats) return std::unexpected(with_detail("ENGINE_STATS_FAILED", stats.error()));
  return *stats;
}

Reply EngineService::shutdown() {
  {
    std::lock_guard lock(stateMu_);
    stopping_ = true;
  }
  // Not under opMu_: an operation waiting for the engine ends as soon as the engine is stopped.
  supervisor_->stop([](int port) { (void)ControlClient(port).call("/shutdown", std::nullopt, 2s); },
                    options_.shutdown_grace);
  std::lock_guard lock(stateMu_);
  if (state_.relayPort) {
    state_.relayPort.reset();
    state_.connectedAt.reset();
    state_.status = "idle";
    publishLocked();
  }
  return json{{"engineStopped", true}};
}

void EngineService::onEngineEvent(const EngineEvent& event) {
  if (event.kind == EngineEvent::Kind::Exited) {
    // A start that never announced its port is only a failed start.
    if (event.run.port == 0) return;
    std::lock_guard lock(stateMu_);
    if (stopping_) return;
    ++state_.engineRestarts;
    if (state_.status == "connected" || state_.status == "connecting") {
      state_.status = "error";
      state_.error = "APP_PROXY_ENGINE_RESTARTED";
      state_.relayPort.reset();
      state_.connectedAt.reset();
    }
    publishLocked();
    return;
  }
  // Every start is followed up: the engine reopens the ports it kept for its last account.
  {
    std::lock_guard lock(recoverMu_);
    recoverPending_ = true;
    recoverCv_.notify_all();
  }
}

void EngineService::recoverLoop() {
  std::unique_lock lock(recoverMu_);
  for (;;) {
    recoverCv_.wait(lock, [&] { return closing_ || recoverPending_; });
    if (closing_) return;
    recoverPending_ = false;
    lock.unlock();
    {
      std::lock_guard op(opMu_);
      recoverLocked();
    }
    lock.lock();
  }
}

void EngineService::recoverLocked() {
  bool restore;
  {
    std::lock_guard lock(stateMu_);
    if (stopping_) return;
    restore = state_.error == "APP_PROXY_ENGINE_RESTARTED" && heldInput_;
  }
  // Switching the engine to the signed-in account closes any other account's ports it reopened.
  if (!restore) {
    auto api = engineLocked();
    bool stale;
    {
      std::lock_guard lock(stateMu_);
      stale = state_.userId && !heldInput_ && !state_.restoreOnLogin;
    }
    // A restarted engine also reopens this account's ports, among them one the user
    // disconnected while it was down.
    if (api && stale && syncedGeneration_ > 1) {
      (void)api->call("/del_proxy", std::nullopt, kCallLimit);
    }
    return;
  }
  auto api = engineLocked();
  auto port = api ? api->call("/set_proxy", heldInput_->proxy.record(), kCallLimit)
                  : std::unexpected(api.error());
  captureStarted_ = false;
  bool opened = port && port->is_object() && (*port)["port"].is_number_integer();
  // The new engine captures nothing yet: the listed applications are handed to it again.
  std::expected<void, std::string> captured;
  if (opened) captured = applyCaptureLocked(*api);
  if (opened && !captured) releasePortLocked(*api, (*port)["port"].get<int>());
  std::lock_guard lock(stateMu_);
  if (stopping_) return;
  if (!opened) {
    state_.error = "APP_PROXY_ENGINE_RESTARTED";
    publishLocked();
    return;
  }
  if (!captured) {
    heldInput_.reset();
    state_.status = "error";
    state_.error = captured.error();
    publishLocked();
    return;
  }
  state_.status = "connected";
  state_.relayPort = (*port)["port"].get<int>();
  state_.connectedAt = options_.now_ms();
  state_.error.reset();
  publishLocked();
}

std::unique_ptr<EngineChannels> make_engine_channels(EventSink& events,
                                                     const HostContext& context) {
  EngineServiceOptions options;
  options.engine.program = context.program_dir / "zorvnet";
  options.saved_path = context.data_dir / "app-proxy.json";
  return std::make_unique<EngineService>(events, std::move(options));
}

}  // namespace nativehost::engine
