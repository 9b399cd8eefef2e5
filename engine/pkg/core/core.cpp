/*
 * Takes an instance from new to running to closed and hands out the routes worked out when it was
 * built. New resolves both networks' hops from the shared config, Start opens Route, and Close
 * shuts it for good. A log line must pass the config's level before it reaches the one handler
 * shared by the process.
 */
#include "engine/pkg/core/core.h"

#include "engine/log/logger.h"

namespace zorv::core {
namespace {

class engineLogHandler : public LogHandler {
 public:
  void Handle(Severity severity, std::string_view message) override {
    switch (severity) {
      case Severity::Debug:
        log::Debugf("[core] {}", message);
        break;
      case Severity::Info:
        log::Infof("[core] {}", message);
        break;
      case Severity::Warning:
        log::Warnf("[core] {}", message);
        break;
      case Severity::Error:
        log::Errorf("[core] {}", message);
        break;
    }
  }
};

class discardLogHandler : public LogHandler {
 public:
  void Handle(Severity, std::string_view) override {}
};

std::atomic<std::shared_ptr<LogHandler>>& handler() {
  static std::atomic<std::shared_ptr<LogHandler>> h{std::make_shared<engineLogHandler>()};
  return h;
}

// Compares the enums by number, so both must keep the same order: at Warning (2), Info (1) is
// dropped and Error (3) passes.
bool shows(LogLevel level, Severity s) {
  if (level == LogLevel::None) return false;
  return static_cast<int>(s) >= static_cast<int>(level);
}

}  // namespace

// A thread that already loaded the old handler keeps it alive by its own reference, so Handle may
// still be running on it when Close is called.
void RegisterLogHandler(std::shared_ptr<LogHandler> h) {
  if (!h) h = DiscardLogHandler();
  auto old = handler().exchange(std::move(h));
  if (old) old->Close();
}

std::shared_ptr<LogHandler> DiscardLogHandler() { return std::make_shared<discardLogHandler>(); }

template <class... A>
void Instance::logf(Severity s, fmt::format_string<A...> f, A&&... args) const {
  if (!shows(cfg_->logLevel, s)) return;
  handler().load()->Handle(s, fmt::format(f, std::forward<A>(args)...));
}

Result<std::unique_ptr<Instance>> Instance::New(Config cfg) {
  return New(std::make_shared<const Config>(std::move(cfg)));
}

Result<std::unique_ptr<Instance>> Instance::New(std::shared_ptr<const Config> cfg) {
  std::unique_ptr<Instance> inst(new Instance(std::move(cfg)));
  // Routes are resolved once; a network the rule leaves out simply has none.
  if (auto c = inst->cfg_->chain(Network::TCP)) inst->tcp_ = std::move(*c);
  if (auto c = inst->cfg_->chain(Network::UDP)) inst->udp_ = std::move(*c);
  return inst;
}

Instance::~Instance() { Close(); }

Status Instance::Start() {
  State expected = kNew;
  // On failure `expected` holds the state found, which picks the error text.
  if (!state_.compare_exchange_strong(expected, kRunning)) {
    return fail(Error(expected == kRunning ? "instance already started" : "instance closed"));
  }
  logf(Severity::Info, "instance started, {} outbounds", cfg_->outbounds.size());
  return {};
}

void Instance::Close() {
  // The exchange lets a single caller see kRunning, so repeated closes log once; closing an
  // unstarted instance logs nothing and blocks a later Start.
  if (state_.exchange(kClosed) == kRunning) logf(Severity::Info, "instance closed");
}

Result<std::vector<const Outbound*>> Instance::Route(Network network) const {
  State s = state_.load();
  if (s != kRunning) return fail(Error(s == kNew ? "instance not started" : "instance closed"));
  const auto& hops = network == Network::TCP ? tcp_ : udp_;
  if (hops.empty()) return cfg_->chain(network);  // answers why there is no route
  return hops;
}

}  // namespace zorv::core
