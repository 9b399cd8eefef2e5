#pragma once

// The seam between the native host's dispatcher and the code that drives the engine: the
// engine's channels ("appProxy:*", "quenlarkEngine:getTrafficStats", "native:shutdown") are
// answered by an `EngineChannels`, which pushes its events through an `EventSink`.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nativehost {

// The answer to a channel this host does not serve.
inline constexpr std::string_view kChannelUnavailable = "NATIVE_CHANNEL_UNAVAILABLE";

// A reply's data, or the error code the page sees.
using Reply = std::expected<nlohmann::json, std::string>;

// Writes event lines to the shell. Safe to call from any thread; `args` is the event's argument
// list (a value that is not an array is sent as the one argument).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event_name, const nlohmann::json& args) = 0;
};

class EngineChannels {
 public:
  virtual ~EngineChannels() = default;
  // Called from worker threads, possibly several at once.
  virtual Reply handle(std::string_view channel, const nlohmann::json& args) = 0;
  // Stops the engine; answers success only once it is gone.
  virtual Reply shutdown() = 0;
};

// Where the host runs.
struct HostContext {
  std::filesystem::path data_dir;     // the shell's data root (settings, saved state)
  std::filesystem::path program_dir;  // the folder holding the host (and the engine beside it)
  std::optional<std::filesystem::path> validation_dir;  // set under "--validation <folder>"
};

using EngineChannelsFactory =
    std::function<std::unique_ptr<EngineChannels>(EventSink& events, const HostContext& context)>;

// Channels that belong to the engine seam.
bool is_engine_channel(std::string_view channel);

// Without an engine: every engine channel is refused with "ENGINE_NOT_AVAILABLE", and shutdown
// succeeds since there is nothing to stop.
std::unique_ptr<EngineChannels> make_absent_engine_channels(EventSink& events,
                                                            const HostContext& context);

}  // namespace nativehost
