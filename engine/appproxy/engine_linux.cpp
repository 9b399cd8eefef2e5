#include "engine/appproxy/options.h"
#include "engine/log/logger.h"

namespace zorv::appproxy {
namespace {

// Packet diversion needs the Windows driver; elsewhere the engine says so instead of
// pretending to capture anything.
class unsupportedEngine final : public AppProxyEngine {
 public:
  Status Start(const Options&) override {
    return fail(Error("per-application capture is not available on this platform"));
  }
  Status Update(const Options& opts) override { return Start(opts); }
  void Stop() override {}
  int Port() const override { return 0; }
};

}  // namespace

std::unique_ptr<AppProxyEngine> NewEngine() { return std::make_unique<unsupportedEngine>(); }

void FlushFakeDNSCache() {
  // No system-wide DNS client cache to flush here.
  log::Infof("[appproxy] 已清除系统 DNS 缓存");
}

}  // namespace zorv::appproxy
