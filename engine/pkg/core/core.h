#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/pkg/core/config.h"

namespace zorv::core {

enum class Severity { Debug, Info, Warning, Error };

// Receives every log message of every core instance in the process.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void Handle(Severity severity, std::string_view message) = 0;
  // Called once the handler has been replaced.
  virtual void Close() {}
};

// Replaces the process-wide handler (initially one that writes to the engine's log) and
// closes the one it replaces.
void RegisterLogHandler(std::shared_ptr<LogHandler> handler);

// A handler that drops every message.
std::shared_ptr<LogHandler> DiscardLogHandler();

// One running core: the loaded document with its routes resolved. A dialer asks Route for the
// outbounds a connection passes and walks them first hop first.
class Instance {
 public:
  static Result<std::unique_ptr<Instance>> New(Config cfg);
  // Instances of one node list share its loaded document.
  static Result<std::unique_ptr<Instance>> New(std::shared_ptr<const Config> cfg);
  ~Instance();

  Status Start();
  // Idempotent; routes fail afterwards.
  void Close();
  bool Running() const { return state_.load() == kRunning; }

  // The outbounds a connection of `network` passes, first hop first; the last is the one the
  // routing rule names.
  Result<std::vector<const Outbound*>> Route(Network network) const;
  const Config& config() const { return *cfg_; }

 private:
  explicit Instance(std::shared_ptr<const Config> cfg) : cfg_(std::move(cfg)) {}
  template <class... A>
  void logf(Severity s, fmt::format_string<A...> f, A&&... args) const;

  enum State { kNew, kRunning, kClosed };
  std::shared_ptr<const Config> cfg_;
  std::vector<const Outbound*> tcp_;
  std::vector<const Outbound*> udp_;
  std::atomic<State> state_{kNew};
};

}  // namespace zorv::core
