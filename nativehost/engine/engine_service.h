#pragma once

// The native host's engine channels: owns the per-application proxy state, keeps the engine
// running and drives it over its control API.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "nativehost/engine/app_proxy_state.h"
#include "nativehost/engine/control_client.h"
#include "nativehost/engine/supervisor.h"
#include "nativehost/host/engine_channels.h"

namespace nativehost::engine {

struct EngineServiceOptions {
  SupervisorOptions engine;
  // The connection kept across restarts.
  std::filesystem::path saved_path;
  std::chrono::milliseconds ready_limit = std::chrono::seconds(30);
  // How long "native:shutdown" waits for the engine to end before killing it.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
  // Milliseconds since the Unix epoch, for `connectedAt`.
  std::function<std::int64_t()> now_ms;
};

class EngineService final : public EngineChannels {
 public:
  EngineService(EventSink& events, EngineServiceOptions options);
  ~EngineService() override;

  Reply handle(std::string_view channel, const nlohmann::json& args) override;
  Reply shutdown() override;

 private:
  enum class Capture { Unknown, Available, Unavailable };

  Reply getState();
  Reply setAccount(const nlohmann::json& args);
  Reply connect(const nlohmann::json& args);
  Reply disconnect();
  Reply setMode(const nlohmann::json& args);
  Reply updateApps(const nlohmann::json& args);
  // Changes the mode or the applications and hands them to a running capture.
  Reply changeCaptureSettings(const std::function<bool(AppProxyState&)>& change);
  Reply configureRoutes(const nlohmann::json& args);
  Reply disableRoutes(const nlohmann::json& args);
  Reply trafficStats(const nlohmann::json& args);

  // With opMu_ held: the engine, running as the state's user.
  std::expected<ControlClient, std::string> engineLocked();
  std::expected<void, std::string> applyCaptureLocked(const ControlClient& api);
  void releasePortLocked(const ControlClient& api, int port);
  // Closes every port the engine holds for the account but `keep`.
  void closeOtherPortsLocked(const ControlClient& api, int keep);
  template <typename Work>
  auto step(std::string_view stage, const std::string& operation, Work&& work) -> decltype(work());
  void emitStep(std::string_view stage, const std::string& operation, std::string_view outcome,
                std::optional<std::int64_t> elapsed, const std::string& code);

  void onEngineEvent(const EngineEvent& event);
  void recoverLoop();
  void recoverLocked();

  nlohmann::json publishLocked();  // stateMu_ held: raise the revision and push the state
  nlohmann::json snapshot();
  void saveLocked();  // stateMu_ held

  EventSink& events_;
  EngineServiceOptions options_;

  std::mutex opMu_;  // one engine operation at a time; taken before stateMu_
  std::optional<ConnectInput> heldInput_;
  std::uint64_t syncedGeneration_ = 0;
  std::string syncedUser_;
  Capture capture_ = Capture::Unknown;
  bool captureStarted_ = false;

  std::mutex stateMu_;
  AppProxyState state_;
  std::optional<SavedConnection> saved_;
  bool stopping_ = false;

  std::mutex recoverMu_;
  std::condition_variable recoverCv_;
  bool recoverPending_ = false;
  bool closing_ = false;
  std::thread recoverThread_;

  std::unique_ptr<EngineSupervisor> supervisor_;
};

// The factory for the native host's main: the engine beside the host, started once a user signs
// in or a channel needs it; the saved connection under the data root.
std::unique_ptr<EngineChannels> make_engine_channels(EventSink& events, const HostContext& context);

}  // namespace nativehost::engine
