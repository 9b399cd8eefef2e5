// The engine on Linux: the capture rights, the engine's chains and netfilter queues, the socket
// hooks, and the loopback interface. There is no system-wide DNS client cache to flush.

#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>

#include "engine/appproxy/divert/nfqueue.h"
#include "engine/appproxy/driverservice.h"
#include "engine/appproxy/engine.h"
#include "engine/appproxy/sockhooks/socketevents.h"
#include "engine/common/socketmark.h"
#include "engine/log/logger.h"

namespace zorv::appproxy {
namespace {

// Keeps the native host's test for "capture cannot work here" true, and tells the user how to
// grant the rights.
constexpr std::string_view kNoCapture =
    "per-application capture is not available on this platform without CAP_NET_ADMIN and "
    "CAP_NET_RAW: grant them with `setcap cap_net_admin,cap_net_raw+ep` on zorvnet, or run it as "
    "root";

bool mayCapture() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (syscall(SYS_capget, &hdr, data.data()) != 0) return false;
  constexpr uint32_t want = 1u << CAP_NET_ADMIN | 1u << CAP_NET_RAW;
  return (data[0].effective & want) == want;
}

class linuxPlatform final : public Platform {
 public:
  Status CheckPrivilege() override {
    if (!mayCapture()) return fail(Error(std::string(kNoCapture)));
    return {};
  }
  bool FlushDNSCache() override { return false; }
  Status PrepareDriver() override {
    SetSocketMark(divert::kOwnMark);
    auto stale = divert::InstallChains();
    if (!stale) return fail(stale.error());
    if (*stale > 0) log::Infof("[appproxy] 已清除上次遗留的拦截规则 {} 组", *stale);
    std::lock_guard lock(mu_);
    if (!diverter_) diverter_ = sockhooks::WithSocketHooks(divert::NewNFQueue());
    return {};
  }
  divert::Diverter& Diverter() override {
    std::lock_guard lock(mu_);
    return *diverter_;
  }
  Error OpenError(const Error& err) override { return queueOpenErr(err); }
  void StopDriver() override {
    divert::RemoveChains();
    SetSocketMark(0);
  }
  uint32_t ProcessID() override { return static_cast<uint32_t>(getpid()); }
  uint32_t LoopbackIf() override {
    unsigned idx = if_nametoindex("lo");
    return idx == 0 ? 1 : idx;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<divert::Diverter> diverter_;
};

Platform& platform() {
  static linuxPlatform p;
  return p;
}

}  // namespace

std::unique_ptr<AppProxyEngine> NewEngine() {
  return std::make_unique<Engine>(EngineDeps{.platform = platform()});
}

// No system-wide DNS client cache to flush here.
void FlushFakeDNSCache() {}

}  // namespace zorv::appproxy
