#include "nativehost/host/engine_channels.h"

namespace nativehost {
namespace {

class AbsentEngineChannels final : public EngineChannels {
 public:
  Reply handle(std::string_view, const nlohmann::json&) override {
    return std::unexpected<std::string>("ENGINE_NOT_AVAILABLE");
  }
  Reply shutdown() override { return nlohmann::json(nullptr); }
};

}  // namespace

// "native:shutdown" does not match here; the dispatcher handles it before it asks.
bool is_engine_channel(std::string_view channel) {
  return channel.starts_with("appProxy:") || channel == "quenlarkEngine:getTrafficStats";
}

std::unique_ptr<EngineChannels> make_absent_engine_channels(EventSink&, const HostContext&) {
  return std::make_unique<AbsentEngineChannels>();
}

}  // namespace nativehost
